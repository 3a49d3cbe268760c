// Grouping recognised words into caption segments. A segment carries the keys of a render
// request's caption item ("start", "end", "text", in seconds), plus its words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "transcribe/whisper_cli.h"

namespace zm {

struct CaptionWord {
  std::string w;       // trimmed text
  double start = 0;    // seconds
  double end = 0;
};

struct CaptionSegment {
  double start = 0;  // the first word's start
  double end = 0;    // the last word's end
  std::string text;  // the words joined by single spaces
  std::vector<CaptionWord> words;  // never empty
};

// True when the word ends a sentence: its last character is ".", "!", "?" or "…".
bool sentenceEnd(std::string_view w);

// Groups the items in order. Items whose trimmed text is empty or begins with "[" or "(" (sound
// tags) are left out without closing a segment. A segment is closed before a word when the pause
// since its last word is over 0.6 s, its last word ends a sentence, it already spans 8 s or more,
// or it holds 24 words. Times are milliseconds / 1000 in double precision, so the pause test sees
// exactly what the seconds values hold.
std::vector<CaptionSegment> groupWords(const std::vector<WhisperItem>& items);

// The reply's "segments" value: the list of segment objects, or null when there is none.
Json segmentsJson(const std::vector<CaptionSegment>& segments);

}  // namespace zm
