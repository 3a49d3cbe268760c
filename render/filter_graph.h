// The server composition's ffmpeg input list and filter graph: the screen, trimmed to the kept
// clips, masked and scaled onto a background canvas; the camera, trimmed the same way, scaled to
// cover its box, cropped, optionally mirrored, masked and framed; the sound of both trimmed,
// adjusted and mixed. Pure text building: no file is touched, nothing is run.
//
// Only typed numbers from the parameters and server-chosen paths reach the text; numbers are
// written without the locale.
#pragma once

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

// Writes the trim chains of `src` (a pad such as "0:v" or "1:a") for each clip into `sb`, and a
// concat chain when there are several, each chain ending in ";". `clips` must not be empty.
// Pictures are first brought to `fps` frames a second from the recording's start, so output
// time is source time minus the clip's start whether or not a frame falls on the cut.
// Returns the resulting stream's label without brackets: tag + "0" for one clip, tag + "cat"
// for several.
std::string concatSegments(std::string& sb, std::string_view src, const std::vector<VideoClip>& clips,
                           bool video, std::string_view tag, int fps = 0);

// Builds the composition. Inputs: screen (0), camera (1, when hasCam), background, screen mask,
// camera mask (when hasCam) and frame (when hasCam and hasFrame). p.hasCamera is not read: the
// caller decides hasCam from what was uploaded. An empty clip list keeps the whole recording
// (one clip 0..1e9 s). The output has `fps` frames a second (see renderFrameRate).
RenderFilter buildRenderFilter(const VideoRenderParams& p, bool hasCam, bool hasFrame,
                               const std::string& screenPath, const std::string& camPath,
                               const std::string& bgPath, const std::string& screenMaskPath,
                               const std::string& camMaskPath, const std::string& camFramePath, int fps);

inline constexpr int kUsualFrameRates[] = {24, 25, 30, 50, 60};

// A render's frame rate from the rates of its moving sources (screen, camera; a still picture
// has none): the fastest, rounded to the nearest usual rate (by ratio, so 29.97 gives 30 and 48
// gives 50); 30 when none is known.
int renderFrameRate(const std::vector<double>& movingRates);

}  // namespace zm
