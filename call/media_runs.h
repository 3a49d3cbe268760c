// The call import's ffprobe and ffmpeg runs: track durations, the loudness envelopes of the
// alignment, the audio mux and the start delay. None of them takes the media-tool lock.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "call/manifest.h"
#include "call/sync.h"

namespace zm {

// Each envelope decode.
inline constexpr std::chrono::seconds kEnvelopeDeadline{120};
// Each mux and start delay.
inline constexpr std::chrono::seconds kFFmpegDeadline{600};

// The ffprobe of the duration fill-in: none when no ffmpeg is found.
std::string durationFfprobe();
// The ffprobe of the cursor-less screen check: the tool lookup even without ffmpeg.
std::string caminhoFFprobe();

// Measures every track with a file and no duration, storing the result in the track and in the
// manifest entries of the same participant and kind.
void preencherDuracoes(CallManifest& manifest, std::vector<FaixaImportada>& imported);

// The loudness envelope of the first minute of `file`'s audio, decoded straight from ffmpeg's
// output; nullopt when the decode fails or yields less than one sample.
std::optional<std::vector<double>> envelopeDeArquivo(const std::string& ffmpeg, const std::string& file);

// The usable envelopes (kMinWindows windows or more) of the inputs, decoded one at a time.
std::map<std::string, std::vector<double>> extrairEnvelopes(const std::string& ffmpeg,
                                                            const std::vector<FaixaAudio>& in);

// Clock placement refined by sound where ffmpeg is found: one result per input.
std::map<std::string, OffsetResultado> alinharFaixas(const std::vector<FaixaAudio>& in);

// The mux of argsMux and the delay of argsDelay. The output is written under a temporary name
// in its folder and renamed into place, so a failed run leaves nothing and a file that another
// name links to is replaced, never written through. Errors: the last 300 bytes of the tool's
// trimmed output, or "o ffmpeg não gerou saída" for a run that left no output.
Result<> combinarAudioVideo(const std::string& ffmpeg, const std::string& video, const std::string& audio,
                            double deltaMs, const std::string& out);
Result<> adiarInicio(const std::string& ffmpeg, const std::string& in, double delayMs, const std::string& out);

// The codec name (ffprobe's) of the first stream of `stream` ("v:0", "a:0") in `file`; "" when
// there is none or it cannot be read.
std::string codecOf(const std::string& ffprobe, const std::string& file, const std::string& stream);

// combinarAudioVideo into `outStem` + the extension that the two tracks' codecs call for
// (streamCopyExtension); returns the file written.
Result<std::string> muxLane(const std::string& ffmpeg, const std::string& video, const std::string& audio,
                            double deltaMs, const std::string& outStem);
// adiarInicio into `outStem` + the extension that the file's codecs call for.
Result<std::string> delayLane(const std::string& ffmpeg, const std::string& in, double delayMs,
                              const std::string& outStem);

}  // namespace zm
