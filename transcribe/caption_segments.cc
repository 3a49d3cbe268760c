/*
 * Turns recognised word items, timed in milliseconds, into caption segments timed in seconds, then
 * renders them as the reply's JSON list. groupWords walks the items once and adds each kept word
 * to a current segment. The flush lambda closes that segment: it takes the start and end from the
 * segment's words, trims the text, and moves the segment out. segmentsJson only reads the finished
 * list.
 */
#include "transcribe/caption_segments.h"

#include "base/text.h"

namespace zm {

namespace {

constexpr double kMaxPause = 0.6;
constexpr double kMaxSpan = 8.0;
constexpr size_t kMaxWords = 24;

}  // namespace

bool sentenceEnd(std::string_view w) {
  return w.ends_with(".") || w.ends_with("!") || w.ends_with("?") || w.ends_with("\u2026");
}

std::vector<CaptionSegment> groupWords(const std::vector<WhisperItem>& items) {
  std::vector<CaptionSegment> out;
  CaptionSegment cur;
  // Does nothing on an empty segment, so the final flush after empty or all-skipped input adds no
  // segment; cur is reset after the move so the next word starts clean.
  auto flush = [&] {
    if (cur.words.empty()) return;
    cur.start = cur.words.front().start;
    cur.end = cur.words.back().end;
    cur.text = trimSpace(cur.text);
    out.push_back(std::move(cur));
    cur = CaptionSegment{};
  };
  for (const WhisperItem& it : items) {
    std::string t = trimSpace(it.text);
    // Skipped before any closing test, so a sound tag neither closes the current segment nor
    // extends its span.
    if (t.empty() || t[0] == '[' || t[0] == '(') continue;
    double start = static_cast<double>(it.from) / 1000;
    double end = static_cast<double>(it.to) / 1000;
    if (!cur.words.empty()) {
      const CaptionWord& first = cur.words.front();
      const CaptionWord& last = cur.words.back();
      // These tests see the segment before the new word joins it. The span runs from the first
      // start to the last end, so the word that reaches 8 s stays in. Example: a 0–0.5 and b
      // 1.0–8.0, then c at 8.1 gives a span of 8.0, which is 8.0 or more, so the result is "a b",
      // "c".
      if (start - last.end > kMaxPause || sentenceEnd(last.w) || last.end - first.start >= kMaxSpan ||
          cur.words.size() >= kMaxWords) {
        flush();
      }
    }
    if (!cur.text.empty()) cur.text += ' ';
    cur.text += t;
    // t is appended to text before it is moved into the word, so this order must hold.
    cur.words.push_back(CaptionWord{std::move(t), start, end});
  }
  flush();
  return out;
}

Json segmentsJson(const std::vector<CaptionSegment>& segments) {
  // No segments gives JSON null, not an empty array.
  if (segments.empty()) return nullptr;
  Json list = Json::array();
  for (const CaptionSegment& s : segments) {
    Json words = Json::array();
    for (const CaptionWord& w : s.words) words.push_back(json::jmap({{"end", w.end}, {"start", w.start}, {"w", w.w}}));
    list.push_back(json::jmap({{"end", s.end}, {"start", s.start}, {"text", s.text}, {"words", std::move(words)}}));
  }
  return list;
}

}  // namespace zm
