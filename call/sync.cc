#include "call/sync.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/probe.h"
#include "base/text.h"
#include "core/media_input.h"

namespace zm {

// ---- Clock --------------------------------------------------------------------------------

LineFit regressaoLinear(const std::vector<double>& x, const std::vector<double>& y) {
  LineFit r;
  if (x.size() < 2 || x.size() != y.size()) return r;
  double n = static_cast<double>(x.size());
  double sx = 0, sy = 0;
  for (size_t i = 0; i < x.size(); i++) sx += x[i], sy += y[i];
  r.meanX = sx / n;
  r.meanY = sy / n;
  double num = 0, den = 0;
  for (size_t i = 0; i < x.size(); i++) {
    double dx = x[i] - r.meanX;
    num += dx * (y[i] - r.meanY);
    den += dx * dx;
  }
  if (den == 0) return r;
  r.slope = num / den;
  r.ok = true;
  return r;
}

double offsetRelogioEm(const std::vector<ClockSample>& samples, double fallback, double t) {
  if (samples.size() < 3) return fallback;
  std::vector<double> x, y;
  x.reserve(samples.size());
  y.reserve(samples.size());
  for (const ClockSample& s : samples) x.push_back(s.epochMs), y.push_back(s.offset);
  LineFit r = regressaoLinear(x, y);
  if (!r.ok) return fallback;
  // Samples bunched at nearly one instant give a line steep enough to reach any value.
  double off = r.meanY + r.slope * (t - r.meanX);
  return std::isfinite(off) ? std::clamp(off, -kMaxDurationMs, kMaxDurationMs) : fallback;
}

double firstFrameMs(const CallTrack& t, double inicioGravacaoMs) {
  if (t.firstFrameEpochMs > 0) return t.firstFrameEpochMs;
  // Without its own first-frame time a track would sit some fifty years before the call.
  if (!t.segments.empty() && t.segments.front().startEpochMs > 0) return t.segments.front().startEpochMs;
  return inicioGravacaoMs;
}

namespace {

// The clock base offset of a first frame. With a known recording start it is kept within a day
// of it on either side: no call lasts longer, so a track placed further off has its clock wrong,
// and it must not take the lanes with it.
double clockBase(double ff, const std::vector<ClockSample>& samples, double clockOffsetMs, double inicioGravacaoMs) {
  double pos = ff + offsetRelogioEm(samples, clockOffsetMs, ff) - inicioGravacaoMs;
  if (!std::isfinite(pos)) return 0;
  return inicioGravacaoMs > 0 ? std::clamp(pos, -kMaxDurationMs, kMaxDurationMs) : pos;
}

}  // namespace

double clockPosition(const CallTrack& t, double inicioGravacaoMs) {
  double ff = firstFrameMs(t, inicioGravacaoMs);
  return clockBase(ff, t.clockSamples, t.clockOffsetMs, inicioGravacaoMs);
}

// ---- Alignment ----------------------------------------------------------------------------

std::vector<FaixaAudio> faixasParaAlinhar(const std::vector<FaixaImportada>& imported, double inicioGravacaoMs) {
  std::vector<FaixaAudio> out;
  for (const FaixaImportada& f : imported) {
    if (f.caminho.empty()) continue;
    out.push_back({f.id, f.caminho, inicioGravacaoMs, firstFrameMs(f.track, inicioGravacaoMs),
                   f.track.clockOffsetMs, f.track.clockSamples});
  }
  return out;
}

std::map<std::string, double> offsetsPorRelogio(const std::vector<FaixaAudio>& in) {
  std::map<std::string, double> out;
  for (const FaixaAudio& f : in)
    out[f.ID] = clockBase(f.FirstFrameEpochMs, f.ClockSamples, f.ClockOffsetMs, f.InicioGravacaoMs);
  return out;
}

void EnvelopeRMS::add(std::string_view bytes) {
  size_t i = 0;
  auto push = [&](int lo, int hi) {
    double v = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    sum_ += v * v;
    if (++samples_ == kWindowSamples) {
      windows_.push_back(std::sqrt(sum_ / static_cast<double>(kWindowSamples)));
      sum_ = 0;
      samples_ = 0;
    }
  };
  if (pendingLow_ >= 0 && !bytes.empty()) {
    push(pendingLow_, static_cast<unsigned char>(bytes[0]));
    pendingLow_ = -1;
    i = 1;
  }
  for (; i + 1 < bytes.size(); i += 2)
    push(static_cast<unsigned char>(bytes[i]), static_cast<unsigned char>(bytes[i + 1]));
  if (i < bytes.size()) pendingLow_ = static_cast<unsigned char>(bytes[i]);
}

std::vector<double> envelopeRMS(std::string_view raw) {
  EnvelopeRMS e;
  e.add(raw);
  return e.take();
}

double correlacaoPearson(std::span<const double> x, std::span<const double> y) {
  if (x.empty() || x.size() != y.size()) return 0;
  double n = static_cast<double>(x.size());
  double sx = 0, sy = 0;
  for (size_t i = 0; i < x.size(); i++) sx += x[i], sy += y[i];
  double mx = sx / n, my = sy / n;
  double sxy = 0, sxx = 0, syy = 0;
  for (size_t i = 0; i < x.size(); i++) {
    double dx = x[i] - mx, dy = y[i] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  if (sxx == 0 || syy == 0) return 0;
  return sxy / std::sqrt(sxx * syy);
}

std::vector<double> correlacoesPorDeslocamento(std::span<const double> ref, std::span<const double> other,
                                               int64_t centre, int64_t radius) {
  radius = std::max<int64_t>(radius, 0);
  std::vector<double> out(static_cast<size_t>(2 * radius + 1), -2);
  const int64_t nRef = static_cast<int64_t>(ref.size()), nOther = static_cast<int64_t>(other.size());
  // Only shifts in [-nOther, nRef] pair anything; a centre further off is answered before
  // centre ± radius could leave the integers.
  if (centre < -nOther - radius || centre > nRef + radius) return out;
  for (int64_t k = 0; k <= 2 * radius; k++) {
    int64_t s = centre - radius + k;
    int64_t lo = std::max<int64_t>(s, 0);
    int64_t hi = std::min(nRef, nOther + s);
    if (hi - lo < static_cast<int64_t>(kMinWindows)) continue;
    size_t len = static_cast<size_t>(hi - lo);
    out[static_cast<size_t>(k)] = correlacaoPearson(ref.subspan(static_cast<size_t>(lo), len),
                                                    other.subspan(static_cast<size_t>(lo - s), len));
  }
  return out;
}

namespace {

// The index of the first strictly greatest value.
size_t firstGreatest(const std::vector<double>& r) {
  size_t best = 0;
  for (size_t k = 1; k < r.size(); k++)
    if (r[k] > r[best]) best = k;
  return best;
}

}  // namespace

Shift melhorDeslocamento(std::span<const double> ref, std::span<const double> other, int64_t centre,
                                int64_t radius) {
  const int64_t nRef = static_cast<int64_t>(ref.size()), nOther = static_cast<int64_t>(other.size());
  radius = std::clamp<int64_t>(radius, 0, nRef + nOther);
  std::vector<double> r = correlacoesPorDeslocamento(ref, other, centre, radius);
  size_t k = firstGreatest(r);
  if (r[k] == -2) return {centre, -2};
  return {centre - radius + static_cast<int64_t>(k), r[k]};
}

std::optional<Shift> deslocamentoAceito(std::span<const double> ref, std::span<const double> other, int64_t centre) {
  std::vector<double> r = correlacoesPorDeslocamento(ref, other, centre, kJudgeRadius);
  const int64_t best = static_cast<int64_t>(firstGreatest(r));
  const double top = r[static_cast<size_t>(best)];
  // Beyond the reach of the search the peak may only be looked at: a clock this far off is not
  // corrected by sound.
  if (top < kMinCorrelation || std::abs(best - kJudgeRadius) > kSearchRadius) return std::nullopt;
  const double rival = kRivalShare * top;
  const int64_t n = static_cast<int64_t>(r.size());
  int64_t lo = best, hi = best;
  while (lo > 0 && r[static_cast<size_t>(lo - 1)] >= rival) lo--;
  while (hi + 1 < n && r[static_cast<size_t>(hi + 1)] >= rival) hi++;
  for (int64_t k = 0; k < n; k++) {
    if ((k >= lo && k <= hi) || std::abs(k - best) <= kPeakWidth) continue;
    if (r[static_cast<size_t>(k)] >= rival) return std::nullopt;
  }
  return Shift{centre - kJudgeRadius + best, top};
}

std::map<std::string, OffsetResultado> refinarPorAudio(const std::vector<FaixaAudio>& in,
                                                        const std::map<std::string, double>& bases,
                                                        const std::map<std::string, std::vector<double>>& envelopes) {
  auto base = [&](const std::string& id) {
    auto it = bases.find(id);
    return it == bases.end() ? 0.0 : it->second;
  };
  auto envelope = [&](const std::string& id) -> const std::vector<double>* {
    auto it = envelopes.find(id);
    return it != envelopes.end() && it->second.size() >= kMinWindows ? &it->second : nullptr;
  };
  std::map<std::string, OffsetResultado> out;
  for (const FaixaAudio& f : in) out[f.ID] = {base(f.ID), "clock-only", 0};

  const FaixaAudio* ref = nullptr;
  for (const FaixaAudio& f : in) {
    if (!envelope(f.ID)) continue;
    if (!ref || base(f.ID) < base(ref->ID) || (base(f.ID) == base(ref->ID) && f.ID < ref->ID)) ref = &f;
  }
  if (!ref) return out;
  const std::vector<double>& envRef = *envelope(ref->ID);
  for (const FaixaAudio& f : in) {
    const std::vector<double>* env = envelope(f.ID);
    if (&f == ref || !env) continue;
    // std::llround rounds halves away from zero, as the centre must.
    double windows = (base(f.ID) - base(ref->ID)) / 10.0;
    int64_t centre = std::isnan(windows) ? 0 : std::llround(std::clamp(windows, -1e15, 1e15));
    if (std::optional<Shift> d = deslocamentoAceito(envRef, *env, centre))
      out[f.ID] = {base(ref->ID) + 10.0 * static_cast<double>(d->shift), "audio", d->corr};
  }
  return out;
}

// ---- Envelope decode -----------------------------------------------------------------------

std::vector<std::string> argsEnvelope(const std::string& file) {
  std::vector<std::string> a = {"-v", "error", "-nostdin"};
  appendMediaInput(a, MediaRole::Recording, pathArg(file));
  // The resampler fills the time before a file's first sound with silence, all of it at once
  // and before "-t" can drop any: sound that the file says starts hours in would cost gigabytes.
  // The trim in front of it lets nothing past the first minute of the file's clock reach it.
  a.insert(a.end(), {"-t", "60", "-vn", "-ac", "1", "-ar", "8000", "-af", "atrim=end=60,aresample=async=1:first_pts=0",
                     "-f", "s16le", "-"});
  return a;
}

}  // namespace zm
