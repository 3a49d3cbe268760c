#include "transcribe/speech_snap.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "base/log.h"
#include "base/text.h"

namespace zm {

namespace {

constexpr int kMaxSilentRun = 25;  // the 26th silent frame in a row ends a word

// Characters that would not show as themselves in a log: controls, separators other than the
// ASCII space, invisible format characters, private use and non-characters.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x061C || c == 0x180E || c == 0x1680 || c == 0x3000 || c == 0xFEFF) return false;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F)) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  return true;
}

// The frame of a time in milliseconds, clamped into the audio.
int64_t frameOf(int64_t ms, int64_t frames) { return std::clamp<int64_t>(ms / 10, 0, frames - 1); }

}  // namespace

std::string quoteForLog(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = utf8CharAt(s, i, cp);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i++;
      continue;
    }
    if (printable(cp)) {
      if (cp == '"' || cp == '\\') out += '\\';
      out.append(s.substr(i, len));
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
          } else if (cp < 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
          }
          out += buf;
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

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
        logf("[whisper] palavra sem fala descartada: %s [%" PRId64 "–%" PRId64 "ms]", quoteForLog(t).c_str(), it.from,
             it.to);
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
