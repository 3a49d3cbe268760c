// Placing a call's tracks on one timeline: first by each participant's clock data, then, where
// the tracks carry sound, by cross-correlating short loudness envelopes of their first minute
// against one reference track. The tool runs that feed these functions live with the import job;
// everything here is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "call/manifest.h"

namespace zm {

// ---- Clock --------------------------------------------------------------------------------

struct LineFit {
  double slope = 0;
  double meanX = 0;
  double meanY = 0;
  bool ok = false;  // false for fewer than 2 points, unequal lengths, or all x equal
};

// Least-squares line through (x[i], y[i]).
LineFit regressaoLinear(const std::vector<double>& x, const std::vector<double>& y);

// The clock offset at instant t (participant's clock, ms): the fitted line through the samples
// when there are 3 or more and the fit succeeds, else `fallback` (the track's single offset).
double offsetRelogioEm(const std::vector<ClockSample>& samples, double fallback, double t);

// The first-frame time a track is placed by: its "firstFrameEpochMs" when above 0, else its
// first upload segment's start when above 0, else the recording start.
double firstFrameMs(const CallTrack& t, double inicioGravacaoMs);

// A track's first frame on the common clock, in ms after the recording start.
double clockPosition(const CallTrack& t, double inicioGravacaoMs);

// ---- Alignment ----------------------------------------------------------------------------

struct FaixaAudio {
  std::string ID;
  std::string Caminho;
  double InicioGravacaoMs = 0;
  double FirstFrameEpochMs = 0;  // already past firstFrameMs
  double ClockOffsetMs = 0;
  std::vector<ClockSample> ClockSamples;
};

struct OffsetResultado {
  double OffsetMs = 0;    // start on the call timeline, ms after the recording start
  std::string Confianca;  // "clock-only" or "audio"
  double Correlacao = 0;  // the accepting correlation; 0 for "clock-only"
};

// The alignment inputs of the import tracks that have a file, in track order.
std::vector<FaixaAudio> faixasParaAlinhar(const std::vector<FaixaImportada>& imported, double inicioGravacaoMs);

// Clock base offset of every input: first frame + clock offset there − recording start.
std::map<std::string, double> offsetsPorRelogio(const std::vector<FaixaAudio>& in);

// Envelope windows: 10 ms of 8000 Hz mono, 16-bit little-endian.
inline constexpr size_t kWindowSamples = 80;
// An envelope shorter than this (2 s) takes no part in the refinement.
inline constexpr size_t kMinWindows = 200;
// Shifts tried on each side of the clock's guess (±500 ms): an accepted shift lies within them.
inline constexpr int64_t kSearchRadius = 50;
// Shifts looked at on each side of the clock's guess (±1.5 s) to judge whether the best one is
// the only good one.
inline constexpr int64_t kJudgeRadius = 150;
// The weakest correlation that moves a track.
inline constexpr double kMinCorrelation = 0.6;
// A second peak at least this share of the best one, more than kPeakWidth windows (50 ms) away,
// makes the best one a guess: rhythmic sound (claps, a beat) matches every period almost as well.
inline constexpr double kRivalShare = 0.8;
inline constexpr int64_t kPeakWidth = 5;

// The loudness envelope of a stream of raw samples, fed in pieces of any size as the decoder
// writes them: one RMS value per complete window, never holding more than the windows
// themselves. A trailing odd byte and a final incomplete window are dropped.
class EnvelopeRMS {
 public:
  void add(std::string_view bytes);
  const std::vector<double>& windows() const { return windows_; }
  std::vector<double> take() { return std::move(windows_); }

 private:
  std::vector<double> windows_;
  double sum_ = 0;      // Σ v² of the window being filled (exact: at most 80 · 2^30)
  size_t samples_ = 0;  // samples in that window
  int pendingLow_ = -1;  // a low byte waiting for its high byte, or -1
};

// The envelope of a whole buffer at once.
std::vector<double> envelopeRMS(std::string_view raw);

// Pearson's coefficient of two equal-length lists; 0 for empty or unequal lists and when
// either list is constant.
double correlacaoPearson(std::span<const double> x, std::span<const double> y);

struct Shift {
  int64_t shift = 0;  // in 10 ms windows; positive: the track starts after the reference
  double corr = -2;   // -2 when no shift had enough overlap
};

// The best shift within centre ± radius: reference window i pairs with the other's window i − s;
// shifts with fewer than kMinWindows pairs are skipped; the first strictly greatest wins.
Shift melhorDeslocamento(std::span<const double> ref, std::span<const double> other, int64_t centre,
                                int64_t radius);

// The Pearson correlation at every shift from centre − radius to centre + radius, in that
// order (pairs as in melhorDeslocamento); -2 where fewer than kMinWindows pairs result.
std::vector<double> correlacoesPorDeslocamento(std::span<const double> ref, std::span<const double> other,
                                               int64_t centre, int64_t radius);

// The shift that moves a track, if any: the best of centre ± kJudgeRadius (the first strictly
// greatest) when it lies within centre ± kSearchRadius, reaches kMinCorrelation, and is the only
// peak there: every shift that reaches kRivalShare of it belongs to its own peak (a run of such
// shifts around it), or lies within kPeakWidth of it.
std::optional<Shift> deslocamentoAceito(std::span<const double> ref, std::span<const double> other, int64_t centre);

// Every input starts "clock-only" at its clock base offset. The reference is the input with a
// usable envelope and the smallest offset (ties: the smaller id); every other input with a
// usable envelope moves to the reference's offset + 10 × its accepted shift (deslocamentoAceito),
// as "audio".
std::map<std::string, OffsetResultado> refinarPorAudio(const std::vector<FaixaAudio>& in,
                                                        const std::map<std::string, double>& bases,
                                                        const std::map<std::string, std::vector<double>>& envelopes);

// ---- Envelope decode -----------------------------------------------------------------------

// The ffmpeg arguments (after the program) that decode the first 60 s of `file`'s audio to mono
// 16-bit samples at 8000 Hz on standard output.
std::vector<std::string> argsEnvelope(const std::string& file);

}  // namespace zm
