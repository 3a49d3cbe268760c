// The render job's worker: runs the single planned ffmpeg pass under the media-tool lock while
// turning ffmpeg's progress into the job's percentage, keeps the smaller file after a shrink
// pass, optionally converts to GIF, stores the output under a free name in the destination
// folder, stores the project document with its tracks and music, and links the output into the
// documents that asked for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "render/render_params.h"
#include "render/uploads.h"
#include "server/jobs.h"

namespace zm {

// A document whose recordings index receives the output, with the video's length.
struct RenderDoc {
  std::string path;
  double seconds = 0;
};

// What the render request hands to the worker. The worker owns the temporary folder.
struct RenderPlan {
  std::shared_ptr<RenderJob> job;
  std::unique_ptr<ScratchDir> scratch;  // the temporary folder; removed when the worker ends
  std::string tmpDir;                   // scratch's path
  bool skipTranscode = false;           // the composite becomes the output without a pass
  bool shrinking = false;               // the pass is the shrink pass over the client's MP4
  std::string compPath;                 // <tmpDir>/composited.webm
  std::string outPath;                  // what the pass writes (final.mp4, or final.webm)
  int64_t compBytes = 0;                // the composite's size when shrinking, else 0
  std::string bin;                      // ffmpeg, "" when there is none
  std::vector<std::string> args;        // the pass's arguments (empty when skipTranscode)
  double clipDur = 0;                   // expected output seconds; 0: ffmpeg's input duration
  VideoRenderParams p;
  std::string dirAbs, dirRel;  // the destination folder
  std::string name;            // the output file name, with its extension
  std::string projeto;         // the project document text as received
  std::string screenPath, camPath;
  std::vector<RenderDoc> docs;
  std::string musicPath;  // the held music upload ("" when none)
};

// Runs the job to its end and finishes it; the temporary folder is removed before the job is
// seen to end. Reports only through the job and the log.
void runRenderJob(RenderPlan plan);

// ---- The ffmpeg runners --------------------------------------------------------------------

struct ProgressRun {
  std::string kept;            // the end of the process's standard error (see appendKept)
  std::optional<Error> error;  // none when it exited 0
};

// Runs cmd (stdout and stderr piped separately), registering the process with `job` right after
// it starts (a job canceled earlier kills it at once). Progress lines on stdout call cb with
// int(us / 1e6 / total * 100), where total is `expected` seconds, or, when expected <= 0, the
// first "Duration:" that ffmpeg reports on stderr. At the deadline the process is killed and
// the error is "tempo esgotado (<deadline>)". A start failure returns no text and its error.
// When the run cannot be watched (the system gives no thread for a reader or the waiter), the
// process is killed and reaped at once; the error names the cause, which also ends the kept
// text so that the job's message shows it.
ProgressRun runRenderProgress(const Command& cmd, std::chrono::milliseconds deadline,
                              const std::function<void(int)>& cb, double expected, RenderJob* job);

// For tests: background task `task` of every later runRenderProgress (0 the error reader, 1 the
// progress reader, 2 the waiter) fails to start as when the system has no thread to spare;
// -1 turns this off.
void failRenderTaskStartForTesting(int task);

// Appends an error-output line and "\n" to kept; beyond 4096 bytes only the last 2048 remain.
void appendKept(std::string& kept, std::string_view line);

// The input length in seconds of a line holding "Duration: H:MM:SS.ss", else nullopt.
std::optional<double> parseDurationLine(std::string_view line);

// The percentage of a progress line "out_time_us=<us>" (surrounding white space allowed) for
// a known total > 0, cut toward zero; nullopt for other lines, "N/A" values and no total.
std::optional<int> progressPercent(std::string_view line, double total);

// The palette GIF filter: "fps=N" (15 when fps <= 0), a lanczos scale to the even width when
// width > 1, then one palette generated from the whole clip and applied with Bayer dithering.
std::string gifFilter(int64_t fps, int64_t width);

// Converts `in` to an endlessly looping GIF `out` (15-minute deadline). The error text is the
// last 400 bytes of ffmpeg's combined output.
Result<> makeGif(const std::string& bin, const std::string& in, const std::string& out, int64_t fps,
                 int64_t width);

// The log line of a shrink pass that made the file smaller.
std::string compactionLogLine(int64_t before, int64_t after);

}  // namespace zm
