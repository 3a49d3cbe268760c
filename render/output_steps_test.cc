#include "render/output_steps.h"

#include <gtest/gtest.h>

namespace zm {
namespace {

TEST(OutputSteps, RequestedOutput) {
  struct {
    const char* format;
    OutputKind want;
  } cases[] = {
      {"gif", OutputKind::GIF}, {"mp4", OutputKind::MP4},  {"GIF", OutputKind::MP4},
      {"gif ", OutputKind::MP4}, {"webm", OutputKind::MP4}, {"", OutputKind::MP4},
  };
  for (const auto& c : cases) EXPECT_EQ(requestedOutput(c.format), c.want) << c.format;
}

TEST(OutputSteps, EveryFormatHasItsSteps) {
  for (const OutputFormat& f : outputFormats()) {
    SCOPED_TRACE(f.ext);
    const OutputSteps& s = outputSteps(f.kind);
    EXPECT_EQ(s.kind, f.kind);
    // The conversion runs in the phase named by the key and must say why it failed.
    if (s.convert != nullptr) {
      EXPECT_FALSE(f.key.empty());
      EXPECT_NE(s.convertFailed, nullptr);
    }
    // What no request can ask for is never refused for want of ffmpeg.
    if (f.key.empty()) {
      EXPECT_EQ(s.withoutFFmpeg, nullptr);
    }
  }
}

}  // namespace
}  // namespace zm
