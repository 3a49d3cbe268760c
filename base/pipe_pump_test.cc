#include "base/pipe_pump.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

// Splits `bytes` fed in the given pieces; "|stop" marks a feed that returned false.
Lines split(const std::vector<std::string>& pieces, size_t maxLine, LineSplitter::Overlong mode) {
  Lines got;
  LineSplitter s(maxLine, mode);
  const LineSplitter::OnLine take = [&](std::string_view l) { got.emplace_back(l); };
  bool stopped = false;
  for (const std::string& p : pieces) {
    if (!s.feed(p, take) && !stopped) {
      got.push_back("|stop");
      stopped = true;
    }
  }
  s.finish(take);
  return got;
}

TEST(LineSplitter, LinesDependOnlyOnTheBytes) {
  using enum LineSplitter::Overlong;
  struct Case {
    std::string bytes;
    size_t maxLine;
    LineSplitter::Overlong mode;
    Lines want;
  };
  const Case cases[] = {
      {"a\nb\r\nc", 64, Pieces, {"a", "b", "c"}},
      {"\n\r\n", 64, Pieces, {"", ""}},
      {"last\r", 64, Pieces, {"last"}},
      {"a\rb\n", 64, Pieces, {"a\rb"}},
      // Cut as soon as maxLine bytes are pending without a line feed, wherever the reads split.
      {"abcdefg\nhi\n", 3, Pieces, {"abc", "def", "g", "hi"}},
      {"abc\nd", 3, Pieces, {"abc", "", "d"}},
      {"ab\nabcd\nz\n", 3, Pieces, {"ab", "abc", "d", "z"}},
      // A line that does not fit with its line feed ends the splitting, nothing after it comes.
      {"ab\nabc\nz\n", 3, Stop, {"ab", "|stop"}},
      {"a\r\nxy", 3, Stop, {"a", "xy"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split({c.bytes}, c.maxLine, c.mode), c.want) << c.bytes;
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      EXPECT_EQ(split({c.bytes.substr(0, cut), c.bytes.substr(cut)}, c.maxLine, c.mode), c.want)
          << c.bytes << " cut at " << cut;
    }
    std::vector<std::string> bytewise;
    for (char ch : c.bytes) bytewise.emplace_back(1, ch);
    EXPECT_EQ(split(bytewise, c.maxLine, c.mode), c.want) << c.bytes << " byte by byte";
  }
}

TEST(LineSplitter, LongLinesInManySmallReads) {
  // A line built up over many reads is found once its line feed comes, and only then.
  std::string line(100000, 'x');
  std::vector<std::string> pieces;
  for (size_t i = 0; i < line.size(); i += 1000) pieces.push_back(line.substr(i, 1000));
  pieces.push_back("\nnext\n");
  EXPECT_EQ(split(pieces, 1 << 20, LineSplitter::Overlong::Stop), (Lines{line, "next"}));
  EXPECT_EQ(split(pieces, 65536, LineSplitter::Overlong::Pieces),
            (Lines{line.substr(0, 65536), line.substr(65536), "next"}));
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) r = p[0], w = p[1];
  }
  ~Pipe() {
    closeWrite();
    if (r >= 0) ::close(r);
  }
  void write(std::string_view s) { ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void closeWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

TEST(PipePump, ReadsTogetherUntilEveryPipeEndsOrTheDeadline) {
  Pipe a, b;
  std::string gotA, gotB;
  int endsA = 0, endsB = 0;
  PipePump pump;
  pump.add(a.r, [&](std::string_view p) { gotA.append(p); return true; }, [&] { ++endsA; });
  pump.add(b.r, [&](std::string_view p) { gotB.append(p); return true; }, [&] { ++endsB; });
  pump.add(-1, [](std::string_view) { return true; });  // skipped
  a.write("x");
  b.write("yz");
  b.closeWrite();

  auto t0 = Clock::now();
  EXPECT_FALSE(pump.run(t0 + 200ms));  // a is still open
  EXPECT_GE(Clock::now() - t0, 200ms);
  EXPECT_EQ(gotA, "x");
  EXPECT_EQ(gotB, "yz");
  EXPECT_EQ(endsA, 0);
  EXPECT_EQ(endsB, 1);

  // Run again: the pipes keep their state.
  a.write("w");
  a.closeWrite();
  EXPECT_TRUE(pump.run(Clock::now() + 10s));
  EXPECT_EQ(gotA, "xw");
  EXPECT_EQ(endsA, 1);
  EXPECT_EQ(endsB, 1);
}

TEST(PipePump, ADroppedPipeEndsItsReadingWithoutAnEnd) {
  Pipe a;
  int pieces = 0, ends = 0;
  PipePump pump;
  pump.add(a.r, [&](std::string_view) { return ++pieces < 1; }, [&] { ++ends; });
  a.write("first");  // the writer stays open: only the drop can end the run
  EXPECT_TRUE(pump.run(Clock::now() + 10s));
  EXPECT_EQ(pieces, 1);
  EXPECT_EQ(ends, 0);
}

TEST(PollWaitMs, CountsUpAndCaps) {
  EXPECT_EQ(pollWaitMs(Clock::now() - 1s), 0);
  int soon = pollWaitMs(Clock::now() + 500ms);
  EXPECT_GT(soon, 400);
  EXPECT_LE(soon, 500);
  EXPECT_EQ(pollWaitMs(Clock::now() + std::chrono::hours(24)), 1000000);
}

}  // namespace
}  // namespace zm
