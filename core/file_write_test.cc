#include "core/file_write.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing_files.h"
#include "core/path_locks.h"
#include "core/work_files.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

TEST(WriteFileAtomic, WritesReplacesAndFailsCleanly) {
  TempDir t;
  std::string dst = t.path() + "/doc.json";
  ASSERT_TRUE(writeFileAtomic(dst, "first"));
  ASSERT_TRUE(writeFileAtomic(dst, "second"));
  EXPECT_EQ(readFile(dst), "second");
  EXPECT_FALSE(fs::exists(tempBeside(dst)));
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = umask(0); umask(m); return m; }());

  // A folder that does not exist: an error, and nothing left behind.
  Result<> r = writeFileAtomic(t.path() + "/missing/x.json", "data");
  EXPECT_FALSE(r);
  EXPECT_FALSE(fs::exists(t.path() + "/missing"));
}

TEST(WriteFileAtomic, AFailureLeavesTheTargetAndNoTemporaryFile) {
  TempDir t;
  // The rename fails: the target is a non-empty folder.
  std::string folder = t.path() + "/taken";
  testing::writeFile(folder + "/inside", "x");
  EXPECT_FALSE(writeFileAtomic(folder, "data"));
  EXPECT_FALSE(fs::exists(tempBeside(folder)));
  EXPECT_EQ(readFile(folder + "/inside"), "x");

  // The write fails halfway, as on a full disk.
  std::string doc = t.path() + "/doc.json";
  testing::writeFile(doc, "old");
  Result<> r;
  {
    testing::FileSizeLimit full(64);
    r = writeFileAtomic(doc, std::string(1000, 'n'));
  }
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("File too large"), std::string::npos) << r.error().text;
  EXPECT_EQ(readFile(doc), "old");
  EXPECT_FALSE(fs::exists(tempBeside(doc)));
}

TEST(WriteFileAtomic, ALinkPlantedAtTheTemporaryNameIsNotWrittenThrough) {
  TempDir t;
  std::string victim = t.path() + "/victim";
  { std::ofstream(victim) << "keep"; }
  std::string dst = t.path() + "/doc.json";
  ASSERT_EQ(symlink(victim.c_str(), tempBeside(dst).c_str()), 0);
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
      std::string body(200000, static_cast<char>('a' + i));
      for (int k = 0; k < 10; ++k) ASSERT_TRUE(writeFileAtomic(dst, body));
    });
  }
  for (auto& th : threads) th.join();
  std::string got = readFile(dst);
  ASSERT_EQ(got.size(), 200000u);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos);
}

// A chunk write holds the track's lock while its bytes go into the file; a replacing write
// that did not wait would put them in a file it has just unlinked.
TEST(WriteFileAtomic, WaitsForTheTracksLock) {
  TempDir t;
  std::string dst = t.path() + "/tela.webm";
  std::atomic<bool> written{false};
  std::thread writer;
  {
    PathLocks::Held chunk = travaArquivo(dst);
    writer = std::thread([&] {
      EXPECT_TRUE(writeFileAtomic(dst, "saved"));
      written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(written) << "replaced the file under a held track lock";
    std::ofstream(dst) << "chunk";
  }
  writer.join();
  EXPECT_EQ(readFile(dst), "saved");
}

}  // namespace
}  // namespace zm
