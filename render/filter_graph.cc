#include "render/filter_graph.h"

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "core/video_size.h"
#include "core/media_input.h"

namespace zm {

namespace {

// printf into a growing buffer, for labels and whole numbers only: printf writes fractions in
// the locale's form, so they go through fixed3 instead.
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char small[256];
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
  } else {
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(n) + 1);
    vsnprintf(out.data() + at, static_cast<size_t>(n) + 1, fmt, again);
    out.resize(at + static_cast<size_t>(n));
  }
  va_end(again);
}

// Parameters are client numbers: sums that would overflow int64 saturate instead of wrapping.
int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t satSub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t satTwice(int64_t a) { return satAdd(a, a); }

long long ll(int64_t v) { return static_cast<long long>(v); }

}  // namespace

std::string concatSegments(std::string& sb, std::string_view src, const std::vector<VideoClip>& clips,
                           bool video, std::string_view tag, int fps) {
  const char* trim = video ? "trim" : "atrim";
  const char* reset = video ? "setpts=PTS-STARTPTS" : "asetpts=PTS-STARTPTS";
  const std::string t(tag);
  const std::string s(src);
  // A recording may have no frame where a clip starts (a still screen, a recorder warming up):
  // at a constant rate from the recording's start, each clip's first frame lies within one
  // frame of its start, and the last frame is held through every stretch without frames.
  std::string rate;
  if (video) rate = "fps=" + std::to_string(fps) + ":start_time=0,";
  auto chain = [&](const VideoClip& c, const std::string& label) {
    sb += "[" + s + "]" + rate + trim + "=start=" + fixed3(c.start) + ":end=" + fixed3(c.end) + "," + reset +
          "[" + label + "];";
  };
  if (clips.size() == 1) {
    chain(clips[0], t + "0");
    return t + "0";
  }
  std::string labels;
  for (size_t i = 0; i < clips.size(); ++i) {
    const std::string label = t + std::to_string(i);
    chain(clips[i], label);
    labels += "[" + label + "]";
  }
  appendf(sb, "%sconcat=n=%zu:%s[%scat];", labels.c_str(), clips.size(), video ? "v=1:a=0" : "v=0:a=1",
          t.c_str());
  return t + "cat";
}

RenderFilter buildRenderFilter(const VideoRenderParams& p, bool hasCam, bool hasFrame,
                               const std::string& screenPath, const std::string& camPath,
                               const std::string& bgPath, const std::string& screenMaskPath,
                               const std::string& camMaskPath, const std::string& camFramePath, int fps) {
  RenderFilter out;
  const bool withFrame = hasCam && hasFrame;

  appendMediaInput(out.inputs, MediaRole::Recording, screenPath);
  if (hasCam) appendMediaInput(out.inputs, MediaRole::Recording, camPath);
  appendMediaInput(out.inputs, MediaRole::Picture, bgPath);
  appendMediaInput(out.inputs, MediaRole::Picture, screenMaskPath);
  if (hasCam) appendMediaInput(out.inputs, MediaRole::Picture, camMaskPath);
  if (withFrame) appendMediaInput(out.inputs, MediaRole::Picture, camFramePath);
  const int bgIdx = hasCam ? 2 : 1;
  const int smIdx = hasCam ? 3 : 2;
  const int cmIdx = 4;
  const int frIdx = 5;

  const int64_t cw = even(p.canvasW), ch = even(p.canvasH);
  const int64_t sw = even(p.screenW), sh = even(p.screenH);
  const int64_t bw = even(p.camW), bh = even(p.camH);
  const int64_t fw = even(satAdd(p.camW, satTwice(p.frameMargin)));
  const int64_t fh = even(satAdd(p.camH, satTwice(p.frameMargin)));

  std::vector<VideoClip> clips = p.clipList();
  if (clips.empty()) clips.push_back({0, 1e9});

  std::string& g = out.filter;
  // The background is the first overlay's main input, so its rate is the output's.
  appendf(g, "[%d:v]scale=%lld:%lld,setsar=1,fps=%d[bg];", bgIdx, ll(cw), ll(ch), fps);
  std::string screen = concatSegments(g, "0:v", clips, true, "sv", fps);
  appendf(g, "[%s]scale=%lld:%lld,format=rgba[sc];", screen.c_str(), ll(sw), ll(sh));
  appendf(g, "[%d:v]scale=%lld:%lld,format=gray[sm];", smIdx, ll(sw), ll(sh));
  g += "[sc][sm]alphamerge[scm];";
  appendf(g, "[bg][scm]overlay=%lld:%lld%s", ll(p.screenX), ll(p.screenY), hasCam ? "[v1];" : "[outv]");

  if (hasCam) {
    std::string cam = concatSegments(g, "1:v", clips, true, "cv", fps);
    appendf(g, "[%s]scale=%lld:%lld:force_original_aspect_ratio=increase,crop=%lld:%lld,%sformat=rgba[cc];",
            cam.c_str(), ll(bw), ll(bh), ll(bw), ll(bh), p.camMirror ? "hflip," : "");
    appendf(g, "[%d:v]scale=%lld:%lld,format=gray[cm];", cmIdx, ll(bw), ll(bh));
    g += "[cc][cm]alphamerge[ccm];";
    if (withFrame) {
      appendf(g, "[v1][ccm]overlay=%lld:%lld[v2];", ll(p.camX), ll(p.camY));
      appendf(g, "[%d:v]scale=%lld:%lld[fr];", frIdx, ll(fw), ll(fh));
      appendf(g, "[v2][fr]overlay=%lld:%lld[outv]", ll(satSub(p.camX, p.frameMargin)),
              ll(satSub(p.camY, p.frameMargin)));
    } else {
      appendf(g, "[v1][ccm]overlay=%lld:%lld[outv]", ll(p.camX), ll(p.camY));
    }
  }
  out.videoLabel = "[outv]";

  double vol = 0;
  if (p.audioVolume > 0) vol = p.audioVolume < 4 ? p.audioVolume : 4;
  if (vol > 0) {
    std::vector<std::string> parts;
    if (p.screenHasAudio) {
      g += ";";
      std::string r = concatSegments(g, "0:a", clips, false, "sa");
      g += "[" + r + "]volume=" + fixed3(vol) + "[a0]";
      parts.push_back("[a0]");
    }
    if (hasCam && p.cameraHasAudio) {
      g += ";";
      std::string r = concatSegments(g, "1:a", clips, false, "ca");
      g += "[" + r + "]volume=" + fixed3(vol) + "[a1]";
      parts.push_back("[a1]");
    }
    if (parts.size() == 2) {
      appendf(g, ";%s%samix=inputs=2:normalize=0:dropout_transition=0[outa]", parts[0].c_str(),
              parts[1].c_str());
      out.audioLabel = "[outa]";
    } else if (parts.size() == 1) {
      out.audioLabel = parts[0];
    }
  }
  return out;
}

int renderFrameRate(const std::vector<double>& movingRates) {
  double fastest = 0;
  for (double r : movingRates)
    if (std::isfinite(r) && r > fastest) fastest = r;
  if (fastest <= 0) return 30;
  int best = kUsualFrameRates[0];
  for (int usual : kUsualFrameRates)
    if (std::fabs(std::log(fastest / usual)) < std::fabs(std::log(fastest / best))) best = usual;
  return best;
}

}  // namespace zm
