#include "core/probe.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing_files.h"
#include "base/text.h"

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
  Result<VideoProbe> r = probeVideoWith("", "/any.mp4", MediaRole::Recording);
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

  Result<VideoProbe> v = sondarVideo(video, MediaRole::Recording);
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(v->w, 64);
  EXPECT_EQ(v->h, 48);
  EXPECT_NEAR(static_cast<double>(v->durMs), 1000, 50);

  Result<VideoProbe> a = sondarVideo(audio, MediaRole::Recording);
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->w, 0);
  EXPECT_EQ(a->h, 0);
  EXPECT_NEAR(static_cast<double>(a->durMs), 2000, 60);

  Result<VideoProbe> missing = sondarVideo(dir + "/none.mp4", MediaRole::Recording);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "exit status 1");

  // A playlist under a recording's name names a real video, which the probe must not measure.
  testing::writeFile(dir + "/tela.webm", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\n" + video +
                                             "\n#EXT-X-ENDLIST\n");
  Result<VideoProbe> playlist = sondarVideo(dir + "/tela.webm", MediaRole::Recording);
  ASSERT_FALSE(playlist) << playlist->w;
  EXPECT_EQ(playlist.error().text, "exit status 1");
}

TEST(PacketDuration, FromPacketListing) {
  struct Case {
    std::string out;
    double ms;
  } cases[] = {
      {"0.000000,0.033333\n0.033333,0.033333\n0.066667,0.033333\n", (0.066667 + 0.033333) * 1000},
      {"N/A,N/A\n0.000000,0.033333\n0.033333,0.033333\n0.066667,0.033333", (0.066667 + 0.033333) * 1000},
      {"0.000000,0.040000\n", 0},
      {"", 0},
      {"N/A\n\n", 0},
      // Decode order: a later line with a smaller time keeps the duration of the greatest.
      {"0.000000,0.04\n0.133333,0.05\n0.066667,0.04\n", (0.133333 + 0.05) * 1000},
      // Audio priming packet at a negative time, trailing commas, an empty line.
      {"-0.021333,0.021333,\n\n0.000000,0.021333,\n0.021333,0.021333,\n", (0.021333 + 0.021333 + 0.021333) * 1000},
      // A greatest time whose duration is unreadable keeps the one seen before.
      {"0.0,0.5\n1.0,0.25\n2.0,N/A\n", (2.0 + 0.25) * 1000},
      {"  1.0,0.5  \r\n  3.0,0.5\r\n", (3.0 - 1.0 + 0.5) * 1000},
  };
  for (const Case& c : cases) EXPECT_NEAR(listingDurationMs(c.out), c.ms, 1e-6) << c.out;
}

// A still ending: the picture's packets stop, the sound's go on; the clock ends with the last.
TEST(PacketDuration, RecordingEndFromAllStreams) {
  struct Case {
    std::string out;
    double end;
  } cases[] = {
      {"0.000,0.033\n0.034,0.020\n47.967,\n0.054,0.020\n60.034,0.020\n", 60.054},
      {"3.156,\n3.190,\n", 3.19},
      {"0.5,0.25\n0.1,0.05\n", 0.75},
      {"", 0},
      {"N/A,N/A\n", 0},
  };
  for (const Case& c : cases) EXPECT_NEAR(listingEndSeconds(c.out), c.end, 1e-9) << c.out;
}

TEST(PacketDuration, ToolArgumentsNeverReadAPathAsAnOption) {
  EXPECT_EQ(packetProbeArgs("a:0", "/w/x.mp4"),
            (std::vector<std::string>{"-v", "error", "-format_whitelist", "matroska,webm,mov,mp4",
                                      "-protocol_whitelist", "file", "-select_streams", "a:0", "-show_entries",
                                      "packet=pts_time,duration_time", "-of", "csv=p=0", "/w/x.mp4"}));
  EXPECT_EQ(packetProbeArgs("v:0", "-h").back(), "./-h");
  EXPECT_EQ(pathArg("concat:a|b"), "./concat:a|b");
  EXPECT_EQ(pathArg("/abs/x"), "/abs/x");
}

// A take written as a browser records it: to a pipe (no duration, no cues), frames only when
// the picture changes (none from 1 s to 2.5 s), in WebM's 1 ms time base.
TEST(SondarVideo, TakeWithoutHeaderDurationIsMeasuredByItsPackets) {
  testing::TempDir tmp;
  const std::string take = tmp.path() + "/tela.webm";
  ASSERT_EQ(system(("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=30:duration=4 "
                    "-vf \"select='not(between(t,1,2.5))'\" -fps_mode vfr -c:v libvpx -deadline realtime "
                    "-f webm pipe:1 > " + take).c_str()),
            0);
  RunOutput header = runStdout(
      Command{"ffprobe", {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", take}, "", {}});
  ASSERT_EQ(trimSpace(header.output), "N/A") << "the fixture must have no duration in its header";

  Result<VideoProbe> p = sondarVideo(take, MediaRole::Recording);
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->w, 64);
  EXPECT_NEAR(static_cast<double>(p->durMs), 4000, 40);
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
