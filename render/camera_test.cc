/*
 * Tests the reaction-camera helpers from the outside: how the "meta" JSON is decoded and bounded,
 * how takes become frame and sample counts at 30 fps and 48000 Hz, the exact filter graph and
 * ffmpeg argument list those counts produce, and the reaction camera names. Cuts are checked field
 * by field with worked numbers, so a change to rounding or to the gap and span constants shows up
 * as a precise count mismatch. The graph and argument texts are compared whole, so any reordering
 * of filters or options fails the test.
 */
#include "render/camera.h"

#include <gtest/gtest.h>

namespace zm {
namespace {

TEST(ComposeMeta, DecodesTakesAndRefusesBadOnes) {
  // Extra fields are ignored, and the upper-case keys "T0" and "DUR" still fill t0 and dur, as the
  // checks on the second take show.
  auto ok = parseComposeMeta(R"([{"t0":0,"dur":2,"extra":"x"},{"T0":2.5,"DUR":2}])");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].t0, 2.5);
  EXPECT_EQ((*ok)[1].dur, 2);

  // In order: not JSON, an empty list, null (which also counts as empty), an object, a non-object
  // item, a string t0, trailing text, then missing, zero or negative lengths, and a null item.
  const char* bad[] = {
      "",    "[]", "null", "{}", "[1]", R"([{"t0":"1","dur":1}])", R"([{"t0":0,"dur":1}] x)",
      // A take without a positive length would be read by ffmpeg as "no limit".
      R"([{"t0":0}])", R"([{"t0":0,"dur":0}])", R"([{"t0":0,"dur":-1}])", "[null]",
      R"([{"t0":0,"dur":1},{"t0":1,"dur":0}])",
      // A track longer than 12 hours: a huge gap, a huge take, a sum just past the bound.
      R"([{"t0":0,"dur":1},{"t0":1000000,"dur":1}])", R"([{"t0":0,"dur":43200.5}])",
      R"([{"t0":0,"dur":1},{"t0":43199,"dur":1.5}])",
  };
  for (const char* b : bad) EXPECT_FALSE(parseComposeMeta(b)) << b;
  // Exactly 12 hours still composes, as does a first take that outlasts its successors' start.
  EXPECT_TRUE(parseComposeMeta(R"([{"t0":0,"dur":1},{"t0":43199,"dur":1}])"));
  // The length counts a backwards start as the shortest span: 100 + max(10 - 100, 0.05) = 100.05
  // s, so the first take's own 43000 s is not part of the sum.
  EXPECT_TRUE(parseComposeMeta(R"([{"t0":100,"dur":43000},{"t0":10,"dur":100}])"));
}

TEST(ComposeGraph, TakesOnTheTracksFramesAndSamples) {
  struct Cut {
    int64_t frames, holdFrames, samples, holdSamples;
  };
  struct {
    const char* name;
    std::vector<ComposeTake> takes;
    std::vector<Cut> cuts;
  } cases[] = {
      {"a gap of 0.5 s is held", {{0, 2}, {2.5, 2}}, {{60, 15, 96000, 24000}, {60, 0, 96000, 0}}},
      {"an overlap cuts where the next take begins", {{0, 5}, {4, 3}}, {{120, 0, 192000, 0}, {90, 0, 144000, 0}}},
      {"a gap of 1 s is held", {{0, 5}, {6, 3}}, {{150, 30, 240000, 48000}, {90, 0, 144000, 0}}},
      {"a gap of 0.01 s or less is dropped", {{0, 5}, {5.005, 3}}, {{150, 0, 240000, 0}, {90, 0, 144000, 0}}},
      {"the same start gives the shortest span",
       {{7, 1}, {7, 1}, {9, 0.25}},
       // 0.05 s is a frame and a half, and 2.05 s falls just short of a half: one frame moves
       // from the second take's hold to the third take, and the track stays 69 frames long.
       {{2, 0, 2400, 0}, {30, 29, 48000, 48000}, {8, 0, 12000, 0}}},
      {"one take", {{0, 1.23456}}, {{37, 0, 59259, 0}}},
      {"a take shorter than a frame keeps one", {{0, 0.01}}, {{1, 0, 480, 0}}},
  };
  for (const auto& c : cases) {
    std::vector<ClipCut> got = composeCuts(c.takes);
    ASSERT_EQ(got.size(), c.cuts.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_TRUE(got[i].pad) << c.name;
      // composeCuts never sets frame or sample, so each take is expected to be read from its own
      // time 0.
      EXPECT_EQ(got[i].frame, 0) << c.name;
      EXPECT_EQ(got[i].sample, 0) << c.name;
      EXPECT_EQ(got[i].frames, c.cuts[i].frames) << c.name << " take " << i;
      EXPECT_EQ(got[i].holdFrames, c.cuts[i].holdFrames) << c.name << " take " << i;
      EXPECT_EQ(got[i].samples, c.cuts[i].samples) << c.name << " take " << i;
      EXPECT_EQ(got[i].holdSamples, c.cuts[i].holdSamples) << c.name << " take " << i;
    }
  }
}

// Takes a third of a second apart, each a little shorter: every take starts within half a
// frame of its place however many came before, and picture and sound start together.
TEST(ComposeGraph, TakesNeverDrift) {
  std::vector<ComposeTake> takes;
  // Each take is about 0.3203 s long and starts 1/3 s after the previous one, leaving a 0.013 s
  // gap. That is above 0.01 s, so it is held, and each span is exactly 10 frames or 16000 samples.
  for (int i = 0; i < 300; ++i) takes.push_back({100 + i / 3.0, 1 / 3.0 - 0.013});
  std::vector<ClipCut> cuts = composeCuts(takes);
  ASSERT_EQ(cuts.size(), takes.size());
  int64_t frame = 0, sample = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    // The place is taken relative to the first take, so the absolute start of 100 s must not leak
    // into the counts.
    const double place = (takes[i].t0 - takes[0].t0);
    EXPECT_LE(std::abs(static_cast<double>(frame) / 30 - place), 0.5 / 30 + 1e-9) << "take " << i;
    EXPECT_LE(std::abs(static_cast<double>(sample) / 48000 - place), 0.5 / 48000 + 1e-9) << "take " << i;
    frame += cuts[i].frames + cuts[i].holdFrames;
    sample += cuts[i].samples + cuts[i].holdSamples;
  }
}

// The first take shows the hold: a second tpad to 75 = 60 + 15 frames and apad to 120000 = 96000 +
// 24000 samples. The last take has no video hold, and its apad only reaches its own 96000 samples.
TEST(ComposeGraph, GraphText) {
  const std::string scale = ",scale=trunc(iw/2)*2:trunc(ih/2)*2";
  EXPECT_EQ(composeFilterGraph({{0, 2}, {2.5, 2}}, true),
            "[0:v]tpad=stop_mode=clone:stop_duration=0.1,fps=30:start_time=0:eof_action=pass,tpad=stop_mode=clone:stop=60,"
            "trim=start_frame=0:end_frame=60,setpts=PTS-STARTPTS,tpad=stop_mode=clone:stop=75,trim=end_frame=75" + scale + "[v0];"
            "[0:a]atrim=end=2.001,aresample=48000:async=1:first_pts=0,atrim=start_sample=0:end_sample=96000,"
            "asetpts=PTS-STARTPTS,apad=whole_len=120000,asetpts=N/SR/TB[a0];"
            "[1:v]tpad=stop_mode=clone:stop_duration=0.1,fps=30:start_time=0:eof_action=pass,tpad=stop_mode=clone:stop=60,"
            "trim=start_frame=0:end_frame=60,setpts=PTS-STARTPTS" + scale + "[v1];"
            "[1:a]atrim=end=2.001,aresample=48000:async=1:first_pts=0,atrim=start_sample=0:end_sample=96000,asetpts=PTS-STARTPTS,"
            "apad=whole_len=96000,asetpts=N/SR/TB[a1];"
            "[v0][a0][v1][a1]concat=n=2:v=1:a=1[vo][ao]");
  // Without sound there are no audio chains, and concat takes only video (a=0).
  EXPECT_EQ(composeFilterGraph({{0, 1}}, false),
            "[0:v]tpad=stop_mode=clone:stop_duration=0.1,fps=30:start_time=0:eof_action=pass,tpad=stop_mode=clone:stop=30,"
            "trim=start_frame=0:end_frame=30,setpts=PTS-STARTPTS" + scale + "[v0];[v0]concat=n=1:v=1:a=0[vo]");
}

TEST(ComposeGraph, Arguments) {
  // Each recording input must carry the format and protocol whitelist that appendMediaInput adds
  // for MediaRole::Recording, right before its -i.
  const std::string rec[] = {"-format_whitelist", "matroska,webm,mov,mp4", "-protocol_whitelist", "file", "-i"};
  std::vector<std::string> withSound{"-y", "-copyts", rec[0], rec[1], rec[2], rec[3], rec[4], "/t/seg0.webm",
                                     rec[0], rec[1], rec[2], rec[3], rec[4], "/t/seg1.webm", "-filter_complex", "G",
                                     "-map", "[vo]", "-map", "[ao]", "-c:a", "aac", "-b:a", "160k", "-c:v",
                                     "libx264", "-preset", "veryfast", "-crf", "22", "-pix_fmt", "yuv420p",
                                     "-movflags", "+faststart", "/t/reacao.mp4"};
  EXPECT_EQ(composeArgs("/t", 2, "G", true), withSound);
  std::vector<std::string> silent{"-y", "-copyts", rec[0], rec[1], rec[2], rec[3], rec[4], "/t/seg0.webm", "-filter_complex", "G", "-map", "[vo]", "-c:v",
                                  "libx264", "-preset", "veryfast", "-crf", "22", "-pix_fmt", "yuv420p",
                                  "-movflags", "+faststart", "/t/reacao.mp4"};
  EXPECT_EQ(composeArgs("/t", 1, "G", false), silent);

  auto names = reactionCameraNames();
  // Numbers 2 through 98 inclusive give 97 names.
  ASSERT_EQ(names.size(), 97u);
  EXPECT_EQ(names.front(), "camera-2.mp4");
  EXPECT_EQ(names.back(), "camera-98.mp4");
}

}  // namespace
}  // namespace zm
