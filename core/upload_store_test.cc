/*
 * Tests the upload storage helpers of core/upload_store: the checks on file names, the list of
 * free-name candidates, storeUpload in its replace and free-name modes, and its sources (bytes, a
 * file, a descriptor, a pipe). It also covers how read failures are told from write failures,
 * multipart saving, MP4 detection and resolving the upload folder. Each store test works in its
 * own TempDir and lists that folder afterwards, so a leftover temporary file or a half-written
 * target makes the test fail. The per-process workspace root is set only by the last test, through
 * setRoot.
 */
#include "core/upload_store.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing_files.h"
#include "core/workspace.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Names of the entries directly in `dir`; comparing this set before and after a store shows
// whether anything was left behind.
std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The extension starts at the last dot of the last path element: a leading dot counts (".bashrc"
// is all extension), while a dot in a folder element does not ("d.x/clip" has none).
TEST(UploadNames, FileExt) {
  struct {
    const char* in;
    const char* ext;
  } exts[] = {{"a.mp4", ".mp4"}, {"a.tar.gz", ".gz"}, {"clip", ""},  {".bashrc", ".bashrc"},
              {"a.", "."},       {"d.x/clip", ""},    {"Take.MOV", ".MOV"}};
  for (auto& c : exts) EXPECT_EQ(fileExt(c.in), c.ext) << c.in;
}

TEST(UploadNames, SafeFileName) {
  // 255 bytes is the longest name accepted and 256 is refused, so the limit is checked on the byte
  // length.
  std::string longest(255, 'a'), tooLong(256, 'a');
  struct {
    std::string name;
    bool ok;
  } cases[] = {{"tela.webm", true}, {"Take.MOV", true}, {".mp4", true}, {"a b (1).mp4", true},
               {"...", true},       {longest, true},    {"", false},    {".", false},
               {"..", false},       {"a/b", false},     {"/", false},   {"a\\b.mp4", false},
               {std::string("a\0b", 3), false},         {tooLong, false}};
  for (auto& c : cases) EXPECT_EQ(safeFileName(c.name), c.ok) << c.name;
  // An empty relative folder gives the bare name, with no leading slash.
  EXPECT_EQ(joinRel("", "a.mp4"), "a.mp4");
  EXPECT_EQ(joinRel("p/q", "a.mp4"), "p/q/a.mp4");
}

TEST(UploadNames, FreeNameCandidates) {
  struct {
    const char* name;
    const char* second;
    const char* third;
  } cases[] = {{"video-final.mp4", "video-final (1).mp4", "video-final (2).mp4"},
               {"clip", "clip (1)", "clip (2)"},
               {"a.tar.gz", "a.tar (1).gz", "a.tar (2).gz"},
               {".bashrc", " (1).bashrc", " (2).bashrc"}};
  for (auto& c : cases) {
    auto v = freeNameCandidates(c.name, 3);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0], c.name);
    EXPECT_EQ(v[1], c.second);
    EXPECT_EQ(v[2], c.third);
  }
  // With no count the list has kFreeNameLimit entries, and the last one is " (9999)". So the list
  // is the original name followed by numbers 1 to 9999.
  auto all = freeNameCandidates("x.mp4");
  EXPECT_EQ(all.size(), static_cast<size_t>(kFreeNameLimit));
  EXPECT_EQ(all.back(), "x (9999).mp4");
}

TEST(StoreUpload, OverwriteReplacesAndLeavesNoTemporaryFile) {
  TempDir d;
  // The old content is longer than "new", so reading back exactly "new" shows the file was
  // truncated and replaced, not overwritten in place.
  writeFile(d / "cam.mp4", "old content that is longer");
  auto r = storeUpload(d.path(), "p", "cam.mp4", StoreSource::bytes("new"), true);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->name, "cam.mp4");
  // rel joins the relative folder given ("p") with the stored name; it is not derived from the
  // real folder d.
  EXPECT_EQ(r->rel, "p/cam.mp4");
  EXPECT_EQ(readFile(d / "cam.mp4"), "new");
  EXPECT_EQ(namesIn(d.path()), (std::set<std::string>{"cam.mp4"}));
  struct stat st;
  ASSERT_EQ(stat((d / "cam.mp4").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto root = storeUpload(d.path(), "", "b.mp4", StoreSource::bytes("b"), true);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->rel, "b.mp4");
}

TEST(StoreUpload, FreeNameSkipsTakenNamesAndNeverReplaces) {
  TempDir d;
  writeFile(d / "video-final.mp4", "0");
  writeFile(d / "video-final (1).mp4", "1");
  // A dangling link is a taken name too: it must not be replaced.
  ASSERT_EQ(symlink("/nonexistent/target", (d / "video-final (2).mp4").c_str()), 0);
  auto r = storeUpload(d.path(), "out", "video-final.mp4", StoreSource::bytes("new"), false);
  ASSERT_TRUE(r) << r.error().text;
  // "(0)", "(1)" and the link "(2)" are taken, so the first free candidate is "(3)".
  EXPECT_EQ(r->name, "video-final (3).mp4");
  EXPECT_EQ(r->rel, "out/video-final (3).mp4");
  EXPECT_EQ(readFile(d / "video-final.mp4"), "0");
  EXPECT_EQ(readFile(d / "video-final (1).mp4"), "1");
  EXPECT_EQ(readFile(d / "video-final (3).mp4"), "new");

  writeFile(d / "clip", "c");
  auto c = storeUpload(d.path(), "", "clip", StoreSource::bytes("c2"), false);
  ASSERT_TRUE(c);
  // With no extension the number is appended at the end.
  EXPECT_EQ(c->rel, "clip (1)");
}

TEST(StoreUpload, FreeNameSearchIsBounded) {
  TempDir d;
  // Every candidate name is created, so no name at all is left free.
  for (const auto& n : freeNameCandidates("x.mp4")) writeFile(d / n, "");
  auto r = storeUpload(d.path(), "", "x.mp4", StoreSource::bytes("data"), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kNoFreeNameError);
  EXPECT_EQ(r.error().kind, ErrorKind::NoFreeName);
  // The count is still kFreeNameLimit, so the failed store removed its temporary file.
  EXPECT_EQ(namesIn(d.path()).size(), static_cast<size_t>(kFreeNameLimit));  // nothing left behind

  // storeUploadFirstFree tries only the names it is given; here both are taken.
  auto few = storeUploadFirstFree(d.path(), "", {"x.mp4", "x (1).mp4"}, StoreSource::bytes("d"));
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().text, kNoFreeNameError);
}

TEST(StoreUpload, LongNamesSearchOnlyTheNamesThatFit) {
  TempDir d;
  // 249 bytes: " (1)" still fits in 255, " (9999)" no longer does.
  const std::string n249 = std::string(245, 'a') + ".mp4";
  auto first = storeUpload(d.path(), "", n249, StoreSource::bytes("1"), false);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->name, n249);
  auto second = storeUpload(d.path(), "", n249, StoreSource::bytes("2"), false);
  ASSERT_TRUE(second) << second.error().text;
  // The second store of the same name gets the number inserted before ".mp4", which still fits in
  // 255 bytes.
  EXPECT_EQ(second->name, std::string(245, 'a') + " (1).mp4");
  EXPECT_EQ(readFile(d / second->name), "2");

  // 255 bytes: no second name fits, so a taken name leaves no choice; the store fails cleanly.
  const std::string n255 = std::string(251, 'b') + ".mp4";
  ASSERT_TRUE(storeUpload(d.path(), "", n255, StoreSource::bytes("3"), false));
  auto full = storeUpload(d.path(), "", n255, StoreSource::bytes("4"), false);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text, kNoFreeNameError);
  EXPECT_EQ(readFile(d / n255), "3");
  // Three entries remain: the 249-byte name, its " (1)" copy and the 255-byte name.
  EXPECT_EQ(namesIn(d.path()).size(), 3u);

  // Only the first name is the caller's to get right.
  EXPECT_FALSE(storeUploadFirstFree(d.path(), "", {"a/b", "ok.mp4"}, StoreSource::bytes("x")));
  // An invalid later candidate does not fail the call: "c.mp4" is free and is taken before the
  // 256-byte name is reached.
  auto skipped = storeUploadFirstFree(d.path(), "", {"c.mp4", std::string(256, 'c'), "d.mp4"},
                                      StoreSource::bytes("x"));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->name, "c.mp4");
  // An empty candidate list fails with the same no-free-name error.
  auto none = storeUploadFirstFree(d.path(), "", {}, StoreSource::bytes("x"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, kNoFreeNameError);
  // Four entries: the earlier three plus "c.mp4". The failed calls added nothing.
  EXPECT_EQ(namesIn(d.path()).size(), 4u);
}

TEST(StoreUpload, ConcurrentFreeNameStoresNeverShareAName) {
  TempDir d;
  constexpr int kWriters = 8;
  std::vector<std::string> contents, names(kWriters);
  // Each writer's content has its own length (200000 + i) and its own letter, so a mixed-up or
  // interleaved file fails the read-back.
  for (int i = 0; i < kWriters; i++) contents.push_back(std::string(200000 + i, static_cast<char>('a' + i)));
  std::vector<std::thread> ts;
  for (int i = 0; i < kWriters; i++)
    ts.emplace_back([&, i] {
      auto r = storeUpload(d.path(), "", "out.mp4", StoreSource::bytes(contents[i]), false);
      // A failed store leaves names[i] empty, which the assertion below catches.
      if (r) names[i] = r->name;
    });
  for (auto& t : ts) t.join();
  std::set<std::string> distinct(names.begin(), names.end());
  // Eight distinct names means no two concurrent stores settled on the same free name.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kWriters));
  for (int i = 0; i < kWriters; i++) {
    ASSERT_FALSE(names[i].empty());
    EXPECT_EQ(readFile(d / names[i]), contents[i]) << names[i];
  }
  EXPECT_EQ(namesIn(d.path()).size(), static_cast<size_t>(kWriters));
}

TEST(StoreUpload, RefusedNamesAndFailuresLeaveNothing) {
  TempDir d;
  fs::create_directories(d / "proj/sub");
  // Each refused name is tried in both replace and free-name mode.
  for (const std::string& bad : std::vector<std::string>{"..", ".", "", "a/b", "a\\b", std::string(256, 'n')}) {
    EXPECT_FALSE(storeUpload(d / "proj", "proj", bad, StoreSource::bytes("x"), true)) << bad;
    EXPECT_FALSE(storeUpload(d / "proj", "proj", bad, StoreSource::bytes("x"), false)) << bad;
  }
  // Overwriting a folder fails; the folder and its content stay.
  EXPECT_FALSE(storeUpload(d / "proj", "proj", "sub", StoreSource::bytes("x"), true));
  EXPECT_TRUE(fs::is_directory(d / "proj/sub"));
  // A source that cannot be read.
  EXPECT_FALSE(storeUpload(d / "proj", "proj", "a.mp4", StoreSource::file(d / "missing"), true));
  // After all these failures, proj holds only sub and the root holds only proj.
  EXPECT_EQ(namesIn(d / "proj"), (std::set<std::string>{"sub"}));
  EXPECT_EQ(namesIn(d.path()), (std::set<std::string>{"proj"}));
  // A folder that does not exist.
  EXPECT_FALSE(storeUpload(d / "nope", "nope", "a.mp4", StoreSource::bytes("x"), true));
}

TEST(StoreUpload, StreamsFromFilesDescriptorsAndPipes) {
  TempDir d;
  std::string big;
  // The bytes follow a 73-character cycle, so a dropped, repeated or misplaced chunk changes the
  // file and fails the read-back.
  for (int i = 0; i < 300000; i++) big += static_cast<char>('0' + i % 73);
  writeFile(d / "src.bin", big);
  fs::create_directories(d / "out");

  auto f = storeUpload(d / "out", "", "f.mp4", StoreSource::file(d / "src.bin"), true);
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(readFile(d / "out/f.mp4"), big);

  int fd = open((d / "src.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 10, SEEK_SET), 10);  // from the current position on
  auto g = storeUpload(d / "out", "", "g.mp4", StoreSource::descriptor(fd), true);
  close(fd);
  ASSERT_TRUE(g);
  // A descriptor source copies from the descriptor's current offset, not from the start of the
  // file.
  EXPECT_EQ(readFile(d / "out/g.mp4"), big.substr(10));

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The pipe is filled from another thread while storeUpload reads it; a single thread would block
  // once the pipe buffer was full. Closing the write end gives the reader its end of file.
  std::thread writer([&] {
    for (size_t off = 0; off < big.size();) {
      ssize_t n = write(p[1], big.data() + off, big.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(p[1]);
  });
  auto h = storeUpload(d / "out", "", "h.mp4", StoreSource::descriptor(p[0]), true);
  writer.join();
  close(p[0]);
  ASSERT_TRUE(h);
  EXPECT_EQ(readFile(d / "out/h.mp4"), big);
}

// A descriptor whose reads fail partway: /proc/self/mem at a page of this process whose next
// page is unmapped, so the first read returns that page and the next one fails (EIO).
class HalfReadableFd {
 public:
  HalfReadableFd() {
    // Two pages are mapped and the second is unmapped, so the page just after base_ is never
    // readable.
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<char*>(p);
    memset(base_, 'm', page_);
    munmap(base_ + page_, page_);
    // In /proc/self/mem the file offset is the virtual address, so seeking to base_ makes reads
    // start at the filled page.
    fd_ = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    // On any failure fd_ stays -1 and the test using this class skips.
    if (fd_ >= 0 && lseek(fd_, static_cast<off_t>(reinterpret_cast<uintptr_t>(base_)), SEEK_SET) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~HalfReadableFd() {
    if (fd_ >= 0) close(fd_);
    // Only the first page is unmapped here, because the constructor already unmapped the second.
    if (base_) munmap(base_, page_);
  }
  int fd() const { return fd_; }

 private:
  size_t page_ = 0;
  char* base_ = nullptr;
  int fd_ = -1;
};

TEST(StoreSource, TellsReadFailuresFromWriteFailures) {
  TempDir d;
  fs::create_directories(d / "proj");
  writeFile(d / "src.bin", std::string(100000, 's'));

  // Reading fails halfway through the copy: a read failure, and nothing is left in the folder.
  HalfReadableFd half;
  if (half.fd() < 0) GTEST_SKIP() << "no /proc/self/mem";
  StoreSource broken = StoreSource::descriptor(half.fd());
  auto r = storeUpload(d / "proj", "proj", "cam.mp4", broken, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::ReadFailed) << r.error().text;
  EXPECT_TRUE(namesIn(d / "proj").empty());

  // A source file that does not exist is also classed as a read failure.
  StoreSource missing = StoreSource::file(d / "missing.bin");
  auto gone = storeUpload(d / "proj", "proj", "cam.mp4", missing, true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::ReadFailed);

  // Writing fails: never a read failure, whatever the source.
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int in = open((d / "src.bin").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  const StoreSource sources[] = {StoreSource::bytes("abc"), StoreSource::file(d / "src.bin"),
                                 StoreSource::descriptor(in)};
  for (const StoreSource& src : sources) {
    Result<> w = src.copyTo(full);
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().kind, ErrorKind::ReadFailed) << w.error().text;
  }
  close(in);
  close(full);
  StoreSource fine = StoreSource::file(d / "src.bin");
  // The source is readable and the destination folder is missing, so the failure comes from
  // writing or creating, never from reading.
  auto nowhere = storeUpload(d / "no-such-folder", "x", "cam.mp4", fine, true);
  ASSERT_FALSE(nowhere);
  EXPECT_NE(nowhere.error().kind, ErrorKind::ReadFailed);
}

// Two parts share the field "screen"; only the first part's data may reach the destination.
TEST(SaveMultipartTo, CopiesTheFirstPartOfTheField) {
  TempDir d;
  http::Form form;
  http::FilePart a;
  a.field = "screen";
  a.filename = "a.webm";
  a.data = "first";
  a.size = 5;
  http::FilePart b = a;
  b.data = "second";
  b.size = 6;
  form.fileParts.push_back(a);
  form.fileParts.push_back(b);

  // A field with no part is a success that holds false, and no file is created.
  auto missing = saveMultipartTo(form, "camera", d / "cam");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(fs::exists(d / "cam"));

  // The earlier content is longer than "first", so the exact read-back shows the destination was
  // truncated.
  writeFile(d / "dst", "previous longer content");
  auto saved = saveMultipartTo(form, "screen", d / "dst");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(*saved);
  EXPECT_EQ(readFile(d / "dst"), "first");

  EXPECT_FALSE(saveMultipartTo(form, "screen", d / "no/such/folder/dst"));
}

TEST(IsMP4File, ChecksTheBoxType) {
  TempDir d;
  struct {
    const char* name;
    std::string data;
    bool mp4;
  } cases[] = {{"ok.bin", std::string("\0\0\0\x20" "ftypisom", 12), true},
               {"long.webm", std::string("\0\0\0\x20" "ftypmp42", 12) + "rest", true},
               {"short.mp4", std::string("\0\0\0\x20" "ftypiso", 11), false},
               {"webm.mp4", "\x1A\x45\xDF\xA3" "webmwebmwebm", false},
               {"empty.mp4", "", false}};
  for (auto& c : cases) {
    writeFile(d / c.name, c.data);
    EXPECT_EQ(isMP4File(d / c.name), c.mp4) << c.name;
  }
  EXPECT_FALSE(isMP4File(d / "missing.mp4"));
  // A folder and a FIFO are not regular files, so the check fails for them even when the name ends
  // in ".mp4".
  fs::create_directories(d / "folder.mp4");
  EXPECT_FALSE(isMP4File(d / "folder.mp4"));
  ASSERT_EQ(mkfifo((d / "fifo.mp4").c_str(), 0600), 0);
  EXPECT_FALSE(isMP4File(d / "fifo.mp4"));  // must not block
}

TEST(ResolveUploadDir, TrimsResolvesAndCreates) {
  TempDir d;
  // Relative folders resolve under d from here on.
  setRoot(d.path());
  writeFile(d / "file.txt", "x");
  struct {
    const char* dir;
    bool ok;
    const char* rel;
  } cases[] = {{"  projects/a/b \n", true, "projects/a/b"},
               {"", true, ""},
               {"../../escape", true, "escape"},
               {"x\\y", true, "x/y"},
               {"file.txt", false, ""},
               {"file.txt/sub", false, ""},
               {".vexa-ffmpeg", false, ""},
               {" projects/../.whisper ", false, ""},
               {".Vexa-Fonts/sub", false, ""},
               {"projects/.vexa-ffmpeg", true, "projects/.vexa-ffmpeg"}};
  for (auto& c : cases) {
    http::Form form;
    form.textFields.emplace("dir", c.dir);
    WorkspacePath wp = resolveUploadDir(form);
    EXPECT_EQ(wp.ok, c.ok) << c.dir;
    if (!c.ok) continue;
    EXPECT_EQ(wp.rel, c.rel);
    EXPECT_TRUE(fs::is_directory(wp.abs)) << wp.abs;
    EXPECT_EQ(wp.abs, c.rel[0] ? d / c.rel : d.path());
  }
  // Refused tool folders must not have been created as a side effect.
  for (const char* tool : {".vexa-ffmpeg", ".whisper", ".Vexa-Fonts"}) EXPECT_FALSE(fs::exists(d / tool)) << tool;
  struct stat st;
  ASSERT_EQ(stat((d / "projects/a").c_str(), &st), 0);
  // New folders get 0755 minus the process umask; the lambda reads the umask by setting it and
  // then restoring it.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
}

}  // namespace
}  // namespace zm
