#include "transcribe/speech_snap.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <limits>

#include "base/log.h"
#include "base/text.h"

namespace zm {

namespace {

constexpr int kMaxSilentRun = 25;  // the 26th silent frame in a row ends a word

// The frame of a time in milliseconds, clamped into the audio.
int64_t frameOf(int64_t ms, int64_t frames) { return std::clamp<int64_t>(ms / 10, 0, frames - 1); }

}  // namespace

void snapWordsToSpeech(std::vector<WhisperItem>& items, const std::vector<double>& frameRms) {
  if (frameRms.empty()) return;
  double peak = 0;
  for (double r : frameRms) peak = std::max(peak, r);
  if (peak == 0) return;
  const double threshold = std::max(0.006, 0.08 * peak);
  const int64_t frames = static_cast<int64_t>(frameRms.size());
  auto voiced = [&](int64_t f) { return frameRms[static_cast<size_t>(f)] >= threshold; };

  size_t kept = 0;
  for (size_t i = 0; i < items.size(); i++) {
    WhisperItem& it = items[i];
    int64_t sf = frameOf(it.from, frames);
    // "To - 1" cannot go below the smallest value: it then clamps to frame 0 all the same.
    int64_t ef = frameOf(it.to == std::numeric_limits<int64_t>::min() ? it.to : it.to - 1, frames);
    int64_t a = sf;
    while (a <= ef && !voiced(a)) a++;
    if (a > ef) {
      std::string t = trimSpace(it.text);
      if (!t.empty()) {
        logf("[whisper] palavra sem fala descartada: %s [%" PRId64 "–%" PRId64 "ms]",
             quoteForLog(t, LogQuoting::kUnprintable).c_str(), it.from, it.to);
      }
      continue;
    }
    int64_t b = a;
    int silent = 0;
    for (int64_t f = a + 1; f <= ef; f++) {
      if (voiced(f)) {
        b = f;
        silent = 0;
      } else if (++silent > kMaxSilentRun) {
        break;
      }
    }
    it.from = std::max(it.from, a * 10 - 80);
    it.to = std::min(it.to, b * 10 + 90);
    if (kept != i) items[kept] = std::move(it);
    kept++;
  }
  items.resize(kept);
}

}  // namespace zm
