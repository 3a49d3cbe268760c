/*
 * Runs the call import's ffprobe and ffmpeg jobs: it fills in missing track durations by probing,
 * decodes loudness envelopes for the sound-based alignment, and muxes or delays lanes. The mux and
 * the delay both go through runToFile, which points ffmpeg at a temporary name and renames the
 * result over the output while holding that output's path lock, so a failed run leaves the earlier
 * output as it was. muxLane and delayLane first ask the ffprobe beside ffmpeg for the stream
 * codecs, which pick the output's extension. alinharFaixas starts from the clock offsets and adds
 * envelopes only when an ffmpeg is found.
 */
#include "call/media_runs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "call/lanes.h"
#include "core/media_input.h"
#include "core/media_tool.h"
#include "core/probe.h"
#include "core/path_locks.h"
#include "core/tool_run.h"
#include "core/work_files.h"

namespace zm {

namespace {

// Errors keep only this many trailing bytes of ffmpeg's trimmed output, where the tool's last
// complaint sits; the header's 300-byte limit depends on this value.
constexpr size_t kErrorTail = 300;

// Runs ffmpeg with `args` (whose last element is the output) writing to a temporary name, then
// renames that over `out`.
Result<> runToFile(const std::string& ffmpeg, std::vector<std::string> args, const std::string& out) {
  const std::string tmp = toolOutputName(out);
  // The argument builders put `out` last; swapping that element makes ffmpeg write the temporary
  // name instead, so `out` is never opened and a hard link to it keeps its old bytes.
  args.back() = tmp;
  RunOutput r = runWithTimeout(Command{ffmpeg, std::move(args), "", {}}, kFFmpegDeadline);
  // A failed run deletes whatever partial temporary file it left, and `out` is never touched.
  if (r.error) {
    ::unlink(tmp.c_str());
    return fail(tail(trimSpace(r.output), kErrorTail));
  }
  struct stat st;
  // A zero exit that leaves an empty or missing file still counts as a failure.
  if (::stat(tmp.c_str(), &st) != 0 || st.st_size <= 0) {
    ::unlink(tmp.c_str());
    return fail("o ffmpeg não gerou saída");
  }
  // The lock on `out` is taken only after the long ffmpeg run, covers the rename, and is released
  // when `track` leaves scope.
  PathLocks::Held track = travaArquivo(out);
  if (::rename(tmp.c_str(), out.c_str()) != 0) {
    // errno is saved here because the unlink below may overwrite it.
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(osErrorText("rename " + tmp + " " + out, e));
  }
  return {};
}

}  // namespace

// Returns "" when findFFmpeg finds nothing, so duracaoPorProbe is handed an empty tool path.
std::string durationFfprobe() {
  std::string ffmpeg = findFFmpeg();
  return ffmpeg.empty() ? "" : ffprobeBeside(ffmpeg);
}

// Unlike durationFfprobe, this passes findFFmpeg's result to ffprobeBeside even when it is empty.
std::string caminhoFFprobe() { return ffprobeBeside(findFFmpeg()); }

void preencherDuracoes(CallManifest& manifest, std::vector<FaixaImportada>& imported) {
  const std::string ffprobe = durationFfprobe();
  for (FaixaImportada& f : imported) {
    // Tracks with no file, or with a duration already set, are not probed.
    if (f.caminho.empty() || f.track.durationMs > 0) continue;
    double ms = duracaoPorProbe(ffprobe, f.caminho);
    // A zero or negative measurement is only logged; the track keeps no duration.
    if (ms <= 0) {
      logf("[call] faixa %s sem duração no manifest e o probe falhou", f.id.c_str());
      continue;
    }
    f.track.durationMs = ms;
    // Every manifest track with the same participant and kind receives the value, so duplicate
    // entries all end up with the same duration.
    for (CallTrack& t : manifest.tracks)
      if (t.participant == f.track.participant && t.kind == f.track.kind) t.durationMs = ms;
    logf("[call] faixa %s: duração medida em %.0f ms", f.id.c_str(), ms);
  }
}

std::optional<std::vector<double>> envelopeDeArquivo(const std::string& ffmpeg, const std::string& file) {
  EnvelopeRMS env;
  size_t bytes = 0;
  ToolRun run;
  run.cmd = Command{ffmpeg, argsEnvelope(file), "", {}};
  run.deadline = kEnvelopeDeadline;
  // Bytes go into the envelope as they arrive, so the decoded audio is never held in full.
  run.onOutBytes = [&](std::string_view data) {
    bytes += data.size();
    env.add(data);
  };
  ProgressRun r = runTool(run);
  // A failed run, or fewer than 2 bytes of output, gives nullopt.
  if (r.error || bytes < 2) return std::nullopt;
  return env.take();
}

std::map<std::string, std::vector<double>> extrairEnvelopes(const std::string& ffmpeg,
                                                            const std::vector<FaixaAudio>& in) {
  std::map<std::string, std::vector<double>> out;
  for (const FaixaAudio& f : in) {
    if (f.Caminho.empty()) continue;
    std::optional<std::vector<double>> env = envelopeDeArquivo(ffmpeg, f.Caminho);
    // Envelopes shorter than kMinWindows are dropped, and a file that fails does not stop the
    // others; inputs that share an ID overwrite each other's entry.
    if (env && env->size() >= kMinWindows) out[f.ID] = std::move(*env);
  }
  return out;
}

std::map<std::string, OffsetResultado> alinharFaixas(const std::vector<FaixaAudio>& in) {
  std::map<std::string, double> bases = offsetsPorRelogio(in);
  std::string ffmpeg = findFFmpeg();
  std::map<std::string, std::vector<double>> envelopes;
  // Without ffmpeg, refinarPorAudio receives the clock bases and an empty envelope map.
  if (!ffmpeg.empty()) envelopes = extrairEnvelopes(ffmpeg, in);
  return refinarPorAudio(in, bases, envelopes);
}

Result<> combinarAudioVideo(const std::string& ffmpeg, const std::string& video, const std::string& audio,
                            double deltaMs, const std::string& out) {
  return runToFile(ffmpeg, argsMux(pathArg(video), pathArg(audio), deltaMs, out), out);
}

Result<> adiarInicio(const std::string& ffmpeg, const std::string& in, double delayMs, const std::string& out) {
  return runToFile(ffmpeg, argsDelay(pathArg(in), delayMs, out), out);
}

std::string codecOf(const std::string& ffprobe, const std::string& file, const std::string& stream) {
  if (ffprobe.empty()) return "";
  std::vector<std::string> args = {"-v", "error"};
  // The recording role's input options go before the stream selection and the file.
  for (std::string& o : mediaInputOptions(MediaRole::Recording)) args.push_back(std::move(o));
  args.insert(args.end(), {"-select_streams", stream, "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                           pathArg(file)});
  std::string out;
  ToolRun run;
  run.cmd = Command{ffprobe, std::move(args), "", {}};
  run.deadline = kProbeDeadline;
  run.onOutBytes = [&](std::string_view data) {
    // Appending stops once 4096 bytes are held; only the first line is used.
    if (out.size() < 4096) out.append(data);
  };
  if (runTool(run).error) return "";
  std::string_view first = trimAscii(out);
  // Keeps the first trimmed line, so "aac\n" gives "aac", and empty output gives "".
  return std::string(first.substr(0, first.find('\n')));
}

Result<std::string> muxLane(const std::string& ffmpeg, const std::string& video, const std::string& audio,
                            double deltaMs, const std::string& outStem) {
  const std::string ffprobe = ffprobeBeside(ffmpeg);
  // The video codec comes from `video` and the audio codec from `audio`; for example VP8 with Opus
  // gives ".webm" and mpeg4 with AAC gives ".mp4".
  std::string out = outStem + std::string(streamCopyExtension(codecOf(ffprobe, video, "v:0"), codecOf(ffprobe, audio, "a:0")));
  // The mux error is passed on unchanged, and no path is returned.
  if (Result<> r = combinarAudioVideo(ffmpeg, video, audio, deltaMs, out); !r) return std::unexpected(r.error());
  return out;
}

Result<std::string> delayLane(const std::string& ffmpeg, const std::string& in, double delayMs,
                              const std::string& outStem) {
  const std::string ffprobe = ffprobeBeside(ffmpeg);
  // Both codecs are read from the same input file.
  std::string out = outStem + std::string(streamCopyExtension(codecOf(ffprobe, in, "v:0"), codecOf(ffprobe, in, "a:0")));
  if (Result<> r = adiarInicio(ffmpeg, in, delayMs, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace zm
