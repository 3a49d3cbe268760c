#include "core/probe.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing_files.h"
#include "base/testing_media.h"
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
      {"video,0,0.000000,0.033333\nvideo,0,0.033333,0.033333\nvideo,0,0.066667,0.033333\n", (0.066667 + 0.033333) * 1000},
      {"video,0,N/A,N/A\nvideo,0,0.000000,0.033333\nvideo,0,0.033333,0.033333\nvideo,0,0.066667,0.033333",
       (0.066667 + 0.033333) * 1000},
      {"video,0,0.000000,0.040000\n", 40},
      {"", 0},
      {"N/A\n\n", 0},
      {"0.5\n", 0},  // no time
      // Decode order: a later line with a smaller time keeps the duration of the greatest.
      {"video,0,0.000000,0.04\nvideo,0,0.133333,0.05\nvideo,0,0.066667,0.04\n", (0.133333 + 0.05) * 1000},
      // Audio priming packet at a negative time, trailing commas, an empty line.
      {"audio,0,-0.021333,0.021333,\n\naudio,0,0.000000,0.021333,\naudio,0,0.021333,0.021333,\n",
       (0.021333 + 0.021333 + 0.021333) * 1000},
      // A greatest time whose duration is unreadable keeps the one its stream had before.
      {"video,0,0.0,0.5\nvideo,0,1.0,0.25\nvideo,0,2.0,N/A\n", (2.0 + 0.25) * 1000},
      {"  video,0,1.0,0.5  \r\n  video,0,3.0,0.5\r\n", (3.0 - 1.0 + 0.5) * 1000},
      // A still screen at the end: the picture stops at 48 s, the sound runs to 60.05 s.
      {"video,0,0.000,N/A,\naudio,1,0.013,0.020\nvideo,0,47.980,0.001,\naudio,1,60.030,0.020\n", (60.05 - 0) * 1000},
      // The picture starts 2 s late under sound that starts at once.
      {"audio,1,0.000,0.020\nvideo,0,2.000,N/A,\nvideo,0,19.990,0.010,\naudio,1,19.980,0.020\n", 20000},
      // A video packet without a duration never borrows the sound's.
      {"audio,1,0.0,0.5\nvideo,0,0.0,0.01\nvideo,0,3.0,N/A\naudio,1,1.0,0.5\n", 3010},
      // Sound that starts late counts from the picture's start.
      {"video,0,0.0,0.04\nvideo,0,4.96,0.04\naudio,1,1.5,0.02\naudio,1,3.98,0.02\n", 5000},
  };
  for (const Case& c : cases) EXPECT_NEAR(listingDurationMs(c.out), c.ms, 1e-6) << c.out;
}

// A still ending: the picture's packets stop, the sound's go on; the clock ends with the last.
// A late first frame keeps its start. The moving rate is the first video stream's, over the
// first two minutes, whatever stream comes first in the listing.
TEST(PacketDuration, ClockOverAllStreams) {
  struct Case {
    const char* name;
    std::string out;
    double start, end, rate;
  } cases[] = {
      {"still ending",
       "video,0,0.000,0.033\naudio,1,0.034,0.020\nvideo,0,0.040,\nvideo,0,0.080,\naudio,1,0.054,0.020\n"
       "video,0,47.967,\naudio,1,60.034,0.020\n",
       0, 60.054, 25},
      {"late first frame, no sound", "video,0,3.156,\nvideo,0,3.190,\nvideo,0,3.224,\n", 3.156, 3.224, 1 / 0.034},
      {"sound first in the listing", "audio,0,0.1,0.05\nvideo,1,0.5,0.25\nvideo,1,0.52,\nvideo,1,0.54,\n", 0.1, 0.79,
       50},
      {"second picture stream not counted",
       "video,0,0,\nvideo,0,0.1,\nvideo,0,0.2,\nvideo,2,0,\nvideo,2,0.01,\nvideo,2,0.02,\n", 0, 0.2, 10},
      {"rate from the first two minutes",
       "video,0,0,\nvideo,0,0.1,\nvideo,0,0.2,\nvideo,0,130,\nvideo,0,130.01,\nvideo,0,130.02,\n"
       "video,0,130.03,\n",
       0, 130.03, 10},
      {"sound only", "audio,0,0,0.02\naudio,0,0.02,0.02\naudio,0,0.04,0.02\n", 0, 0.06, 0},
      {"empty", "", 0, 0, 0},
      {"no time", "video,0,N/A,N/A\n", 0, 0, 0},
  };
  for (const Case& c : cases) {
    RecordingClock clock = clockOfListing(c.out);
    EXPECT_NEAR(clock.start, c.start, 1e-9) << c.name;
    EXPECT_NEAR(clock.end, c.end, 1e-9) << c.name;
    EXPECT_NEAR(clock.movingRate, c.rate, 1e-6) << c.name;
  }
}

TEST(PacketDuration, ToolArgumentsNeverReadAPathAsAnOption) {
  EXPECT_EQ(packetProbeArgs("/w/x.mp4"),
            (std::vector<std::string>{"-v", "error", "-format_whitelist", "matroska,webm,mov,mp4",
                                      "-protocol_whitelist", "file", "-show_entries",
                                      "packet=codec_type,stream_index,pts_time,duration_time", "-of", "csv=p=0",
                                      "/w/x.mp4"}));
  EXPECT_EQ(packetProbeArgs("-h").back(), "./-h");
  EXPECT_EQ(pathArg("concat:a|b"), "./concat:a|b");
  EXPECT_EQ(pathArg("/abs/x"), "/abs/x");
}

// Browser takes whose picture does not cover the sound: the length is the greatest end of any
// stream from the earliest start, also through the video probe's fallback.
TEST(SondarVideo, BrowserTakeLengthCoversEveryStream) {
  testing::TempDir tmp;
  auto takeOf = [](double seconds, double firstFrame, double stillFrom, bool audio) {
    testing::BrowserTake t;
    t.seconds = seconds;
    t.firstFrame = firstFrame;
    if (stillFrom < seconds) t.still = {{stillFrom, seconds}};
    t.audio = audio;
    return t;
  };
  struct Case {
    const char* name;
    testing::BrowserTake take;
    double ms;
  } cases[] = {
      {"picture from 2 s", takeOf(20, 2, 20, true), 20000},
      {"still from 12 s to the end", takeOf(20, 0.5, 12, true), 20000},
      {"no sound, picture from 1 s", takeOf(6, 1, 6, false), 5000},
  };
  for (const Case& c : cases) {
    const std::string take = tmp.path() + "/tela.webm";
    ASSERT_TRUE(testing::writeBrowserTake(take, c.take)) << c.name;
    EXPECT_NEAR(duracaoPorProbe(lookBin("ffprobe"), take), c.ms, 60) << c.name;
    Result<VideoProbe> p = sondarVideo(take, MediaRole::Recording);
    ASSERT_TRUE(p) << c.name << ": " << p.error().text;
    EXPECT_NEAR(static_cast<double>(p->durMs), c.ms, 60) << c.name;
  }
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
