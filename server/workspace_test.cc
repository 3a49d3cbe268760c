/*
 * Checks the workspace helpers with gtest: path cleaning against a fixed base, the tool-folder
 * test on cleaned paths, atomic writes (replacement, failure, planted links, concurrent writers),
 * the PATH search and byte tails. The LookBin test rewrites the process's PATH and restores it at
 * the end.
 */
#include "server/workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing_files.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

TEST(SafeRel, CleansAgainstTheRoot) {
  struct Case {
    const char* in;
    const char* rel;
  } cases[] = {
      {"", ""},           {"/", ""},          {".", ""},
      {"..", ""},         {"a/../b", "b"},    {"../../etc/x", "etc/x"},
      {"a\\b", "a/b"},    {"/x/", "x"},       {"a//b/./c", "a/b/c"},
      {"/etc/hosts", "etc/hosts"},            {"..\\..\\x", "x"},
      {"a/b/../../../c", "c"},                {"docs/nota.md", "docs/nota.md"},
  };
  for (const auto& c : cases) {
    WorkspacePath w = safeRelIn("/ws/root", c.in);
    EXPECT_TRUE(w.ok) << c.in;
    EXPECT_EQ(w.rel, c.rel) << c.in;
    // abs is the base joined to rel, or the base alone when rel is empty.
    EXPECT_EQ(w.abs, std::string(c.rel).empty() ? "/ws/root" : "/ws/root/" + std::string(c.rel)) << c.in;
  }
}

TEST(InToolFolder, FirstComponentOnlyAnyCase) {
  struct Case {
    const char* in;  // a client path, cleaned by safeRel first
    bool tool;
  } cases[] = {
      {".vexa-ffmpeg/ffmpeg", true},   {".vexa-ffmpeg", true},       {".whisper/ggml-base.bin", true},
      {".vexa-fonts/Lato.ttf", true},  {".VEXA-FFMPEG/ffmpeg", true}, {".Whisper/m.bin", true},
      {"a/../.vexa-ffmpeg/ffmpeg", true}, {"../.vexa-fonts/x", true}, {"/.whisper/", true},
      {"x/.vexa-ffmpeg/ffmpeg", false}, {".vexa-ffmpeg2/ffmpeg", false}, {".vexa", false},
      {"vexa-ffmpeg/ffmpeg", false},   {".whisper.md", false},        {"", false},
      {"docs/.whisper", false},
  };
  // Each input goes through safeRelIn first, so "a/../.vexa-ffmpeg/ffmpeg" and "/.whisper/" reach
  // inToolFolder as ".vexa-ffmpeg/ffmpeg" and ".whisper".
  for (const auto& c : cases) EXPECT_EQ(inToolFolder(safeRelIn("/ws", c.in).rel), c.tool) << c.in;
}

TEST(WriteFileAtomic, WritesReplacesAndFailsCleanly) {
  TempDir t;
  std::string dst = t.path() + "/doc.json";
  ASSERT_TRUE(writeFileAtomic(dst, "first"));
  ASSERT_TRUE(writeFileAtomic(dst, "second"));
  EXPECT_EQ(readFile(dst), "second");
  EXPECT_FALSE(fs::exists(dst + ".tmp"));
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  // The lambda reads the umask by setting it to 0 and putting the old value back; the file mode is
  // 0644 with those bits cleared, so a 022 umask expects 0644 and 077 expects 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = umask(0); umask(m); return m; }());

  // A folder that does not exist: an error, and nothing left behind.
  Result<> r = writeFileAtomic(t.path() + "/missing/x.json", "data");
  EXPECT_FALSE(r);
  // The missing folder is not created along the way.
  EXPECT_FALSE(fs::exists(t.path() + "/missing"));
}

TEST(WriteFileAtomic, AFailedRenameLeavesTheTemporaryFileBehind) {
  TempDir t;
  std::string dst = t.path() + "/taken";
  // rename cannot replace a non-empty folder, so the write reaches the rename step and fails
  // there.
  testing::writeFile(dst + "/inside", "x");  // a non-empty folder: the rename over it fails
  Result<> r = writeFileAtomic(dst, "data");
  EXPECT_FALSE(r);
  EXPECT_EQ(testing::readFile(dst + ".tmp"), "data");
  EXPECT_EQ(testing::readFile(dst + "/inside"), "x");
}

TEST(WriteFileAtomic, ALinkPlantedAtTheTemporaryNameIsNotWrittenThrough) {
  TempDir t;
  std::string victim = t.path() + "/victim";
  { std::ofstream(victim) << "keep"; }
  std::string dst = t.path() + "/doc.json";
  // The link points at victim, so a write through it would replace "keep".
  ASSERT_EQ(symlink(victim.c_str(), (dst + ".tmp").c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(dst, "new"));
  EXPECT_EQ(readFile(victim), "keep");
  EXPECT_EQ(readFile(dst), "new");
}

TEST(WriteFileAtomic, ConcurrentWritersNeverMix) {
  TempDir t;
  std::string dst = t.path() + "/index.json";
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes its own letter, 200000 bytes, ten times to the one target.
      std::string body(200000, static_cast<char>('a' + i));
      for (int k = 0; k < 10; ++k) ASSERT_TRUE(writeFileAtomic(dst, body));
    });
  }
  for (auto& th : threads) th.join();
  std::string got = readFile(dst);
  ASSERT_EQ(got.size(), 200000u);
  // Every byte equal to the first shows the file holds one writer's whole body, not a mix.
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
}

TEST(LookBin, SearchesPathThenFixedFolders) {
  TempDir t;
  std::string bin = t.path() + "/bin";
  fs::create_directories(bin + "/dirtool");
  { std::ofstream(bin + "/mytool") << "#!/bin/sh\n"; }
  chmod((bin + "/mytool").c_str(), 0755);
  { std::ofstream(bin + "/noexec") << "x"; }
  const char* old = getenv("PATH");
  std::string saved = old ? old : "";
  // ".", the empty entry and "relative/dir" are all skipped as non-absolute, so bin is the only
  // PATH folder searched.
  setenv("PATH", (".:" + bin + "::relative/dir").c_str(), 1);
  EXPECT_EQ(lookBin("mytool"), bin + "/mytool");
  EXPECT_EQ(lookBin("noexec"), "");   // in PATH but not executable, nowhere else
  EXPECT_EQ(lookBin("dirtool"), "");  // a folder never counts
  // sh is not in bin, so the result comes from the fixed folders.
  EXPECT_EQ(lookBin("sh"), "/usr/bin/sh");  // not in PATH: the fixed folders
  EXPECT_EQ(lookBin("zm-no-such-tool"), "");
  setenv("PATH", saved.c_str(), 1);
}

TEST(Tail, CutsBytes) {
  EXPECT_EQ(tail("0123456789", 200), "0123456789");
  std::string big(1000, 'x');
  big[600] = 'y';
  EXPECT_EQ(tail(big, 400).size(), 400u);
  // 1000 − 400 = 600, so the tail starts at the planted 'y'.
  EXPECT_EQ(tail(big, 400)[0], 'y');
  EXPECT_EQ(tail("ação", 2), "\xa3o");  // may cut inside a character
}

}  // namespace
}  // namespace zm
