// WAV fixtures for tests and benchmarks: chunk-level builders and tone bursts with known edges.
// Header-only.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace zm::testing {

inline std::string le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
inline std::string le16(uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }

// One chunk: id, the declared size (the payload's size unless given) and the payload, padded to
// an even length when `pad` is set.
inline std::string wavChunk(const std::string& id, const std::string& payload, int64_t declared = -1,
                            bool pad = true) {
  std::string c = id + le32(static_cast<uint32_t>(declared < 0 ? payload.size() : declared)) + payload;
  if (pad && payload.size() % 2) c.push_back('\0');
  return c;
}

// A "fmt " chunk of the usual 16 bytes (format code 1, PCM).
inline std::string fmtChunk(uint32_t rate, uint16_t channels, uint16_t bits, uint16_t code = 1) {
  return wavChunk("fmt ", le16(code) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
                              le16(static_cast<uint16_t>(channels * bits / 8)) + le16(bits));
}

inline std::string pcm16(const std::vector<int16_t>& samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  for (int16_t s : samples) out += le16(static_cast<uint16_t>(s));
  return out;
}

// "RIFF", a length (not checked by readers), "WAVE", then the chunks as given.
inline std::string riffWave(const std::string& chunks) { return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks; }

// A plain 16-bit mono WAV.
inline std::string monoWav(uint32_t rate, const std::vector<int16_t>& samples) {
  return riffWave(fmtChunk(rate, 1, 16) + wavChunk("data", pcm16(samples)));
}

// A sine burst of `amplitude` (0..1) written into samples [fromMs, toMs) at `rate`.
inline void addToneBurst(std::vector<int16_t>& samples, uint32_t rate, int64_t fromMs, int64_t toMs,
                         double amplitude = 0.5, double hz = 440) {
  int64_t a = fromMs * rate / 1000, b = toMs * rate / 1000;
  for (int64_t i = a; i < b && i < static_cast<int64_t>(samples.size()); i++) {
    samples[static_cast<size_t>(i)] =
        static_cast<int16_t>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate)));
  }
}

}  // namespace zm::testing
