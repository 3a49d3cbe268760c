// The server composition's ffmpeg input list and filter graph: the screen, trimmed to the kept
// clips, masked and scaled onto a background canvas; the camera, trimmed the same way, scaled to
// cover its box, cropped, optionally mirrored, masked and framed; the sound of both trimmed,
// adjusted and mixed. Pure text building: no file is touched, nothing is run.
//
// Only typed numbers from the parameters and server-chosen paths reach the text; numbers are
// written without the locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "render/render_params.h"

namespace zm {

struct RenderFilter {
  std::string filter;               // the -filter_complex text (never ends with ";")
  std::vector<std::string> inputs;  // "-i", path, "-i", path, ... in input order
  std::string videoLabel;           // "[outv]"
  std::string audioLabel;           // "[a0]", "[a1]", "[outa]" or "" (no sound)
};

// The sound of a composition is cut and mixed at this rate; every usual frame rate divides it.
inline constexpr int kRenderSampleRate = 48000;

// One clip as whole frames of the output's rate and whole samples of kRenderSampleRate: the
// picture from source frame `frame` (source time frame / fps), `frames` long; the sound from
// source sample `sample`, `samples` long. `pad` says the clip lies within the recording, so its
// chains are made exactly that long, holding the last frame and adding silence where the
// recording has none; `holdFrames` and `holdSamples` then lengthen them further the same way.
struct ClipCut {
  int64_t frame = 0, frames = 0;
  int64_t sample = 0, samples = 0;
  bool pad = false;
  int64_t holdFrames = 0, holdSamples = 0;
  bool operator==(const ClipCut&) const = default;
};

// The clips cut for `fps` frames a second. Each clip starts at its place in the output (the
// sum of the lengths before it) rounded to the nearest frame and the nearest sample, and takes
// its source from the instant the clip list maps that output instant to, rounded the same way:
// the picture stays within half a frame and the sound within one sample of the clip list at
// every instant, whatever the number of cuts. A clip has at least one frame and one sample.
// With the recording's end known (`sourceEnd` > 0), a clip ends there at the latest and clips
// that start after it are dropped, unless none would be left; without it nothing is padded.
std::vector<ClipCut> cutClips(const std::vector<VideoClip>& clips, int fps, double sourceEnd);

// Writes the trim chain of one cut from `src` (a pad such as "0:v" or "1:a"): "[src]" and the
// filters, without an output label. Source times are the recording's own: pictures are first
// brought to `fps` frames a second from the recording's time 0 (a padded cut holding the last
// frame past the recording's last one), sound is resampled to kRenderSampleRate from time 0
// with silence before its first sample and across gaps. No sound after the cut's end reaches
// the resampler, so a late first sample costs no memory beyond what the cut takes.
void appendClipChain(std::string& sb, std::string_view src, const ClipCut& cut, int fps, bool video);

// Writes the trim chains of `src` (a pad such as "0:v" or "1:a") for each cut into `sb`, and a
// concat chain when there are several, each chain ending in ";". `cuts` must not be empty.
// Returns the resulting stream's label without brackets: tag + "0" for one cut, tag + "cat"
// for several.
std::string concatSegments(std::string& sb, std::string_view src, const std::vector<ClipCut>& cuts, int fps,
                           bool video, std::string_view tag);

// The files and facts a composition is built from.
struct RenderInputs {
  std::string screen, camera;                           // the recordings
  std::string background, screenMask, cameraMask, frame;  // the pictures
  // Whether the camera (with its mask) and its frame were uploaded; VideoRenderParams::hasCamera
  // is not read.
  bool hasCam = false, hasFrame = false;
  int fps = 30;  // the output's frames a second (see renderFrameRate)
  // Where the recordings' clock ends (the latest of screen and camera; 0 when unknown), so a
  // clip that runs into a still ending keeps its picture as long as its sound.
  double sourceEnd = 0;
};

// Builds the composition. Inputs: screen (0), camera (1, when hasCam), background, screen mask,
// camera mask (when hasCam) and frame (when hasCam and hasFrame). An empty clip list keeps the
// whole recording (one clip 0..1e9 s). The recordings are read on their own clock: the
// arguments must keep input timestamps (compositionArgs' -copyts).
RenderFilter buildRenderFilter(const VideoRenderParams& p, const RenderInputs& in);

// A whole file's picture at `fps` frames a second from its time 0, `seconds` long: the last
// frame is held where the file has no more frames (a still ending, whose sound runs on after
// the last frame), and shown however short its duration. "" when `seconds` is not a positive
// length of at least one frame.
std::string heldPicture(double seconds, int fps);

inline constexpr int kUsualFrameRates[] = {24, 25, 30, 50, 60};

// A render's frame rate from the rates of its moving sources (screen, camera; a still picture
// has none): the fastest, rounded to the nearest usual rate (by ratio, so 29.97 gives 30 and 48
// gives 50); 30 when none is known.
int renderFrameRate(const std::vector<double>& movingRates);

}  // namespace zm
