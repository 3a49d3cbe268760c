/*
 * Reads the render parameters from their JSON text and derives the kept clips and their total
 * length. parseRenderParams fills a zero VideoRenderParams through one chain of json::Fields
 * readers and checks the reader's state only once at the end. clipList is computed from the parsed
 * clips and trim values on each call. fixed3 writes numbers for filter graphs independently of the
 * process locale.
 */
#include "render/render_params.h"

#include <algorithm>
#include <charconv>

#include "base/json_text.h"

namespace zm {

std::vector<VideoClip> VideoRenderParams::clipList() const {
  std::vector<VideoClip> out;
  for (const VideoClip& c : clips) {
    // Clips with end <= start are dropped before the trim fallback is considered.
    if (c.start < c.end) out.push_back(c);
  }
  // The trim range is used only when no clip survived.
  if (out.empty() && trimEnd > trimStart) out.push_back({trimStart, trimEnd});
  // stable_sort keeps equal starts in their given order: {0,5} stays ahead of {0,1}.
  std::stable_sort(out.begin(), out.end(),
                   [](const VideoClip& a, const VideoClip& b) { return a.start < b.start; });
  return out;
}

std::optional<VideoRenderParams> parseRenderParams(std::string_view text) {
  std::optional<Json> v = json::parseWhole(text);
  if (!v) return std::nullopt;
  VideoRenderParams p;
  json::Fields f(*v);
  f.boolean("composited", p.composited)
      .boolean("tracksInPlace", p.tracksInPlace)
      .str("format", p.format)
      .i64("gifFps", p.gifFps)
      .i64("gifWidth", p.gifWidth)
      .str("quality", p.quality)
      .i64("canvasW", p.canvasW)
      .i64("canvasH", p.canvasH)
      .i64("screenX", p.screenX)
      .i64("screenY", p.screenY)
      .i64("screenW", p.screenW)
      .i64("screenH", p.screenH)
      .boolean("hasCamera", p.hasCamera)
      .i64("camX", p.camX)
      .i64("camY", p.camY)
      .i64("camW", p.camW)
      .i64("camH", p.camH)
      .boolean("camMirror", p.camMirror)
      .i64("frameMargin", p.frameMargin);
  // Each list element gets its own field reader; the caption keys follow the same pattern.
  f.list("clips", p.clips,
         [](json::Fields& ef, VideoClip& c) { ef.f64("start", c.start).f64("end", c.end); });
  f.f64("trimStart", p.trimStart)
      .f64("trimEnd", p.trimEnd)
      .boolean("screenHasAudio", p.screenHasAudio)
      .boolean("cameraHasAudio", p.cameraHasAudio)
      .f64("audioVolume", p.audioVolume);
  f.list("captions", p.captions, [](json::Fields& ef, CaptionSeg& c) {
    ef.f64("start", c.start).f64("end", c.end).str("text", c.text);
  });
  f.boolean("shrink", p.shrink).i64("shrinkCrf", p.shrinkCrf);
  // The chain continues past a bad field, so this single check covers every read.
  if (!f.ok()) return std::nullopt;
  return p;
}

double clipDuration(const std::vector<VideoClip>& clips) {
  double sum = 0;
  // No clamping or merging: overlapping clips add their full lengths.
  for (const VideoClip& c : clips) sum += c.end - c.start;
  return sum;
}

std::string fixed3(double v) {
  // Room for the largest double written out in full (309 digits), its sign and ".000".
  char buf[330];
  // to_chars with a precision never reads the locale, unlike printf.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
  return std::string(buf, r.ptr);
}

}  // namespace zm
