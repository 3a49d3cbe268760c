// One running assistant CLI that speaks newline-delimited JSON: user messages go to its
// standard input, every JSON object it prints becomes an event in a small queue, and its error
// output is kept for error messages. One reader thread per process drains both outputs and
// reaps the process once they end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_text.h"
#include "base/process.h"

namespace zm {

class AiProc {
 public:
  using Clock = std::chrono::steady_clock;

  // Room in the event queue; the reader waits while it is full.
  static constexpr size_t kQueueRoom = 16;
  // A line that does not fit, with its line feed, in this many bytes ends the reading.
  static constexpr size_t kMaxLine = 16 * 1024 * 1024;

  // Starts `cmd` with its three standard streams piped to us.
  static Result<std::shared_ptr<AiProc>> start(const Command& cmd);
  ~AiProc();  // a process nobody can talk to any more is killed
  AiProc(const AiProc&) = delete;
  AiProc& operator=(const AiProc&) = delete;

  struct SendFailure {
    bool timedOut = false;  // the deadline passed before the CLI took the whole message
    std::string text;       // the write's error otherwise
  };
  // Writes one user message line holding `prompt`, giving up at `deadline`.
  std::expected<void, SendFailure> send(std::string_view prompt, Clock::time_point deadline);

  struct Next {
    enum Kind { Event, Closed, Timeout } kind = Timeout;
    Json event;  // the decoded object, for Event
  };
  // The next event, waiting until `deadline`. Closed once the output has ended and every event
  // before the end has been taken.
  Next next(Clock::time_point deadline);

  // Ends the process: closes its input and kills it (whole process group). Never waits; safe to
  // repeat and from any thread. Events still queued or arriving later are dropped, so the
  // reader always reaches the end of the output and reaps the process.
  void kill();

  // The last n bytes of the error output, once it has been drained to its end (waiting at most
  // `wait` for that), so a message the CLI wrote just before exiting is never missed.
  std::string errorTail(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(2));

  pid_t pid() const { return pid_; }
  // True once the reader has collected the process's exit.
  bool reaped() const;

  struct State;

 private:
  explicit AiProc(std::shared_ptr<State> s, pid_t pid) : s_(std::move(s)), pid_(pid) {}
  std::shared_ptr<State> s_;
  pid_t pid_;
};

// The command line of a Claude Code CLI kept for chat turns with `model`, run in `dir`.
Command claudeCommand(const std::string& exe, const std::string& model, const std::string& dir);

// The user message line the CLI reads for one prompt (with its line feed).
std::string aiUserMessageLine(std::string_view prompt);

}  // namespace zm
