// What this system says to whisper.cpp's `whisper-cli` and what it reads back: the argument
// vector of one run and the items of the JSON file the run writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zm {

// One recognised word: its edges in milliseconds from the start of the audio, and its text as
// the recogniser wrote it (usually with a leading space).
struct WhisperItem {
  int64_t from = 0;
  int64_t to = 0;
  std::string text;
};

// The items of whisper-cli's JSON output: the list under "transcription", each with
// "offsets" {"from","to"} (whole numbers) and "text"; other keys are ignored and a missing list
// is empty. nullopt when the text is not one JSON value of that shape (a fractional offset, a
// string where a number belongs, trailing bytes after the value).
//
// The recogniser works on bytes and may end one item in the middle of a character and carry on
// in the next ("n\xC3" then "\xA3o" for "não"): adjacent items whose texts together complete such
// a character become one item, from the first's start to the last's end. Bytes that stay
// invalid UTF-8 read as U+FFFD.
std::optional<std::vector<WhisperItem>> parseWhisperOutput(std::string_view text);

// The arguments of one run, after the program: one word per item, JSON output to
// `outBase` + ".json", language detected, no progress, `threads` threads.
std::vector<std::string> whisperArgs(const std::string& model, const std::string& wav, const std::string& outBase,
                                     int threads);

// The recogniser's thread count for `logical` processors: all but two, at least 2.
int whisperThreadCount(int logical);

// The logical processors this process may run on (its CPU affinity), at least 1.
int logicalProcessors();

}  // namespace zm
