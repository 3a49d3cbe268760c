// The video probe: duration, width and height of a video, read with ffprobe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace zm {

struct VideoProbe {
  int64_t durMs = 0;
  int w = 0;
  int h = 0;
};

// Errors: "ffprobe ausente", ffprobe's run error unchanged, "probe ilegível". A file without
// a video stream gives 0x0; an unreadable duration gives 0 ms; neither is an error.
Result<VideoProbe> sondarVideo(const std::string& path);
// The same with a given ffprobe ("" means none was found).
Result<VideoProbe> sondarVideoWith(const std::string& ffprobe, const std::string& path);

// The frame rate of a video while it moves, from the packet times of its first video stream in
// the first two minutes: the frames per second over the intervals shorter than a quarter of a
// second, so still stretches (no frames at all in a browser take) do not lower it. 0 when
// there is no ffprobe, no video stream or too few frames to tell.
double movingFrameRate(const std::string& ffprobe, const std::string& path);
// The same from packet times already read (in any order).
double movingFrameRateOf(std::vector<double> times);

// Decodes ffprobe's JSON output (the probe record); the error "probe ilegível" when unreadable.
Result<VideoProbe> parseProbeOutput(const std::string& out);

}  // namespace zm
