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

// The deadline of one duration measurement.
inline constexpr std::chrono::seconds kProbeDeadline{30};

// A file's length in ms from its packets, in one ffprobe run over all its streams: the greatest
// end of any stream (its greatest time plus that packet's duration) minus the earliest time of
// any. So a picture that stops while the sound goes on (a still screen at the end of a browser
// take) or starts after it still counts whole. 0 when it cannot be measured or `ffprobe` is "".
double duracaoPorProbe(const std::string& ffprobe, const std::string& file);

// The ffprobe arguments (after the program) that list the type, stream, time and duration of
// every packet of `file`.
std::vector<std::string> packetProbeArgs(const std::string& file);

// What a recording's packets show of its clock, in seconds of its own timestamps.
struct RecordingClock {
  double start = 0;       // the earliest time of any stream
  double end = 0;         // the greatest end of any stream (a still ending has sound after the last frame)
  double movingRate = 0;  // movingFrameRateOf the first video stream's first two minutes; 0 when unknown
  double seconds() const { return end - start; }
};

// The clock that a listing of "type,stream,time,duration" lines shows. A stream's end is its
// greatest time plus that packet's duration (a packet without one keeps the duration its
// stream had before). Lines without a stream and a time (N/A) are skipped; all is 0 when no
// line holds a time.
RecordingClock clockOfListing(std::string_view out);

// The length in ms that such a listing shows: end − start of its clock.
double listingDurationMs(std::string_view out);

// A recording's clock from one ffprobe run over all its streams (packetProbeArgs); all 0 when
// it cannot be measured or `ffprobe` is "".
RecordingClock recordingClock(const std::string& ffprobe, const std::string& file);

// A path as a tool argument: a relative path gets "./" in front, so a name such as "-h" or
// "concat:x" is read as the file it names and never as an option or a protocol.
std::string pathArg(const std::string& path);

}  // namespace zm
