/*
 * Runs one render request from a prepared plan to a stored output. work either moves the composite
 * into place or runs the single ffmpeg pass through runPass, under the lock that every ffmpeg run
 * shares. It may then convert the result through the output format's convert step and store it
 * with storeUpload, then call storeProject and add a recording entry to each listed document. Each
 * failure returns a JobOutcome with an empty file and a message. runRenderJob removes the scratch
 * folder once work has returned, whatever the outcome.
 */
#include "render/render_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "base/files.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "core/file_write.h"
#include "core/layout.h"
#include "core/media_input.h"
#include "core/media_tool.h"
#include "core/output_formats.h"
#include "core/probe.h"
#include "core/recordings_index.h"
#include "core/tool_run.h"
#include "core/workspace.h"
#include "render/filter_graph.h"
#include "render/output_steps.h"
#include "render/project_uploads.h"

namespace zm {

namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

// Deadlines given to the tool runner: 30 minutes for the main pass and 15 for a GIF conversion.
constexpr milliseconds kPassDeadline = minutes(30);
constexpr milliseconds kGifDeadline = minutes(15);

constexpr char kPrepareError[] = "Não consegui preparar o arquivo final: ";
constexpr char kCanceled[] = "cancelado";

// The file field stays empty, so a failed job never names an output.
JobOutcome failed(std::string err) { return {"", std::move(err)}; }

Result<> moveFile(const std::string& from, const std::string& to) {
  // On failure the text carries both paths and the OS error; the callers prefix it with
  // kPrepareError.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(osErrorText("rename " + from + " " + to, errno));
  return {};
}


// The project's own files: a music name equal to one of them (or to the output just stored)
// would overwrite it while the job reports success.
bool reservedName(std::string_view name, std::string_view output) {
  return name == output || name == layout::kScreenTrack || name == layout::kCameraTrack ||
         name == layout::kProjectFile;
}

// Stores the project document and, when the request carried them, its tracks and music.
void storeProject(const RenderPlan& plan, const std::string& outputName) {
  // The document counts only if it parses as one whole JSON value after trimming, yet the
  // untrimmed text is what gets written, so " null " is stored exactly as sent.
  std::string trimmed = trimSpace(plan.projeto);
  if (trimmed.empty() || !json::parseWhole(trimmed)) return;
  // When the tracks already lie in the project folder they are not copied again.
  if (!plan.p.tracksInPlace) {
    const std::pair<const std::string*, std::string_view> tracks[] = {{&plan.screenPath, layout::kScreenTrack},
                                                                       {&plan.camPath, layout::kCameraTrack}};
    for (const auto& [path, target] : tracks) {
      // A missing or empty upload is skipped, and so is one whose remuxed copy came out empty.
      if (path->empty() || regularFileSize(*path) <= 0) continue;
      std::string src = remuxWebmWithCues(*path);
      if (regularFileSize(src) <= 0) continue;
      (void)storeUpload(plan.dirAbs, plan.dirRel, std::string(target), StoreSource::file(src), true);
    }
  }
  // The music is stored under the name the document gives it, and only when that name is not
  // reserved and an upload is held.
  std::string music = projectMusicName(plan.projeto);
  if (!music.empty() && !reservedName(music, outputName) && !plan.musicPath.empty() &&
      regularFileSize(plan.musicPath) > 0) {
    (void)storeUpload(plan.dirAbs, plan.dirRel, music, StoreSource::file(plan.musicPath), true);
  }
  (void)writeFileAtomic(plan.dirAbs + "/" + std::string(layout::kProjectFile), plan.projeto, 0644);
}

// The main pass and what follows it, up to the output in outPath. nullopt: go on saving.
std::optional<JobOutcome> runPass(RenderPlan& plan) {
  Job& job = *plan.job;
  // Only the shrink pass has its own phase; a normal pass keeps whatever phase the job already
  // shows.
  if (plan.shrinking) job.setPhase("compacting");
  ProgressRun run;
  bool started = false;
  {
    // All ffmpeg runs take this mutex one at a time, and the conversion step below takes it too.
    std::lock_guard<std::mutex> lock(ffmpegRunMu());
    // A cancel that came while waiting for the lock would kill the process right after its
    // start; not starting it at all ends the same way.
    if (!job.isCanceled()) {
      started = true;
      run = runFFmpegProgress(
          Command{plan.bin, plan.args, plan.tmpDir, {}}, kPassDeadline, [&job](int pct) { job.setPct(pct); },
          plan.clipDur, &job);
    }
  }
  // !started covers a cancel seen before the start. The second check covers a cancel during the
  // run, even when ffmpeg then exited cleanly.
  if (!started || job.isCanceled()) return failed(kCanceled);
  if (run.error) {
    // Only the last 600 bytes of ffmpeg's output reach the job's error.
    if (!plan.shrinking) return failed("O render falhou: " + tail(run.kept, 600));
    // ffmpeg's output quotes the uploads' metadata: one log line, whatever it holds.
    logf("render: compactação falhou, mantendo o MP4 do cliente: %s",
         cleanLogText(tail(run.kept, 300)).c_str());
    // A failed shrink is not an error: the client's composite becomes the output unchanged.
    if (auto m = moveFile(plan.compPath, plan.outPath); !m) return failed(kPrepareError + m.error().text);
    return std::nullopt;
  }
  // compBytes > 0 also keeps compactionLogLine from dividing by zero. With a 4000-byte composite,
  // a 5000- or 4000-byte result (or a missing one, size -1) is replaced by the composite; a
  // 3000-byte result is kept and logged as 75%.
  if (plan.shrinking && plan.compBytes > 0) {
    int64_t size = regularFileSize(plan.outPath);
    if (size < 0 || size >= plan.compBytes) {
      ::unlink(plan.outPath.c_str());
      if (auto m = moveFile(plan.compPath, plan.outPath); !m) return failed(kPrepareError + m.error().text);
    } else {
      logLine(compactionLogLine(plan.compBytes, size));
    }
  }
  return std::nullopt;
}

JobOutcome work(RenderPlan& plan) {
  Job& job = *plan.job;
  // This path never reads the cancel flag, so the composite is stored even for a canceled job.
  if (plan.skipTranscode) {
    if (auto m = moveFile(plan.compPath, plan.outPath); !m) return failed(kPrepareError + m.error().text);
  } else if (auto end = runPass(plan)) {
    return *end;
  }

  // A format with a convert step reads outPath and writes final<ext> in the scratch folder; that
  // file then becomes the one stored.
  if (const OutputSteps& steps = outputSteps(requestedOutput(plan.p.format)); steps.convert) {
    const OutputFormat& format = outputFormat(steps.kind);
    job.setPhase(std::string(format.key));
    const std::string converted = plan.tmpDir + "/final" + std::string(format.ext);
    Result<> made;
    {
      std::lock_guard<std::mutex> lock(ffmpegRunMu());
      made = steps.convert(plan.bin, plan.outPath, converted, plan.p);
    }
    // The cancel check comes before the result check, so a cancel wins over a failed conversion.
    if (job.isCanceled()) return failed(kCanceled);
    if (!made) return failed(steps.convertFailed + made.error().text);
    plan.outPath = converted;
  }

  job.setPhase("saving");
  job.setPct(100);
  // A missing file gives -1 and an empty one 0; both count as no output.
  if (regularFileSize(plan.outPath) <= 0) return failed("O render não gerou saída.");
  // The file is stored under plan.name, or under a free variant when that name is taken, as in
  // "video-final (1).mp4".
  Result<StoredFile> stored =
      storeUpload(plan.dirAbs, plan.dirRel, plan.name, StoreSource::file(plan.outPath), false);
  if (!stored) return failed("Não consegui salvar o vídeo renderizado.");

  // The project is stored after the video and told the stored name, so a music name equal to the
  // output is refused.
  storeProject(plan, stored->name);
  for (const RenderDoc& d : plan.docs) {
    appendRecordingToDoc(d.path, renderRecordingEntry(stored->rel, d.seconds, std::time(nullptr)));
  }
  return {stored->rel, ""};
}

}  // namespace

// The plan is taken by value, so the scratch folder it owns is released here.
JobOutcome runRenderJob(RenderPlan plan) {
  JobOutcome o = work(plan);
  // The temporary folder goes first, so a job seen ended has left nothing behind.
  plan.scratch.reset();
  return o;
}

// ---- The GIF pass and the shrink log ----------------------------------------------------------

std::string gifFilter(int64_t fps, int64_t width, double seconds) {
  // A rate of 0 or below falls back to 15 frames a second.
  if (fps <= 0) fps = 15;
  char buf[96];
  snprintf(buf, sizeof buf, "fps=%lld", static_cast<long long>(fps));
  std::string f = buf;
  // The rate passed on is capped at 1000. When heldPicture returns empty, the filter stays plain
  // "fps=N".
  if (std::string held = heldPicture(seconds, static_cast<int>(std::min<int64_t>(fps, 1000))); !held.empty())
    f = std::move(held);
  if (width > 1) {
    // An odd width is rounded down to even (641 gives 640), and -2 picks an even height that keeps
    // the aspect ratio.
    snprintf(buf, sizeof buf, ",scale=%lld:-2:flags=lanczos", static_cast<long long>(width - width % 2));
    f += buf;
  }
  // One copy of the stream feeds palettegen; the other is mapped through that palette by
  // paletteuse.
  f += ",split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=dither=bayer:bayer_scale=5:diff_mode="
       "rectangle";
  return f;
}

Result<> makeGif(const std::string& bin, const std::string& in, const std::string& out, int64_t fps,
                 int64_t width) {
  std::vector<std::string> args = {"-y"};
  // The input options come first; the test shows the format and protocol whitelists ahead of -i.
  appendMediaInput(args, MediaRole::Recording, in);
  // The clock's length lets gifFilter hold the last frame to the input's end.
  const RecordingClock clock = recordingClock(ffprobeBeside(bin), in);
  // "-loop 0" makes the GIF loop forever; the output path is the last argument.
  args.insert(args.end(), {"-filter_complex", gifFilter(fps, width, clock.seconds()), "-loop", "0", out});
  Command cmd{bin, std::move(args), "", {}};
  RunOutput r = runWithTimeout(cmd, kGifDeadline);
  if (r.error) return fail(tail(r.output, 400));
  return {};
}

std::string compactionLogLine(int64_t before, int64_t after) {
  char buf[160];
  snprintf(buf, sizeof buf, "render: compactação %lld → %lld bytes (%.0f%%)", static_cast<long long>(before),
           static_cast<long long>(after), static_cast<double>(after) / static_cast<double>(before) * 100);
  return buf;
}

}  // namespace zm
