// The render job's worker: runs the single planned ffmpeg pass under the media-tool lock while
// turning ffmpeg's progress into the job's percentage, keeps the smaller file after a shrink
// pass, optionally converts to GIF, stores the output under a free name in the destination
// folder, stores the project document with its tracks and music, and links the output into the
// documents that asked for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "core/jobs.h"
#include "render/render_params.h"
#include "core/upload_store.h"

namespace zm {

// A document whose recordings index receives the output, with the video's length.
struct RenderDoc {
  std::string path;
  double seconds = 0;
};

// What the render request hands to the worker. The worker owns the temporary folder.
struct RenderPlan {
  std::shared_ptr<Job> job;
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

// Runs the job's work to its end and returns what the job ends with; the temporary folder is
// removed before it returns. Reports only through the job and the log. Started with runJob
// (core/jobs.h), which finishes the job with the outcome.
JobOutcome runRenderJob(RenderPlan plan);

// ---- The ffmpeg passes ---------------------------------------------------------------------

// The palette GIF filter: "fps=N" (15 when fps <= 0), or the picture `seconds` long at N frames
// a second with its last frame held (heldPicture) when `seconds` is known (> 0); a lanczos
// scale to the even width when width > 1, then one palette generated from the whole clip and
// applied with Bayer dithering.
std::string gifFilter(int64_t fps, int64_t width, double seconds = 0);

// Converts `in` to an endlessly looping GIF `out` (15-minute deadline), as long as `in`'s
// clock (a still ending keeps its last frame). The error text is the last 400 bytes of
// ffmpeg's combined output.
Result<> makeGif(const std::string& bin, const std::string& in, const std::string& out, int64_t fps,
                 int64_t width);

// The log line of a shrink pass that made the file smaller.
std::string compactionLogLine(int64_t before, int64_t after);

}  // namespace zm
