// Finding a ggml speech model on disk, and telling a downloaded model from anything else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zm {

// The downloaded model's file name, kept in the workspace folder ".whisper".
inline constexpr std::string_view kWhisperModelName = "ggml-small.bin";

// Below this size a download is not taken for a speech model (the smallest published ggml
// speech models weigh tens of megabytes).
inline constexpr int64_t kMinModelBytes = 8 << 20;

// The folders searched for models, in order: "<root>/.whisper", then the Homebrew and
// /usr/local shares of whisper-cpp.
std::vector<std::string> whisperModelFolders(const std::string& root);

// The size of the file at `path` (links followed), 0 when its status cannot be read.
int64_t fileSize(const std::string& path);

// The chosen model among the entries named "ggml-*.bin" of `folders`: entries whose name holds
// "for-tests" never count; the largest wins; equal sizes go to the earlier folder, then the
// smaller name in byte order. "" when there is none. Missing folders contribute nothing.
std::string findWhisperModelIn(const std::vector<std::string>& folders);

// Checks a finished download before it is installed: the file must begin with the ggml magic
// (0x67676d6c little-endian, the bytes "lmgg") and be larger than kMinModelBytes, so an HTML
// page or an error document is never taken for the model.
Result<> checkGgmlModel(const std::string& path);

}  // namespace zm
