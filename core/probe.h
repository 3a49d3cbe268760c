// Reading media with ffprobe: the video probe (duration, width and height) and the duration
// that a file's packets show, for takes whose header has none.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/media_input.h"

namespace zm {

struct VideoProbe {
  int64_t durMs = 0;
  int w = 0;
  int h = 0;
};

// Errors: "ffprobe ausente", ffprobe's run error unchanged, "probe ilegível". A file without
// a video stream gives 0x0; neither is an error. A header without a duration (a browser's
// recording, written as it was recorded) gives the duration of the packets (duracaoPorProbe),
// and 0 ms when that cannot be measured either. The file is opened only as a container of
// `role` (core/media_input.h); anything else is a run error.
Result<VideoProbe> sondarVideo(const std::string& path, MediaRole role);
// The same with a given ffprobe ("" means none was found).
Result<VideoProbe> probeVideoWith(const std::string& ffprobe, const std::string& path, MediaRole role);

// The frame rate of a video while it moves, from the packet times of its first video stream in
// the first two minutes: the frames per second over the intervals shorter than a quarter of a
// second, so still stretches (no frames at all in a browser take) do not lower it. 0 when
// there is no ffprobe, no video stream or too few frames to tell.
double movingFrameRate(const std::string& ffprobe, const std::string& path);
// The same from packet times already read (in any order).
double movingFrameRateOf(std::vector<double> times);

// Decodes ffprobe's JSON output (the probe record); the error "probe ilegível" when unreadable.
Result<VideoProbe> parseProbeOutput(const std::string& out);

// ---- Duration from the packets ------------------------------------------------------------

// Both probe runs of one duration measurement share this deadline.
inline constexpr std::chrono::seconds kProbeDeadline{30};

// A file's duration in ms from its packet times (first video stream, else first audio stream);
// 0 when it cannot be measured or `ffprobe` is "".
double duracaoPorProbe(const std::string& ffprobe, const std::string& file);

// The ffprobe arguments (after the program) that list the packet times of `stream` ("v:0",
// "a:0") of `file`.
std::vector<std::string> packetProbeArgs(std::string_view stream, const std::string& file);

// The duration in ms that a packet listing shows: last rising timestamp − first timestamp + the
// last packet's duration; 0 when no line holds a time.
double listingDurationMs(std::string_view out);

// Where a recording's clock ends, in seconds of its own timestamps: the latest end of a packet
// of any of its streams (a still ending has sound after the last frame); 0 when it cannot be
// measured or `ffprobe` is "".
double recordingEndSeconds(const std::string& ffprobe, const std::string& file);

// The latest end (time + duration) in a packet listing of "pts_time,duration_time" lines; 0
// when no line holds a time.
double listingEndSeconds(std::string_view out);

// A path as a tool argument: a relative path gets "./" in front, so a name such as "-h" or
// "concat:x" is read as the file it names and never as an option or a protocol.
std::string pathArg(const std::string& path);

}  // namespace zm
