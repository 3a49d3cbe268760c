#include "render/filter_graph.h"

#include <algorithm>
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

int64_t satMul(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

long long ll(int64_t v) { return static_cast<long long>(v); }

}  // namespace

std::vector<ClipCut> cutClips(const std::vector<VideoClip>& clips, int fps, double sourceEnd) {
  // Counts go through doubles first: client bounds may lie beyond any int64 count.
  static constexpr double kMostUnits = 9e15;
  auto units = [](double t, double rate) {
    return static_cast<int64_t>(std::clamp(std::round(t * rate), 0.0, kMostUnits));
  };
  const bool known = sourceEnd > 0 && std::isfinite(sourceEnd);
  auto cut = [&](bool clamp) {
    std::vector<ClipCut> out;
    double at = 0;  // the clip's output time as the clip list gives it
    int64_t frameAt = 0, sampleAt = 0;
    for (const VideoClip& c : clips) {
      // Nothing was recorded before time 0, nor after the recording's end.
      const double start = std::max(c.start, 0.0);
      const double end = clamp ? std::min(c.end, sourceEnd) : c.end;
      if (clamp && start >= end) continue;
      // The clip starts on a whole frame and sample of the output, which may lie a little off
      // its place in the clip list: the source is taken from the instant the list maps that
      // output instant to, so no rounding is carried into later clips.
      const double shift = start - at;
      at += std::max(end - start, 0.0);
      ClipCut k;
      k.frame = units(shift + static_cast<double>(frameAt) / fps, fps);
      k.frames = std::max<int64_t>(units(at, fps) - frameAt, 1);
      k.sample = units(shift + static_cast<double>(sampleAt) / kRenderSampleRate, kRenderSampleRate);
      k.samples = std::max<int64_t>(units(at, kRenderSampleRate) - sampleAt, 1);
      k.pad = clamp;
      frameAt += k.frames;
      sampleAt += k.samples;
      out.push_back(k);
    }
    return out;
  };
  std::vector<ClipCut> within;
  if (known) within = cut(true);
  return within.empty() ? cut(false) : within;
}

namespace {

// A browser writes its last frame with a 1 ms duration; when that frame's time lies in the
// second half of an output frame, the rate change rounds it onto the end of the stream and
// drops it, and a still ending would show the frame before it. A tenth of a second of copies
// behind the last frame gives it its own output frame.
constexpr const char* kLastFrameKept = "tpad=stop_mode=clone:stop_duration=0.1,";

constexpr int64_t kSamplesPerMs = kRenderSampleRate / 1000;

// The most silence that a conversion of the source may make where no cut takes it: before the
// first cut of a conversion, and between cuts that share one (the resampler makes a gap's
// silence all at once, so a gap's length is memory).
constexpr int64_t kSharedConversionGap = 60 * kRenderSampleRate;

// What the cuts take of their source: the picture up to frame `frames`, the sound from sample
// `firstSample` (a whole millisecond; 0 unless the first cut starts more than
// kSharedConversionGap in) up to sample `samples` (exclusive), both on the source clock, and
// whether the recording's end is known, so that its last frame may be held up to there.
struct SourceNeed {
  int64_t frames = 0, samples = 0, firstSample = 0;
  bool hold = false;
};

SourceNeed needOf(const std::vector<ClipCut>& cuts) {
  SourceNeed n;
  int64_t first = std::numeric_limits<int64_t>::max();
  for (const ClipCut& c : cuts) {
    n.frames = std::max(n.frames, satAdd(c.frame, c.frames));
    n.samples = std::max(n.samples, satAdd(c.sample, c.samples));
    first = std::min(first, c.sample);
    n.hold = n.hold || c.pad;
  }
  if (!cuts.empty() && first > kSharedConversionGap) n.firstSample = first / kSamplesPerMs * kSamplesPerMs;
  return n;
}

// `samples` of kRenderSampleRate as seconds with three decimals (a whole millisecond), written
// without the locale.
std::string msSeconds(int64_t samples) {
  const int64_t ms = samples / kSamplesPerMs;
  char buf[48];
  snprintf(buf, sizeof buf, "%lld.%03lld", ll(ms / 1000), ll(ms % 1000));
  return buf;
}

// `samples` of kRenderSampleRate as seconds, rounded up to the next whole millisecond and one
// more, written without the locale.
std::string secondsPast(int64_t samples) {
  const int64_t ms = satAdd(samples / kSamplesPerMs, (samples % kSamplesPerMs != 0) + 1);
  return msSeconds(satMul(ms, kSamplesPerMs));
}

// A recording may have no frame where a clip starts (a still screen, a recorder warming up) or
// after its last frame (a still ending): at a constant rate from time 0, the last frame is held
// through every stretch without frames, and past the last frame up to what the cuts take, so a
// clip that lies wholly in a still ending still has frames to cut. The frames are made as the
// cuts ask for them, and the stream ends with the last cut.
// Sound may start after the picture and have gaps: resampled from need.firstSample, sample n
// is source sample firstSample + n. The resampler fills a gap with silence all at once, so a
// sound whose first sample comes an hour late would hold an hour of silence in memory: nothing
// past what the cuts take reaches it, nor anything long before it.
void appendSourceClock(std::string& sb, int fps, bool video, const SourceNeed& need) {
  if (video) {
    appendf(sb, "%sfps=%d:start_time=0:eof_action=pass", kLastFrameKept, fps);
    if (need.hold) appendf(sb, ",tpad=stop_mode=clone:stop=%lld", ll(need.frames));
  } else if (need.firstSample > 0) {
    const std::string from = msSeconds(need.firstSample);
    appendf(sb, "atrim=start=%s:end=%s,asetpts=PTS-%s/TB,aresample=%d:async=1:first_pts=0", from.c_str(),
            secondsPast(need.samples).c_str(), from.c_str(), kRenderSampleRate);
  } else {
    appendf(sb, "atrim=end=%s,aresample=%d:async=1:first_pts=0", secondsPast(need.samples).c_str(), kRenderSampleRate);
  }
}

// The cut itself, on a stream already on the source clock (the sound from `firstSample` on).
void appendCut(std::string& sb, const ClipCut& c, bool video, int64_t firstSample) {
  if (video) {
    appendf(sb, "trim=start_frame=%lld:end_frame=%lld,setpts=PTS-STARTPTS", ll(c.frame), ll(satAdd(c.frame, c.frames)));
    // The source is held up to the cut's end already; only a hold beyond it is added here.
    const int64_t whole = satAdd(c.frames, c.holdFrames);
    if (c.pad && c.holdFrames > 0)
      appendf(sb, ",tpad=stop_mode=clone:stop=%lld,trim=end_frame=%lld", ll(whole), ll(whole));
  } else {
    const int64_t from = satSub(c.sample, firstSample);
    appendf(sb, "atrim=start_sample=%lld:end_sample=%lld,asetpts=PTS-STARTPTS", ll(from), ll(satAdd(from, c.samples)));
    // A cut wholly before a late first sample gets no sound at all from its conversion, and
    // what apad then makes carries no timestamps, which the concat after it refuses: they are
    // counted from the cut's start.
    if (c.pad) appendf(sb, ",apad=whole_len=%lld,asetpts=N/SR/TB", ll(satAdd(c.samples, c.holdSamples)));
  }
}

// The cuts' indexes in groups that share one conversion of the source: in source order, a cut
// that starts within kSharedConversionGap of the end of what its group takes so far joins it.
// Each group lists its cuts in their own order; a single group holds every cut.
std::vector<std::vector<size_t>> sourceGroups(const std::vector<ClipCut>& cuts) {
  std::vector<size_t> bySource(cuts.size());
  for (size_t i = 0; i < cuts.size(); ++i) bySource[i] = i;
  std::stable_sort(bySource.begin(), bySource.end(),
                   [&](size_t a, size_t b) { return cuts[a].sample < cuts[b].sample; });
  std::vector<std::vector<size_t>> groups;
  int64_t groupEnd = 0;
  for (size_t i : bySource) {
    if (groups.empty() || satSub(cuts[i].sample, groupEnd) > kSharedConversionGap) {
      groups.emplace_back();
      groupEnd = 0;
    }
    groups.back().push_back(i);
    groupEnd = std::max(groupEnd, satAdd(cuts[i].sample, cuts[i].samples));
  }
  for (std::vector<size_t>& g : groups) std::sort(g.begin(), g.end());
  return groups;
}

}  // namespace

void appendClipChain(std::string& sb, std::string_view src, const ClipCut& c, int fps, bool video) {
  sb += "[";
  sb += src;
  sb += "]";
  const SourceNeed need = needOf({c});
  appendSourceClock(sb, fps, video, need);
  sb += ",";
  appendCut(sb, c, video, need.firstSample);
}

std::string concatSegments(std::string& sb, std::string_view src, const std::vector<ClipCut>& cuts, int fps,
                           bool video, std::string_view tag) {
  const std::string t(tag);
  if (cuts.size() == 1) {
    appendClipChain(sb, src, cuts[0], fps, video);
    sb += "[" + t + "0];";
    return t + "0";
  }
  // The source is brought to its clock once and split, one branch a cut: each branch would
  // otherwise convert the whole stream up to its cut again. Cuts far apart in the source each
  // get a conversion of their own, so that a long gap between them (a late first sound) is
  // never filled with silence that no cut takes. One input stream feeds one filter input, so
  // several conversions take their own copy of it from a split.
  const std::vector<std::vector<size_t>> groups = sourceGroups(cuts);
  if (groups.size() > 1) {
    appendf(sb, "[%.*s]%s=%zu", static_cast<int>(src.size()), src.data(), video ? "split" : "asplit", groups.size());
    for (size_t g = 0; g < groups.size(); ++g) appendf(sb, "[%sg%zu]", t.c_str(), g);
    sb += ";";
  }
  for (size_t g = 0; g < groups.size(); ++g) {
    const std::vector<size_t>& group = groups[g];
    std::vector<ClipCut> own;
    for (size_t i : group) own.push_back(cuts[i]);
    const SourceNeed need = needOf(own);
    if (groups.size() > 1) {
      appendf(sb, "[%sg%zu]", t.c_str(), g);
    } else {
      sb += "[";
      sb += src;
      sb += "]";
    }
    appendSourceClock(sb, fps, video, need);
    if (group.size() == 1) {
      sb += ",";
      appendCut(sb, cuts[group[0]], video, need.firstSample);
      appendf(sb, "[%s%zu];", t.c_str(), group[0]);
      continue;
    }
    appendf(sb, ",%s=%zu", video ? "split" : "asplit", group.size());
    for (size_t i : group) appendf(sb, "[%sx%zu]", t.c_str(), i);
    sb += ";";
    for (size_t i : group) {
      appendf(sb, "[%sx%zu]", t.c_str(), i);
      appendCut(sb, cuts[i], video, need.firstSample);
      appendf(sb, "[%s%zu];", t.c_str(), i);
    }
  }
  std::string labels;
  for (size_t i = 0; i < cuts.size(); ++i) labels += "[" + t + std::to_string(i) + "]";
  appendf(sb, "%sconcat=n=%zu:%s[%scat];", labels.c_str(), cuts.size(), video ? "v=1:a=0" : "v=0:a=1",
          t.c_str());
  return t + "cat";
}

RenderFilter buildRenderFilter(const VideoRenderParams& p, const RenderInputs& in) {
  RenderFilter out;
  const bool hasCam = in.hasCam;
  const int fps = in.fps;
  const bool withFrame = hasCam && in.hasFrame;

  appendMediaInput(out.inputs, MediaRole::Recording, in.screen);
  if (hasCam) appendMediaInput(out.inputs, MediaRole::Recording, in.camera);
  appendMediaInput(out.inputs, MediaRole::Picture, in.background);
  appendMediaInput(out.inputs, MediaRole::Picture, in.screenMask);
  if (hasCam) appendMediaInput(out.inputs, MediaRole::Picture, in.cameraMask);
  if (withFrame) appendMediaInput(out.inputs, MediaRole::Picture, in.frame);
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
  const std::vector<ClipCut> cuts = cutClips(clips, fps, in.sourceEnd);

  std::string& g = out.filter;
  // The background is the first overlay's main input, so its rate is the output's.
  appendf(g, "[%d:v]scale=%lld:%lld,setsar=1,fps=%d[bg];", bgIdx, ll(cw), ll(ch), fps);
  std::string screen = concatSegments(g, "0:v", cuts, fps, true, "sv");
  appendf(g, "[%s]scale=%lld:%lld,format=rgba[sc];", screen.c_str(), ll(sw), ll(sh));
  appendf(g, "[%d:v]scale=%lld:%lld,format=gray[sm];", smIdx, ll(sw), ll(sh));
  g += "[sc][sm]alphamerge[scm];";
  appendf(g, "[bg][scm]overlay=%lld:%lld%s", ll(p.screenX), ll(p.screenY), hasCam ? "[v1];" : "[outv]");

  if (hasCam) {
    std::string cam = concatSegments(g, "1:v", cuts, fps, true, "cv");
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
      std::string r = concatSegments(g, "0:a", cuts, fps, false, "sa");
      g += "[" + r + "]volume=" + fixed3(vol) + "[a0]";
      parts.push_back("[a0]");
    }
    if (hasCam && p.cameraHasAudio) {
      g += ";";
      std::string r = concatSegments(g, "1:a", cuts, fps, false, "ca");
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

std::string heldPicture(double seconds, int fps) {
  if (!(seconds > 0) || fps <= 0 || !std::isfinite(seconds)) return "";
  const double frames = std::round(std::min(seconds, 1e9) * fps);
  if (frames < 1) return "";
  std::string f;
  const int64_t n = static_cast<int64_t>(frames);
  appendf(f, "%sfps=%d:start_time=0:eof_action=pass,tpad=stop_mode=clone:stop=%lld,trim=end_frame=%lld",
          kLastFrameKept, fps, ll(n), ll(n));
  return f;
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
