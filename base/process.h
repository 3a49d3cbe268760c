// Running outside tools: argv lists only (never a shell), stdin from /dev/null unless a pipe is
// asked for, every other descriptor closed in the child, the child in its own process group
// (a kill reaches the whole group), SIGPIPE back to default in the child, ZV_AUTH_TOKEN removed
// from the child's environment. A kill never reaches a process that has been reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zm {

struct Command {
  std::string program;            // a path, or a bare name searched in PATH
  std::vector<std::string> args;  // the arguments after the program name
  std::string dir;                // working folder; empty: the server's
  std::vector<std::string> env;   // extra "NAME=value" entries (override the inherited ones)
};

// How the child's standard streams are connected.
enum class Stdio {
  Null,      // /dev/null
  Pipe,      // a pipe to the parent
  ToStdout,  // stderr only: the same pipe as stdout (combined output, in arrival order)
};

struct StdioPlan {
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::ToStdout;
};

// How a process ended.
struct ExitStatus {
  int code = -1;    // exit code, or -1 when ended by a signal
  int signal = 0;   // the signal, or 0
  bool coreDumped = false;  // ended by a signal that left a core file
  bool ok() const { return code == 0; }
  // nullopt for exit 0; else "exit status N" or "signal: killed" (the signal's name, plus
  // " (core dumped)" when a core was written).
  std::optional<Error> error() const;
};

class Child {
 public:
  ~Child();  // kills and reaps a child still running, closes the pipes
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts the command. The start error (tool missing, bad folder) is returned as text.
  static Result<std::unique_ptr<Child>> start(const Command& cmd, StdioPlan plan = {});

  pid_t pid() const { return pid_; }
  // Pipe ends for the parent, -1 when not piped. The caller may close them (closeStdin).
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  void closeStdin();

  // SIGKILL to the child's whole process group, only while the child is not yet reaped.
  // Safe to call from any thread, any number of times.
  void kill();
  // Waits for the child to end and reaps it (once; later calls return the same status).
  ExitStatus wait();
  // Waits at most d for the child to end; true once it is reaped (wait() then returns at once).
  bool waitFor(std::chrono::milliseconds d);
  bool exited();  // true once reaped (reaps a child that has ended)

 private:
  Child() = default;
  // Reaps the child if it has ended (or, with block, once it ends). Needs mu_.
  bool reapLocked(bool block);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::mutex mu_;
  bool reaped_ = false;
  ExitStatus status_;
};

// Asked now and then while a tool runs on behalf of someone who may stop waiting for it (a
// request whose client can leave): true ends the run.
using StopCheck = std::function<bool()>;

// What a run does with one of the child's output streams. With neither callback set, the
// stream is still read to its end and dropped, so it can never fill its pipe and stall the tool.
struct StreamReader {
  // Each piece as it is read, in order (binary output such as decoded samples).
  std::function<void(std::string_view)> bytes;
  // Or each line without its "\n" (and a "\r" before it), a last line without "\n" included; a
  // line longer than maxLine bytes comes in pieces of that size. Unused when `bytes` is set.
  std::function<void(std::string_view)> lines;
  size_t maxLine = 64 << 10;
};

// Everything about one run of a tool. Callbacks are called on the calling thread, one at a time.
struct RunSpec {
  Command cmd;
  StreamReader out;
  StreamReader err;
  // Where standard error goes: Stdio::Pipe reads it with `err`; Stdio::ToStdout combines it
  // into standard output (one pipe, arrival order; `err` unused); Stdio::Null drops it.
  Stdio errTo = Stdio::Pipe;
  // No value: no deadline. At the deadline the tool's whole group is killed and the run ends
  // with "tempo esgotado (<deadline>)".
  std::optional<std::chrono::milliseconds> deadline;
  // Asked at least every 250 ms; once it answers true the tool's whole group is killed and the
  // run ends with "interrompido".
  StopCheck stop;
  // Handed the child right after it starts (someone else may kill it from another thread, as a
  // job's cancel does), and null once it is reaped.
  std::function<void(const std::shared_ptr<Child>&)> onChild;
};

// Runs the tool to its end on the calling thread: start, read every piped stream together,
// stop at the deadline or the stop check, kill the group, drain what is left for at most 2 s
// (a process that left the group could hold a pipe forever), reap. The error is the start
// error, the exit status (ExitStatus::error), the time-out text or "interrompido"; none for
// exit 0.
std::optional<Error> run(const RunSpec& spec);

// ---- Presets ---------------------------------------------------------------------------------

struct RunOutput {
  std::string output;         // what the tool printed (see each function)
  std::optional<Error> error;  // none for exit status 0
};

// Runs a tool with stdout and stderr combined into one buffer in arrival order, killing it
// (SIGKILL, whole group) at the deadline. A kill at the deadline reports
// "tempo esgotado (<duration>)" with the output collected so far. A start failure reports the
// start error with empty output.
RunOutput runWithTimeout(const Command& cmd, std::chrono::milliseconds deadline);

// Runs a tool to its end with no deadline, stdout and stderr combined.
RunOutput runCombined(const Command& cmd);

// Runs a tool to its end with no deadline and returns its standard output only (stderr is
// drained and dropped).
RunOutput runStdout(const Command& cmd);

// Runs a tool to its end with no deadline and returns its standard error only (stdout is
// drained and dropped), for messages that quote a tool's complaints and not its output.
// With `stop`, it is asked at least every 250 ms while the tool runs; once it answers true the
// tool's whole group is killed (SIGKILL) and the error is "interrompido".
RunOutput runStderr(const Command& cmd, const StopCheck& stop = {});

// Finds a tool: the PATH entries (absolute ones only, an executable non-folder file), then
// /opt/homebrew/bin, /usr/local/bin, /usr/bin (any non-folder entry). "" when not found.
std::string lookBin(std::string_view name);

// A duration as "1h0m0s", "10m0s", "1m30s", "45s", "1.5s", "250ms".
std::string durationText(std::chrono::milliseconds d);

// Reads two descriptors (the output pipes of a child the caller started itself) together until
// both reach EOF, so neither pipe can fill up and stall the child. A -1 descriptor is skipped; a
// null string drops what its descriptor yields.
void readBoth(int fdA, std::string* a, int fdB, std::string* b);

}  // namespace zm
