// The render parameters that every render request carries as the form value "params", and the
// clip rule that decides which stretches of the recording an output keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zm {

// A kept stretch of the recording, in seconds of source time.
struct VideoClip {
  double start = 0;
  double end = 0;
};

// A caption to burn in, timed in seconds of source time. The transcription's segments carry
// the same keys (plus "words", which is ignored), so they can be sent unchanged.
struct CaptionSeg {
  double start = 0;
  double end = 0;
  std::string text;
};

struct VideoRenderParams {
  bool composited = false;     // the front end sends the finished picture as "composited"
  bool tracksInPlace = false;  // the screen and camera tracks already lie in the project folder
  std::string format;          // an output format's key (requestedOutput); else an MP4
  int64_t gifFps = 0;          // <= 0: 15
  int64_t gifWidth = 0;        // <= 1: the video's width
  std::string quality;         // preset name, see crfForQuality / shrinkCRF
  int64_t canvasW = 0, canvasH = 0;
  int64_t screenX = 0, screenY = 0, screenW = 0, screenH = 0;
  bool hasCamera = false;
  int64_t camX = 0, camY = 0, camW = 0, camH = 0;
  bool camMirror = false;
  int64_t frameMargin = 0;  // how far the frame picture reaches beyond the camera box
  std::vector<VideoClip> clips;
  double trimStart = 0, trimEnd = 0;  // one stretch, used when no clip is valid
  bool screenHasAudio = false;
  bool cameraHasAudio = false;
  double audioVolume = 0;  // <= 0: no sound
  std::vector<CaptionSeg> captions;
  bool shrink = false;
  int64_t shrinkCrf = 0;  // <= 0: the preset's

  // The kept clips: those with start < end in their given order, or else the single stretch
  // trimStart..trimEnd when trimEnd > trimStart; then stably sorted by start. Never merged or
  // clamped; may be empty.
  std::vector<VideoClip> clipList() const;
};

// Decodes "params": the whole text must be one JSON value; keys match exactly or else without
// regard to case; null or a missing key leaves the zero value; a wrong type anywhere (a fraction
// or exponent for a whole-number field included) makes it unreadable (nullopt). "null" gives
// all-zero parameters.
std::optional<VideoRenderParams> parseRenderParams(std::string_view text);

// The expected output length: the sum of end - start over the clips (0 for none).
double clipDuration(const std::vector<VideoClip>& clips);

// v with exactly three decimals after a decimal point, as printf's "%.3f" writes it in the C
// locale ("1.235", "-0.500", "1000000000.000"), whatever locale the process runs in: the
// number form of every ffmpeg filter graph, where a decimal comma would split an option.
std::string fixed3(double v);

}  // namespace zm
