// The chunk-writing core: offset parsing, positional writes, the lock table, and the streamed
// copy of a body into a track file.
#include "capture/chunk_store.h"

#include <atomic>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_testing.h"
#include "base/testing_files.h"

namespace zm {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Bytes that differ from one position to the next, so a piece written at the wrong place shows.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

TEST(ParseOffset, Table) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"300", 300},
      {"+5", 5},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {" 5", std::nullopt},  // what "+5" becomes when a client forgets to escape the "+"
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseOffset(c.in), c.want) << "input '" << c.in << "'";
}

TEST(OffsetWriter, WritesAtItsOwnPositionAndNeverShortens) {
  TempDir tmp;
  std::string p = tmp.path() + "/t";
  writeFile(p, "0123456789");
  int fd = ::open(p.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // The file's own offset stays at 0 throughout; only the writer's position moves.
  OffsetWriter w{fd, 3};
  auto o = w.write("ab", 2);
  EXPECT_EQ(o.n, 2u);
  EXPECT_EQ(o.err, 0);
  EXPECT_EQ(w.off, 5);
  o = w.write("CD", 2);
  EXPECT_EQ(w.off, 7);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  w.off = 9;
  w.write("xyz", 3);
  ::close(fd);
  EXPECT_EQ(readFile(p), "012abCD78xyz");

  OffsetWriter bad{-1, 0};
  o = bad.write("a", 1);
  EXPECT_EQ(o.n, 0u);
  EXPECT_EQ(o.err, EBADF);
}

TEST(TravaArquivo, OneLockPerPathSharedByAllCallers) {
  auto held = travaArquivo("/ws/projects/r1/tela.webm");
  // While one caller holds a track, another caller of the same path waits for it...
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto l = travaArquivo("/ws/projects/r1/tela.webm");
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  // ...and another path is free meanwhile.
  { auto other = travaArquivo("/ws/projects/r1/camera.webm"); }
  { PathLocks::Held released = std::move(held); }
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(TravaArquivo, RacingFirstUsersSerialise) {
  // Threads that create the entry of a fresh path at the same moment must still exclude each
  // other: a read-modify-write under the lock loses no update.
  constexpr int kThreads = 8, kRounds = 500;
  std::vector<long> counts(kRounds, 0);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        auto l = travaArquivo("/ws/race/" + std::to_string(i));
        long v = counts[i];
        std::this_thread::yield();
        counts[i] = v + 1;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counts, std::vector<long>(kRounds, kThreads));
}

TEST(TrackFile, OpenCreatesWithoutTruncating) {
  TempDir tmp;
  std::string p = tmp.path() + "/t.webm";
  auto f = TrackFile::open(p, tmp.path());
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_TRUE(f->created());
  EXPECT_EQ(*f->size(), 0);
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = umask(0); umask(m); return m; }());

  writeFile(p, "keep me");
  auto g = TrackFile::open(p, tmp.path());
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->created());
  EXPECT_EQ(*g->size(), 7);

  auto dir = TrackFile::open(tmp.path(), tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text, "open " + tmp.path() + ": Is a directory");

  // Missing folders are made; a file where a folder should be is named in the error.
  auto deep = TrackFile::open(tmp.path() + "/r/s/t.webm", tmp.path());
  ASSERT_TRUE(deep) << deep.error().text;
  EXPECT_TRUE(deep->created());
  writeFile(tmp.path() + "/plain", "x");
  auto under = TrackFile::open(tmp.path() + "/plain/s/t.webm", tmp.path());
  ASSERT_FALSE(under);
  EXPECT_EQ(under.error().text, "mkdir " + tmp.path() + "/plain: Not a directory");
}

TEST(TrackFile, CopyBodyStreamsPiecesToTheirPlace) {
  // Bodies around and across the copy piece's size (128 KiB), read in uneven pieces, written over an
  // existing file at an offset inside it: every byte must land where it belongs, and the
  // bytes past the new piece must keep their old content.
  TempDir tmp;
  struct Case {
    size_t old, offset, len, step;
  } cases[] = {
      {0, 0, 0, 1},
      {0, 0, 100, 7},
      {0, 0, 128 << 10, 1 << 20},
      {0, 3, (128 << 10) + 1, 1 << 20},
      {200 << 10, 5, (128 << 10) - 1, 50000},
      {300, 100, 100, 1 << 20},
      {300, 300, 100, 33},
      {5 << 20, 1234, (1 << 20) - 1, 4093},
      {5 << 20, 1, (1 << 20) + 1, 1 << 20},
      {100, 50, (5 << 19) + 17, 65536 + 3},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i);
    std::string p = tmp.path() + "/t" + std::to_string(i);
    std::string old = pattern(c.old, i * 2 + 1);
    writeFile(p, old);
    std::string body = pattern(c.len, i * 2 + 2);
    http::testing::Exchange ex("POST", "/x", body, c.step);
    auto f = TrackFile::open(p, tmp.path());
    ASSERT_TRUE(f);
    auto n = f->copyBody(ex.req, static_cast<int64_t>(c.offset));
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(*n, static_cast<int64_t>(c.len));
    std::string want = old;
    if (want.size() < c.offset + c.len) want.resize(c.offset + c.len);
    want.replace(c.offset, c.len, body);
    EXPECT_TRUE(readFile(p) == want);
    i++;
  }
}

// A body whose connection breaks after `good` bytes.
class BrokenBody : public http::BodySource {
 public:
  explicit BrokenBody(std::string good) : good_(std::move(good)) {}
  long read(char* buf, size_t n) override {
    if (pos_ == good_.size()) return -1;
    size_t k = std::min(n, good_.size() - pos_);
    memcpy(buf, good_.data() + pos_, k);
    pos_ += k;
    return static_cast<long>(k);
  }

 private:
  std::string good_;
  size_t pos_ = 0;
};

TEST(TrackFile, BrokenBodyKeepsWhatArrived) {
  TempDir tmp;
  std::string p = tmp.path() + "/t";
  writeFile(p, std::string(10, '.'));
  http::testing::Exchange ex("POST", "/x");
  BrokenBody body("abcdefghijkl");
  ex.req.body = &body;
  auto f = TrackFile::open(p, tmp.path());
  ASSERT_TRUE(f);
  int64_t written = -1;
  auto n = f->copyBody(ex.req, 4, &written);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text, "leitura do corpo interrompida");
  EXPECT_EQ(written, 12);
  EXPECT_EQ(readFile(p), "....abcdefghijkl");
}

}  // namespace
}  // namespace zm
