#include "core/probe.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing_files.h"

namespace zm {
namespace {

TEST(ParseProbeOutput, ReadsSizeAndDuration) {
  struct Case {
    const char* out;
    bool ok;
    int64_t ms;
    int w, h;
  } cases[] = {
      {R"({"streams":[{"width":1280,"height":720}],"format":{"duration":"12.345600"}})", true, 12345, 1280, 720},
      {R"({"streams":[{"width":2,"height":2}],"format":{"duration":"1.005000"}})", true, 1004, 2, 2},
      {R"({"streams":[],"format":{"duration":" 3.5 "}})", true, 3500, 0, 0},  // audio only
      {R"({"format":{"duration":"N/A"}})", true, 0, 0, 0},
      {R"({"streams":[{"width":10,"height":10}],"format":{}})", true, 0, 10, 10},
      {R"({"programs":[],"streams":[{"WIDTH":4,"height":6,"codec":"x"}]})", true, 0, 4, 6},
      {"not json", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {R"({"streams":[{"width":"1280"}]})", false, 0, 0, 0},
      {R"({"format":{"duration":12.5}})", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Result<VideoProbe> r = parseProbeOutput(c.out);
    ASSERT_EQ(r.has_value(), c.ok) << c.out;
    if (!c.ok) {
      EXPECT_EQ(r.error().text, "probe ilegível");
      continue;
    }
    EXPECT_EQ(r->durMs, c.ms) << c.out;
    EXPECT_EQ(r->w, c.w) << c.out;
    EXPECT_EQ(r->h, c.h) << c.out;
  }
}

TEST(SondarVideo, WithoutFFprobe) {
  Result<VideoProbe> r = sondarVideoWith("", "/any.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "ffprobe ausente");
}

TEST(SondarVideo, ProbesRealFiles) {
  testing::TempDir tmp;
  const std::string& dir = tmp.path();
  std::string video = dir + "/v.mp4", audio = dir + "/a.m4a";
  ASSERT_EQ(system(("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10:duration=1 -pix_fmt yuv420p " + video)
                       .c_str()),
            0);
  ASSERT_EQ(system(("ffmpeg -v error -f lavfi -i sine=duration=2 " + audio).c_str()), 0);

  Result<VideoProbe> v = sondarVideo(video);
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(v->w, 64);
  EXPECT_EQ(v->h, 48);
  EXPECT_NEAR(static_cast<double>(v->durMs), 1000, 50);

  Result<VideoProbe> a = sondarVideo(audio);
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->w, 0);
  EXPECT_EQ(a->h, 0);
  EXPECT_NEAR(static_cast<double>(a->durMs), 2000, 60);

  Result<VideoProbe> missing = sondarVideo(dir + "/none.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "exit status 1");
}

TEST(MovingFrameRate, CountsOnlyTheTimeThePictureMoves) {
  struct Case {
    const char* name;
    std::vector<double> times;
    double want;
  } cases[] = {
      {"steady 30", {0, 1 / 30.0, 2 / 30.0, 3 / 30.0, 4 / 30.0}, 30},
      // 5 s without frames between two moving stretches does not lower the rate.
      {"still stretch", {0, 0.02, 0.04, 5.04, 5.06, 5.08}, 50},
      {"decode order", {0.08, 0, 0.04, 0.12}, 25},
      {"one interval", {0, 0.04}, 0},
      {"nothing", {}, 0},
      {"only stills", {0, 1, 2, 3}, 0},
  };
  for (const Case& c : cases) EXPECT_NEAR(movingFrameRateOf(c.times), c.want, 0.01) << c.name;
  EXPECT_EQ(movingFrameRate("", "/any.webm"), 0);
}

}  // namespace
}  // namespace zm
