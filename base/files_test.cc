/*
 * Table-driven tests for the path, file-entry, descriptor and writing helpers declared in
 * base/files.h, run against real entries that each test builds in a testing::TempDir. The path
 * cases check lexical results and create no files. The entry cases make a regular file, an empty
 * file, a folder, a FIFO and symlinks, then check what each helper reports for each of them. The
 * Fd tests check that ownership moves between owners and that close reports its error. The write
 * tests check both the bytes that land on disk and the exact error text, which joins the failing
 * step, the path and the system message.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing_files.h"

namespace zm {
namespace {

// Cleaning works on the text alone: ".." at the root is dropped ("/../x" gives "/x"), a leading
// ".." of a relative path that nothing cancels is kept ("a/../../b" gives "../b"), and an empty
// result becomes ".".
TEST(CleanSlashPath, Samples) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"a/b", "a/b"},       {"a//b", "a/b"},
      {"a/./b/", "a/b"},  {"/../x", "/x"},      {"../x", "../x"},     {"a/../../b", "../b"},
      {"/a/b/../..", "/"}, {"a/..", "."},        {"//a//b//", "/a/b"}, {"/a/./../b/c/.", "/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanSlashPath(c.in), c.out) << c.in;
}

// Trailing slashes are stripped before the last element is taken, a backslash is an ordinary byte,
// and ".." comes back as it is instead of being resolved.
TEST(BaseName, Samples) {
  struct {
    const char* in;
    const char* base;
  } bases[] = {{"", "."},          {".", "."},          {"/", "/"},       {"///", "/"},
               {"a/", "a"},        {"a//", "a"},        {"sub/cam.webm", "cam.webm"},
               {"/x/y/z.mp3", "z.mp3"}, {"a\\b.mp4", "a\\b.mp4"}, {"..", ".."}, {"a/..", ".."}};
  for (auto& c : bases) EXPECT_EQ(baseName(c.in), c.base) << "[" << c.in << "]";
}

// Repeated leading slashes still give the root ("//a" gives "/"), but trailing slashes are not
// cleaned first, so "a/b/" yields "a/b".
TEST(ParentOf, Samples) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/ws/projects/a.webm", "/ws/projects"}, {"/a", "/"}, {"a", "."}, {"", "."},
      {"a/b/", "a/b"},  // no cleaning: the parent of the empty last element
      {"//a", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(parentOf(c.in), c.out) << c.in;
}

// A folder is never strictly inside itself, and "/ab" is not inside "/a", so a plain string prefix
// is not enough; the match has to end at a slash, and a path with a trailing slash ("/a/") still
// counts as inside.
TEST(StrictlyInside, Samples) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  } cases[] = {
      {"/a/b", "/a", true},   {"/a/b/c", "/a", true}, {"/a", "/a", false}, {"/ab", "/a", false},
      {"/a", "/", true},      {"/", "/", false},      {"/b/a", "/a", false}, {"/a/", "/a", true},
  };
  for (const Case& c : cases) EXPECT_EQ(strictlyInside(c.path, c.folder), c.inside) << c.path << " in " << c.folder;
}

// A symlink to a file counts as that file. A broken link and a missing name both give -1 from both
// size helpers. A FIFO has no regular size but has an entry size of 0. A folder's entry size is
// whatever stat reports for it.
TEST(EntryTests, EachKindOfEntry) {
  testing::TempDir dir;
  testing::writeFile(dir / "five", "12345");
  testing::writeFile(dir / "empty", "");
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((dir / "five").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("/nonexistent/x", (dir / "broken").c_str()), 0);
  // The size of a folder depends on the file system, so it is read here with stat instead of being
  // written into the table.
  struct stat folder;
  ASSERT_EQ(::stat((dir / "folder").c_str(), &folder), 0);
  struct {
    const char* name;
    int64_t regular;  // regularFileSize
    int64_t entry;    // entrySize
    bool notFolder;   // existsNotFolder
  } cases[] = {
      {"five", 5, 5, true},     {"empty", 0, 0, true},   {"link", 5, 5, true},
      {"fifo", -1, 0, true},    {"broken", -1, -1, false}, {"missing", -1, -1, false},
      {"folder", -1, static_cast<int64_t>(folder.st_size), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(regularFileSize(dir / c.name), c.regular);
    EXPECT_EQ(entrySize(dir / c.name), c.entry);
    EXPECT_EQ(existsNotFolder(dir / c.name), c.notFolder);
  }
}

// /proc/self/cmdline always exists for the running process, so it must read; the missing path must
// fail with the system's message inside the error text.
TEST(ReadWholeFile, ReadsOrFails) {
  EXPECT_TRUE(readWholeFile("/proc/self/cmdline").has_value());
  Result<std::string> missing = readWholeFile("/nonexistent/zm");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("No such file"), std::string::npos);
}

// The cap is inclusive: a five-byte file passes a cap of 5 and fails a cap of 4. A FIFO has no
// writer here, so it must be refused as not a regular file instead of being opened and read.
TEST(ReadRegularFile, EachKindOfEntryAndTheCap) {
  testing::TempDir dir;
  testing::writeFile(dir / "five", "12345");
  testing::writeFile(dir / "empty", "");
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);  // must not block
  ASSERT_EQ(::symlink((dir / "five").c_str(), (dir / "link").c_str()), 0);
  struct {
    const char* name;
    int64_t cap;
    std::optional<std::string> content;  // nullopt: fails with `error` in its text
    const char* error;
  } cases[] = {
      {"five", INT64_MAX, "12345", ""},
      {"five", 5, "12345", ""},
      {"five", 4, std::nullopt, "five: arquivo grande demais"},
      {"empty", 0, "", ""},
      {"link", 5, "12345", ""},
      {"folder", INT64_MAX, std::nullopt, "folder: não é um arquivo comum"},
      {"fifo", INT64_MAX, std::nullopt, "fifo: não é um arquivo comum"},
      {"missing", INT64_MAX, std::nullopt, "No such file"},
  };
  // Each case expects either exactly this content or an error whose text contains the listed
  // fragment, so a system message may carry more text around it.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " cap " + std::to_string(c.cap));
    Result<std::string> got = readRegularFile(dir / c.name, c.cap);
    if (c.content) {
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, *c.content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().text.find(c.error), std::string::npos) << got.error().text;
    }
  }
}

// Byte order puts upper case before lower case and "a10" before "a9". The "." and ".." entries are
// left out, other dot names are kept, and subfolders are listed along with files.
TEST(SortedFolderNames, ByteOrderWithoutDotEntries) {
  testing::TempDir dir;
  for (const char* name : {"b", "B", ".hidden", "a10", "a9", "\xC3\xA9"}) testing::writeFile(dir / name, "");
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  Result<std::vector<std::string>> names = sortedFolderNames(dir.path());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "B", "a10", "a9", "b", "sub", "\xC3\xA9"}));

  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
  names = sortedFolderNames(dir / "empty");
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());

  // A missing name and a regular file both fail, so an empty list always means an empty folder.
  for (const char* notFolder : {"missing", "b"}) {
    names = sortedFolderNames(dir / notFolder);
    EXPECT_FALSE(names) << notFolder;
  }
}

// A moved descriptor is closed once, by its last owner; an assignment closes the one it replaces.
TEST(Fd, MovesHandOverAndAssignmentClosesTheOld) {
  // F_GETFD fails only when the descriptor is not open, so this checks whether it is open without
  // changing it.
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    Fd first(a);
    Fd second(std::move(first));
    EXPECT_EQ(first.get(), -1);
    EXPECT_EQ(second.get(), a);
    Fd third(b);
    // Move assignment must close b, the descriptor third held, as it takes a from second.
    third = std::move(second);
    EXPECT_FALSE(isOpen(b));
    EXPECT_EQ(third.get(), a);
    EXPECT_EQ(second.get(), -1);
    EXPECT_TRUE(isOpen(a));
  }
  // Leaving the scope destroys third, the last owner of a, which closes it; first and second hold
  // -1 and close nothing.
  EXPECT_FALSE(isOpen(a));
}

// close() returns 0 for an empty Fd and on success, and returns the errno of a failed close; in
// every case it resets the handle to -1, so the destructor will not close the number again.
TEST(Fd, CloseNowReportsTheFailureAndLetsGo) {
  Fd none;
  EXPECT_EQ(none.close(), 0);
  Fd open(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(open.get(), 0);
  EXPECT_EQ(open.close(), 0);
  EXPECT_EQ(open.get(), -1);
  Fd stale(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_GE(stale.get(), 0);
  ASSERT_EQ(::close(stale.get()), 0);  // closed behind its back: the next close must say so
  EXPECT_EQ(stale.close(), EBADF);
  EXPECT_EQ(stale.get(), -1);
}

// Each pair is compared both ways, and the offset of a is checked afterwards to show that
// comparing leaves the file position where it was.
TEST(SameContent, ComparesEveryByteWithoutMovingOffsets) {
  testing::TempDir tmp;
  const std::string big(600 * 1024, 'x');  // longer than one read block
  std::string bigLate = big;
  // Only the final byte differs, so a comparison that stopped after the first block would wrongly
  // call the files equal.
  bigLate[bigLate.size() - 1] = 'y';
  struct Case {
    const char* name;
    std::string a, b;
    bool same;
  } cases[] = {
      {"equal", "abc", "abc", true},
      {"both empty", "", "", true},
      {"last byte differs", "abc", "abd", false},
      {"prefix", "abc", "abcd", false},
      {"empty and not", "", "a", false},
      {"equal beyond one block", big, big, true},
      {"differ in a later block", big, bigLate, false},
  };
  for (const Case& c : cases) {
    testing::writeFile(tmp / "a", c.a);
    testing::writeFile(tmp / "b", c.b);
    Fd a(::open((tmp / "a").c_str(), O_RDONLY | O_CLOEXEC));
    Fd b(::open((tmp / "b").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(a.get(), 0);
    ASSERT_GE(b.get(), 0);
    EXPECT_EQ(sameContent(a.get(), b.get()), c.same) << c.name;
    EXPECT_EQ(sameContent(b.get(), a.get()), c.same) << c.name;
    EXPECT_EQ(::lseek(a.get(), 0, SEEK_CUR), 0) << c.name;
  }
  // Invalid descriptors compare as different, not as two equal empty files.
  EXPECT_FALSE(sameContent(-1, -1));
}

TEST(WriteAll, WritesEveryByte) {
  testing::TempDir tmp;
  std::string big(3 << 20, '\0');
  // The pattern repeats every 251 bytes, a length no power-of-two block shares, so a block written
  // twice or skipped changes the content.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 131 % 251);
  for (const std::string& data : {std::string(), std::string("x"), big}) {
    std::string path = tmp / "out";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // The descriptor is closed before the result is checked, so a failing assertion does not leave
    // it open.
    Result<> w = writeAll(fd, data);
    ::close(fd);
    ASSERT_TRUE(w) << w.error().text;
    EXPECT_TRUE(testing::readFile(path) == data) << data.size() << " bytes";
  }
}

// /dev/full makes each write fail with ENOSPC, and a read-only /dev/null makes it fail with EBADF.
// The optional `what` label goes in front of the message, with "write" when none is given, and an
// empty label leaves only the bare system message.
TEST(WriteAll, NamesTheCause) {
  struct Case {
    const char* device;
    int flags;
    std::optional<std::string> what;
    const char* want;
  } cases[] = {
      {"/dev/full", O_WRONLY, std::nullopt, "write: No space left on device"},
      {"/dev/full", O_WRONLY, "write /dev/full", "write /dev/full: No space left on device"},
      {"/dev/full", O_WRONLY, "", "No space left on device"},
      {"/dev/null", O_RDONLY, std::nullopt, "write: Bad file descriptor"},
  };
  for (const auto& c : cases) {
    int fd = ::open(c.device, c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.device;
    Result<> w = c.what ? writeAll(fd, "data", *c.what) : writeAll(fd, "data");
    ::close(fd);
    ASSERT_FALSE(w) << c.want;
    EXPECT_EQ(w.error().text, c.want);
  }
}

// Errors name the step that failed and the path: open fails for a folder or for a missing parent,
// while /dev/full opens and then fails on write.
TEST(WriteSmallFile, CreatesReplacesOrNamesTheFailure) {
  testing::TempDir tmp;
  testing::writeFile(tmp / "old", "a longer old content");
  ASSERT_EQ(::chmod((tmp / "old").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((tmp / "folder").c_str(), 0755), 0);
  struct Case {
    std::string path;
    mode_t mode;
    mode_t wantMode;  // of the file written; 0 when the write fails
    std::string error;
  } cases[] = {
      {tmp / "new", 0640, 0640, ""},
      {tmp / "old", 0644, 0600, ""},  // replaced in place: its mode stays
      {tmp / "folder", 0644, 0, "open " + (tmp / "folder") + ": Is a directory"},
      {tmp / "missing/new", 0644, 0, "open " + (tmp / "missing/new") + ": No such file or directory"},
      {"/dev/full", 0644, 0, "write /dev/full: No space left on device"},
  };
  // With the umask cleared, a created file gets exactly the mode asked for; the old umask is put
  // back after the loop.
  mode_t old = ::umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<> w = writeSmallFile(c.path, "fresh", c.mode);
    if (!c.error.empty()) {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(w) << w.error().text;
    EXPECT_EQ(testing::readFile(c.path), "fresh");
    struct stat st;
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.wantMode);
  }
  ::umask(old);
}

// writeFileWith returns the fill callback's own error unchanged and leaves the bytes already
// written in place. Extra open flags are passed through, so O_NOFOLLOW makes opening a symlink
// fail with ELOOP.
TEST(WriteFileWith, KeepsTheFillErrorAndTheExtraFlags) {
  testing::TempDir tmp;
  Result<> w = writeFileWith(tmp / "part", 0644, [](int fd) -> Result<> {
    (void)writeAll(fd, "half");
    return fail("source broke");
  });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "source broke");
  EXPECT_EQ(testing::readFile(tmp / "part"), "half");  // what was written stays

  ASSERT_EQ(::symlink((tmp / "part").c_str(), (tmp / "link").c_str()), 0);
  auto fill = [](int fd) { return writeAll(fd, "through"); };
  w = writeFileWith(tmp / "link", 0644, fill, O_NOFOLLOW);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "open " + (tmp / "link") + ": Too many levels of symbolic links");
  EXPECT_EQ(testing::readFile(tmp / "part"), "half");
  // Without O_NOFOLLOW the link is followed, and its target receives the new bytes.
  ASSERT_TRUE(writeFileWith(tmp / "link", 0644, fill));
  EXPECT_EQ(testing::readFile(tmp / "part"), "through");
}

// makeDirs creates each missing parent and succeeds when the folder already exists. A regular file
// anywhere on the path, the target included, fails with ENOTDIR and names that file.
TEST(MakeDirs, CreatesParentsAndReportsABlockingFile) {
  testing::TempDir tmp;
  std::string deep = tmp.path() + "/a/b/c";
  ASSERT_TRUE(makeDirs(deep, 0755));
  struct stat st;
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(makeDirs(deep, 0755));  // existing is fine

  testing::writeFile(tmp.path() + "/file", "x");
  auto r = makeDirs(tmp.path() + "/file/sub", 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "mkdir " + tmp.path() + "/file: Not a directory");
  r = makeDirs(tmp.path() + "/file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "mkdir " + tmp.path() + "/file: Not a directory");
}

TEST(MakeDirs, EveryNewFolderGetsTheMode) {
  testing::TempDir tmp;
  mode_t old = ::umask(0);
  // A trailing slash is accepted, and the mode applies to every level created, not only the last
  // one.
  Result<> r = makeDirs(tmp.path() + "/p/q/", 0700);
  ::umask(old);
  ASSERT_TRUE(r) << r.error().text;
  for (const char* rel : {"p", "p/q"}) {
    struct stat st;
    ASSERT_EQ(::stat((tmp / rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << rel;
  }
}

// TMPDIR is used when it is set and not empty, otherwise /tmp; the caller's TMPDIR is saved and
// put back so later tests see the same environment.
TEST(SystemTempDir, FollowsTMPDIR) {
  const char* old = std::getenv("TMPDIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  struct Case {
    const char* env;  // nullptr: unset
    const char* want;
  } cases[] = {{"/var/tmp", "/var/tmp"}, {"", "/tmp"}, {nullptr, "/tmp"}};
  for (const auto& c : cases) {
    if (c.env) {
      setenv("TMPDIR", c.env, 1);
    } else {
      unsetenv("TMPDIR");
    }
    EXPECT_EQ(tempDir(), c.want) << (c.env ? c.env : "(unset)");
  }
  if (saved) {
    setenv("TMPDIR", saved->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace zm
