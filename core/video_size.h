// The frame sizes that ffmpeg's yuv420p accepts.
#pragma once

#include <cstdint>

namespace zm {

// A pixel size as ffmpeg's yuv420p needs it: 2 below 2, otherwise rounded down to even.
constexpr int64_t even(int64_t v) { return v < 2 ? 2 : v - v % 2; }

}  // namespace zm
