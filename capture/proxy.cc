#include "capture/proxy.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/http_json.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "capture/capture_platform.h"
#include "core/layout.h"
#include "core/media_input.h"
#include "core/media_tool.h"
#include "core/probe.h"
#include "core/work_files.h"
#include "core/workspace.h"

namespace zm {
namespace {

constexpr std::chrono::minutes kAttemptDeadline{20};
constexpr size_t kOutputTail = 500;
constexpr double kUnknownRate = 60;

bool endsWithWebm(std::string_view p) {
  constexpr std::string_view ext = ".webm";
  return p.size() >= ext.size() && lowerAscii(p.substr(p.size() - ext.size())) == ext;
}

std::vector<std::string> proxyArgs(const std::string& source, const std::vector<std::string>& encoder,
                                   const std::string& work) {
  // The width is capped at 1920 and rounded down to even: libx264 refuses odd widths in
  // yuv420p, and window captures often have one. Frames keep their own times: a browser take's
  // rate reads as its 1 ms time base, and the mp4 muxer's constant-rate default would fill
  // every millisecond with a copy.
  // -copyts: frames keep the take's own times, so a picture that starts late (a recorder that
  // warmed up) starts as late in the proxy as on the editor's timeline, instead of at 0.
  std::vector<std::string> a = {"-y", "-copyts"};
  appendMediaInput(a, MediaRole::Recording, source);
  a.insert(a.end(), {"-vf", "scale=w=trunc(min(1920\\,iw)/2)*2:h=-2:flags=bicubic", "-fps_mode", "vfr", "-pix_fmt",
                     "yuv420p"});
  a.insert(a.end(), encoder.begin(), encoder.end());
  for (const char* s : {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-f", "mp4"}) a.push_back(s);
  a.push_back(work);
  return a;
}

// libx264 with the take's real frame rate (`rate`, 0 when unknown). Given only the 1 ms time
// base of a browser take, the encoder assumes 1000 frames a second and marks a 1080p proxy with
// level 6.1, which players that check levels refuse. An unknown rate counts as 60.
std::vector<std::string> softwareEncoder(double rate) {
  if (!(rate > 0)) rate = kUnknownRate;
  char fps[32] = "fps=";
  auto [end, ec] = std::to_chars(fps + 4, fps + sizeof fps - 1, rate, std::chars_format::fixed, 3);
  *end = '\0';
  return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-x264-params", fps};
}

void replyReady(http::Response& res, const std::string& proxy) {
  writeJSON(res, json::jmap({{"ok", true}, {"proxy", proxy}, {"ready", true}}));
}

}  // namespace

std::string proxyRelFor(std::string_view source) {
  size_t slash = source.find_last_of('/');
  size_t elem = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = source.find_last_of('.');
  std::string_view stem = source;
  if (dot != std::string_view::npos && dot >= elem) stem = source.substr(0, dot);
  return std::string(stem) + std::string(layout::kProxySuffix);
}

bool proxyReady(const std::string& proxyAbs, int64_t sourceMtimeNs) {
  struct stat st;
  if (::stat(proxyAbs.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size <= 0) return false;
  return mtimeNs(st) >= sourceMtimeNs;
}

Result<> buildProxy(const std::string& ffmpeg, const std::string& source, const std::string& proxy) {
  return buildProxy(ffmpeg, source, proxy, proxyHardwareEncoders());
}

Result<> buildProxy(const std::string& ffmpeg, const std::string& source, const std::string& proxy,
                    const std::vector<std::vector<std::string>>& hardwareEncoders) {
  std::string work = partName(proxy);
  ::unlink(work.c_str());
  struct stat sourceSt;
  const bool sourceKnown = ::stat(source.c_str(), &sourceSt) == 0;
  std::vector<std::vector<std::string>> encoders = hardwareEncoders;
  encoders.push_back(softwareEncoder(movingFrameRate(ffprobeBeside(ffmpeg), source)));
  Error last{"proxy vazio"};
  for (const auto& encoder : encoders) {
    Command cmd{ffmpeg, proxyArgs(source, encoder, work), "", {}};
    RunOutput out = runWithTimeout(cmd, kAttemptDeadline);
    if (out.error) {
      last = Error{out.error->text + ": " + tail(out.output, kOutputTail)};
      ::unlink(work.c_str());
      continue;
    }
    if (entrySize(work) <= 0) {
      last = Error{"proxy vazio"};
      ::unlink(work.c_str());
      continue;
    }
    if (::rename(work.c_str(), proxy.c_str()) != 0) {
      std::string err = osErrorText("rename " + work + " " + proxy, errno);
      ::unlink(work.c_str());
      return fail(err);
    }
    // The proxy takes the time of the source as it was when the build began, so a take that a
    // save rewrites during the build still reads as newer than its proxy and is built again.
    if (sourceKnown) {
      const int64_t ns = mtimeNs(sourceSt);
      const struct timespec times[2] = {{0, UTIME_NOW}, {ns / 1000000000, ns % 1000000000}};
      (void)::utimensat(AT_FDCWD, proxy.c_str(), times, 0);  // unstamped, it is merely newer
    }
    return {};
  }
  return std::unexpected(last);
}

void handleVideoProxy(http::Request& req, http::Response& res) {
  WorkspacePath src = safeRel(req.query("path"));
  if (!src.ok) {
    writeFailure(res, "caminho inválido");
    return;
  }
  if (!endsWithWebm(src.rel)) {
    replyReady(res, src.rel);
    return;
  }
  struct stat st;
  if (::stat(src.abs.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    writeFailure(res, "fonte não encontrada");
    return;
  }
  int64_t sourceMtime = mtimeNs(st);
  std::string proxyRel = proxyRelFor(src.rel);
  std::string proxyAbs = proxyRelFor(src.abs);
  if (proxyReady(proxyAbs, sourceMtime)) {
    replyReady(res, proxyRel);
    return;
  }
  if (!req.query("probe").empty()) {
    writeJSON(res, json::jmap({{"ok", true}, {"proxy", ""}, {"ready", false}}));
    return;
  }
  std::string ffmpeg = findFFmpeg();
  if (ffmpeg.empty()) {
    writeFailure(res, "ffmpeg indisponível", {{"ready", false}});
    return;
  }
  // Held until the reply is out, so a request that waited here finds the proxy that the
  // request before it built instead of building it again.
  std::lock_guard<std::mutex> media(ffmpegRunMu());
  if (proxyReady(proxyAbs, sourceMtime)) {
    replyReady(res, proxyRel);
    return;
  }
  if (Result<> r = buildProxy(ffmpeg, src.abs, proxyAbs); !r) {
    writeFailure(res, r.error().text, {{"ready", false}});
    return;
  }
  replyReady(res, proxyRel);
}

void pregenProxiesNow(const std::string& projectDirAbs) {
  std::string ffmpeg = findFFmpeg();
  if (ffmpeg.empty()) return;
  for (std::string_view track : {layout::kScreenTrack, layout::kCameraTrack}) {
    const std::string name(track);
    std::string source = projectDirAbs + "/" + name;
    struct stat st;
    if (::stat(source.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // A proxy older than its source (a save rewrote the take) is rebuilt, as on request.
    std::string proxy = projectDirAbs + "/" + proxyRelFor(name);
    const int64_t sourceMtime = mtimeNs(st);
    if (proxyReady(proxy, sourceMtime)) continue;
    // One file per turn of the lock, so a render can slip in between two builds.
    std::lock_guard<std::mutex> media(ffmpegRunMu());
    if (proxyReady(proxy, sourceMtime)) continue;
    if (Result<> r = buildProxy(ffmpeg, source, proxy)) {
      logf("[proxy] pregen %s pronto", name.c_str());
    } else {
      logf("[proxy] pregen %s falhou: %s", name.c_str(), cleanLogText(r.error().text).c_str());
    }
  }
}

}  // namespace zm
