// The video probe: duration, width and height of a video, read with ffprobe.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "core/media_input.h"

namespace zm {

struct VideoProbe {
  int64_t durMs = 0;
  int w = 0;
  int h = 0;
};

// Errors: "ffprobe ausente", ffprobe's run error unchanged, "probe ilegível". A file without
// a video stream gives 0x0; an unreadable duration gives 0 ms; neither is an error. The file is
// opened only as a container of `role` (core/media_input.h); anything else is a run error.
Result<VideoProbe> sondarVideo(const std::string& path, MediaRole role);
// The same with a given ffprobe ("" means none was found).
Result<VideoProbe> sondarVideoWith(const std::string& ffprobe, const std::string& path, MediaRole role);

// Decodes ffprobe's JSON output (the probe record); the error "probe ilegível" when unreadable.
Result<VideoProbe> parseProbeOutput(const std::string& out);

}  // namespace zm
