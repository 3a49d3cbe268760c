// Reading a child's output pipes: one poll loop over any number of pipes, each piece handed to
// its reader as it is read, until every pipe has ended or a deadline passes; and a line
// splitter that a reader puts on top of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zm {

// The milliseconds left until `end`, for poll(): 0 once it has passed, never more than 1000000
// (a longer wait simply polls again).
int pollWaitMs(std::chrono::steady_clock::time_point end);

class PipePump {
 public:
  using Clock = std::chrono::steady_clock;
  // Each piece as it is read; false stops reading that pipe (it is not closed: it belongs to
  // the caller), and its OnEnd is then never called.
  using OnData = std::function<bool(std::string_view)>;
  // Once, when the pipe has reached its end, a read failed, or nothing can be watched any more.
  using OnEnd = std::function<void()>;

  // Adds a pipe to read; a descriptor of -1 is skipped. A null OnData drops what it yields.
  void add(int fd, OnData data, OnEnd end = {});

  // Reads the pipes together, so no pipe can fill up and stall the child, until every one of
  // them has ended or was dropped (true) or `end` passes (false). After a false the caller may
  // run it again (say, for a bounded drain after a kill); the pipes keep their state.
  bool run(std::optional<Clock::time_point> end = std::nullopt);

 private:
  struct Pipe {
    int fd;
    OnData data;
    OnEnd end;
    bool open;
  };
  void readOnce(Pipe& p);
  static void finish(Pipe& p);

  std::vector<Pipe> pipes_;
  std::vector<char> buf_;
};

// Cuts a byte stream into lines, each handed over without its "\n" (and a "\r" before it).
// A line is overlong when maxLine bytes have come without its "\n": the cut is made as soon as
// that many bytes are pending, before any "\n" after them is looked at, so what comes out
// depends only on the bytes, never on how the reads happened to split them.
class LineSplitter {
 public:
  using OnLine = std::function<void(std::string_view)>;
  enum class Overlong {
    Pieces,  // an overlong line comes in pieces of maxLine bytes (the stream is always drained)
    Stop,    // an overlong line ends the splitting; nothing of it or after it is handed over
  };
  LineSplitter(size_t maxLine, Overlong overlong) : max_(maxLine), overlong_(overlong) {}

  // Adds bytes, handing over every line they complete. False once an overlong line has
  // stopped the splitter (Overlong::Stop only).
  bool feed(std::string_view bytes, const OnLine& line);
  // At the end of the stream: hands over a last line that has no "\n".
  void finish(const OnLine& line);

 private:
  std::string buf_;
  size_t scanned_ = 0;  // bytes at the start of buf_ known to hold no "\n"
  size_t max_;
  Overlong overlong_;
  bool stopped_ = false;
};

}  // namespace zm
