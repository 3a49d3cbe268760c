// Running an outside tool as part of a job: its output lines handed over as they come, a
// deadline, and a cancel that kills it. A preset of the process layer's one runner
// (base/process.h `run`); the job's cancel reaches the process through Job::setCmd.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"
#include "core/jobs.h"

namespace zm {

struct ProgressRun {
  std::string kept;            // the end of the process's standard error (see appendKept)
  std::optional<Error> error;  // none when it exited 0
};

struct ToolRun {
  Command cmd;
  // No value: the tool runs to its end.
  std::optional<std::chrono::milliseconds> deadline;
  // The job whose cancel kills the process (nullptr: none). The process is registered right
  // after it starts, so a job canceled earlier kills it at once, and unregistered once reaped.
  Job* job = nullptr;
  // Called on the calling thread for each line of standard output / standard error, without
  // its "\n" (and a "\r" before it), one call at a time. A line longer than 64 KiB
  // (stdout) or 1 MiB (stderr) comes in pieces of that size.
  std::function<void(std::string_view)> onOut;
  std::function<void(std::string_view)> onErr;
  // Receives standard output as raw pieces, in order, as they are read (binary output such as
  // decoded samples); when set, onOut is not called.
  std::function<void(std::string_view)> onOutBytes;
};

// Runs the tool (stdout and stderr piped separately) to its end on the calling thread, reading
// both pipes together and keeping the end of its standard error. At the deadline, when there is
// one, the process is killed and the error is "tempo esgotado (<deadline>)". A start failure
// returns no text and its error.
ProgressRun runTool(const ToolRun& run);

// runTool for ffmpeg with "-progress pipe:1": progress lines on stdout call cb with
// int(us / 1e6 / total * 100), where total is `expected` seconds, or, when expected <= 0, the
// first "Duration:" that ffmpeg reports on stderr.
ProgressRun runFFmpegProgress(const Command& cmd, std::chrono::milliseconds deadline,
                              const std::function<void(int)>& cb, double expected, Job* job);

// Appends an error-output line and "\n" to kept; beyond 4096 bytes only the last 2048 remain.
void appendKept(std::string& kept, std::string_view line);

// The input length in seconds of a line holding "Duration: H:MM:SS.ss", else nullopt.
std::optional<double> parseDurationLine(std::string_view line);

// The percentage of a progress line "out_time_us=<us>" (surrounding white space allowed) for
// a known total > 0, cut toward zero; nullopt for other lines, "N/A" values and no total.
std::optional<int> progressPercent(std::string_view line, double total);

}  // namespace zm
