#include "render/camera.h"

#include <gtest/gtest.h>

namespace zm {
namespace {

TEST(ComposeMeta, DecodesTakesAndRefusesBadOnes) {
  auto ok = parseComposeMeta(R"([{"t0":0,"dur":2,"extra":"x"},{"T0":2.5,"DUR":2}])");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].t0, 2.5);
  EXPECT_EQ((*ok)[1].dur, 2);

  const char* bad[] = {
      "",    "[]", "null", "{}", "[1]", R"([{"t0":"1","dur":1}])", R"([{"t0":0,"dur":1}] x)",
      // A take without a positive length would be read by ffmpeg as "no limit".
      R"([{"t0":0}])", R"([{"t0":0,"dur":0}])", R"([{"t0":0,"dur":-1}])", "[null]",
      R"([{"t0":0,"dur":1},{"t0":1,"dur":0}])",
  };
  for (const char* b : bad) EXPECT_FALSE(parseComposeMeta(b)) << b;
}

TEST(ComposeGraph, Timing) {
  // Each take at 30 frames a second from its start, before the cut.
  const std::string r = "fps=30:start_time=0,";
  const std::string v = ",setpts=PTS-STARTPTS,scale=trunc(iw/2)*2:trunc(ih/2)*2";
  // Each take's sound from its start too, silent before its first sample.
  const std::string ar = "aresample=48000:async=1:first_pts=0,";
  const std::string a = ",asetpts=PTS-STARTPTS";
  struct {
    std::vector<ComposeTake> takes;
    bool audio;
    std::string graph;
  } cases[] = {
      // Gap of 0.5 s: held on the last frame, padded with silence.
      {{{0, 2}, {2.5, 2}},
       true,
       "[0:v]" + r + "trim=duration=2.000" + v + ",tpad=stop_mode=clone:stop_duration=0.500[v0];" +
           "[0:a]" + ar + "atrim=duration=2.000" + a + ",apad=pad_dur=0.500[a0];" + "[1:v]" + r + "trim=duration=2.000" + v +
           "[v1];" + "[1:a]" + ar + "atrim=duration=2.000" + a + "[a1];" + "[v0][a0][v1][a1]concat=n=2:v=1:a=1[vo][ao]"},
      // Overlap: the first take is cut where the second begins.
      {{{0, 5}, {4, 3}},
       false,
       "[0:v]" + r + "trim=duration=4.000" + v + "[v0];[1:v]" + r + "trim=duration=3.000" + v +
           "[v1];[v0][v1]concat=n=2:v=1:a=0[vo]"},
      {{{0, 5}, {6, 3}},
       false,
       "[0:v]" + r + "trim=duration=5.000" + v + ",tpad=stop_mode=clone:stop_duration=1.000[v0];[1:v]" + r +
           "trim=duration=3.000" + v + "[v1];[v0][v1]concat=n=2:v=1:a=0[vo]"},
      // A gap of 0.01 s or less is dropped.
      {{{0, 5}, {5.005, 3}},
       false,
       "[0:v]" + r + "trim=duration=5.000" + v + "[v0];[1:v]" + r + "trim=duration=3.000" + v +
           "[v1];[v0][v1]concat=n=2:v=1:a=0[vo]"},
      // Same start: the shortest span, 0.05 s.
      {{{7, 1}, {7, 1}, {9, 0.25}},
       false,
       "[0:v]" + r + "trim=duration=0.050" + v + "[v0];[1:v]" + r + "trim=duration=1.000" + v +
           ",tpad=stop_mode=clone:stop_duration=1.000[v1];[2:v]" + r + "trim=duration=0.250" + v +
           "[v2];[v0][v1][v2]concat=n=3:v=1:a=0[vo]"},
      {{{0, 1.23456}},
       true,
       "[0:v]" + r + "trim=duration=1.235" + v + "[v0];[0:a]" + ar + "atrim=duration=1.235" + a +
           "[a0];[v0][a0]concat=n=1:v=1:a=1[vo][ao]"},
  };
  for (auto& c : cases) EXPECT_EQ(composeFilterGraph(c.takes, c.audio), c.graph);
}

TEST(ComposeGraph, Arguments) {
  const std::string rec[] = {"-format_whitelist", "matroska,webm,mov,mp4", "-protocol_whitelist", "file", "-i"};
  std::vector<std::string> withSound{"-y", rec[0], rec[1], rec[2], rec[3], rec[4], "/t/seg0.webm",
                                     rec[0], rec[1], rec[2], rec[3], rec[4], "/t/seg1.webm", "-filter_complex", "G",
                                     "-map", "[vo]", "-map", "[ao]", "-c:a", "aac", "-b:a", "160k", "-c:v",
                                     "libx264", "-preset", "veryfast", "-crf", "22", "-pix_fmt", "yuv420p",
                                     "-movflags", "+faststart", "/t/reacao.mp4"};
  EXPECT_EQ(composeArgs("/t", 2, "G", true), withSound);
  std::vector<std::string> silent{"-y", rec[0], rec[1], rec[2], rec[3], rec[4], "/t/seg0.webm", "-filter_complex", "G", "-map", "[vo]", "-c:v",
                                  "libx264", "-preset", "veryfast", "-crf", "22", "-pix_fmt", "yuv420p",
                                  "-movflags", "+faststart", "/t/reacao.mp4"};
  EXPECT_EQ(composeArgs("/t", 1, "G", false), silent);

  auto names = reactionCameraNames();
  ASSERT_EQ(names.size(), 97u);
  EXPECT_EQ(names.front(), "camera-2.mp4");
  EXPECT_EQ(names.back(), "camera-98.mp4");
}

}  // namespace
}  // namespace zm
