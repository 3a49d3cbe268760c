// Moving recognised words onto the speech in the audio: each word's edges move inward onto the
// 10 ms frames that carry voice, and words lying on silence are dropped.
#pragma once

#include <string>
#include <vector>

#include "transcribe/whisper_cli.h"

namespace zm {

// Snaps `items` in place against per-frame RMS values (10 ms frames, frame f starting at
// f * 10 ms). A frame is voiced when its RMS is at least max(0.006, 0.08 * peak). A word keeps
// the span from its first voiced frame to the last voiced one reached before 26 silent frames
// in a row, widened by 80 ms before and 90 ms after, but its edges never move outward. A word
// with no voiced frame between its edges is dropped and logged (when its text is not blank).
// No frames, or silent audio: the items stay as they are.
void snapWordsToSpeech(std::vector<WhisperItem>& items, const std::vector<double>& frameRms);

}  // namespace zm
