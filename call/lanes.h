// Lanes of a call project: every camera and screen track becomes one video file with its place
// on the call timeline, with the same participant's matching audio muxed in by a stream copy.
// Also the argument lists of the mux and of a start delay, and the adoption of the client's own
// screen recording without a drawn cursor. The ffmpeg and ffprobe runs themselves are passed in.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "call/manifest.h"
#include "call/sync.h"

namespace zm {

// The kind of the audio that goes with a video kind: "camera" → "mic", "screen" →
// "screenAudio"; "" for any other kind.
std::string_view audioDe(std::string_view kind);
bool ehVideo(std::string_view kind);

struct TrilhaMontada {
  FaixaImportada video;
  std::optional<FaixaImportada> audio;  // the paired audio track, when it has a file
  std::string arquivo;                  // the lane's media file
  bool comAudio = false;                // the paired audio is muxed into arquivo
  double offsetMs = 0;                  // where arquivo starts on the call timeline
  double offsetVideoMs = 0;             // where the video's own picture starts
};

struct LaneAssembly {
  std::vector<TrilhaMontada> lanes;      // in track order
  std::map<std::string, double> finais;   // track id → position on the call timeline (ms)
  std::vector<std::string> warnings;
};

// Muxes the first audio stream of `audio` into the first video stream of `video`, the audio
// starting deltaMs after the video (negative: before), into `outStem` + the extension of a
// container that holds their codecs (streamCopyExtension); returns the file written. Null when
// there is no ffmpeg.
using Muxer = std::function<Result<std::string>(const std::string& video, const std::string& audio, double deltaMs,
                                                const std::string& outStem)>;

// The containers a lane is written in.
inline constexpr std::string_view kMp4 = ".mp4";
inline constexpr std::string_view kWebm = ".webm";

// The extension of the container that a stream copy of these codecs (ffprobe's names; "" for
// none or unknown) is written in: MP4 wherever it holds them, else WebM where that does (a
// browser's VP8 camera with its Opus voice), else MP4, which then refuses them as before.
std::string_view streamCopyExtension(std::string_view videoCodec, std::string_view audioCodec);

// Builds the lanes of the import tracks that have a file. A paired lane is re-placed so that
// picture and sound keep the audio's refinement, then muxed into "<pasta>/<videoid>-av" with
// the extension of its container; without ffmpeg, or when the mux fails, the lane keeps its
// silent video (with a warning).
LaneAssembly montarTrilhas(const std::vector<FaixaImportada>& imported,
                       const std::map<std::string, OffsetResultado>& results, double inicioGravacaoMs,
                       const std::string& folder, const Muxer& mux);

// ffmpeg arguments (after the program) of the mux: the later input is delayed by |d| ms. The
// output's index goes to its front: "+faststart" for MP4, the cues for a ".webm" `out`.
std::vector<std::string> argsMux(const std::string& video, const std::string& audio, double deltaMs,
                                 const std::string& out);
// ffmpeg arguments (after the program) that start `in` delayMs later, streams copied; the index
// placed as in argsMux.
std::vector<std::string> argsDelay(const std::string& in, double delayMs, const std::string& out);


struct NativeScreenResult {
  bool adopted = false;
  std::string warning;  // why not, when there is something to say
};

// Measures a media file's duration in ms; 0 when it cannot.
using DurationMeter = std::function<double(const std::string& path)>;

// Adopts the cursor-less screen recording in place of the screen lane's file when the path
// names a plain file (not a link) that begins like a recording, `measure` can measure it and,
// when the lane's expected length is known, it lasts about as long: within 2 s or 10 %.
// Otherwise the lane stays as it was and the warning says why. The adopted file has no muxed
// audio and starts where the screen's own video starts, moved by the recording's later start
// (under 10 s).
NativeScreenResult usarTelaNativa(TrilhaMontada& tela, const TelaNativaReq& req, const DurationMeter& measure);

}  // namespace zm
