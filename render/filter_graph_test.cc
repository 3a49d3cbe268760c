/*
 * Checks the ffmpeg filter graph text and input list that buildRenderFilter makes from
 * VideoRenderParams and the source paths, plus the helpers behind it: cutting clips into frame and
 * sample ranges, writing one source's trim-and-concat chains, holding a whole file's picture and
 * picking the render's frame rate. Most tests compare whole strings or fixed pieces of them, so
 * any change to filter order, label names or number formatting shows up here. Number formatting is
 * also checked under a decimal-comma locale. The last test runs ffmpeg on generated takes to
 * compare peak memory when the sound starts late.
 */
#include "render/filter_graph.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/testing_files.h"
#include "base/testing_media.h"
#include "render/camera.h"
#include "render/render_request.h"

namespace zm {
namespace {

// 1920x1080 canvas, 1600x900 screen at 160,90: the base of both worked examples.
VideoRenderParams baseParams() {
  VideoRenderParams p;
  p.canvasW = 1920;
  p.canvasH = 1080;
  p.screenW = 1600;
  p.screenH = 900;
  p.screenX = 160;
  p.screenY = 90;
  return p;
}

// The expected strings and input lists name these same short paths. The frame rate is 30. A
// sourceEnd of 0 leaves the recording's end unknown, so no cut is padded or held.
RenderFilter build(const VideoRenderParams& p, bool hasCam = false, bool hasFrame = false, double sourceEnd = 0) {
  return buildRenderFilter(p, {"S", "C", "B", "SM", "CM", "F", hasCam, hasFrame, 30, sourceEnd});
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// The expected input list: each path after the options that let ffmpeg open it only as a
// recording ('R') or a picture ('P').
std::vector<std::string> inputsOf(std::initializer_list<std::pair<char, const char*>> files) {
  std::vector<std::string> out;
  for (const auto& [kind, path] : files) {
    // Each file gets the same six arguments in this order: a recording may be opened only as one
    // of the listed containers, and a picture only through an image pipe.
    out.insert(out.end(), {"-format_whitelist", kind == 'R' ? "matroska,webm,mov,mp4" : "png_pipe,jpeg_pipe",
                           "-protocol_whitelist", "file", "-i", path});
  }
  return out;
}

TEST(BuildRenderFilter, WorkedExampleWithoutCamera) {
  VideoRenderParams p = baseParams();
  p.clips = {{0, 10}};
  p.screenHasAudio = true;
  p.audioVolume = 1;
  RenderFilter f = build(p);
  // One clip from 0 to 10 s at 30 fps gives frames 0 to 300, and at 48000 Hz gives samples 0 to
  // 480000. The sound is cut first at 10.001 s, before resampling. With no camera, input 1 is the
  // background and input 2 is the screen mask.
  EXPECT_EQ(f.filter,
            "[1:v]scale=1920:1080,setsar=1,fps=30[bg];"
            "[0:v]tpad=stop_mode=clone:stop_duration=0.1,fps=30:start_time=0:eof_action=pass,trim=start_frame=0:end_frame=300,setpts=PTS-STARTPTS[sv0];"
            "[sv0]scale=1600:900,format=rgba[sc];[2:v]scale=1600:900,format=gray[sm];[sc][sm]alphamerge[scm];"
            "[bg][scm]overlay=160:90[outv];"
            "[0:a]atrim=end=10.001,aresample=48000:async=1:first_pts=0,atrim=start_sample=0:end_sample=480000,asetpts=PTS-STARTPTS[sa0];"
            "[sa0]volume=1.000[a0]");
  EXPECT_EQ(f.inputs, inputsOf({{'R', "S"}, {'P', "B"}, {'P', "SM"}}));
  EXPECT_EQ(f.videoLabel, "[outv]");
  EXPECT_EQ(f.audioLabel, "[a0]");
}

TEST(BuildRenderFilter, WorkedExampleWithCameraFrameAndTwoSoundSources) {
  VideoRenderParams p = baseParams();
  p.clips = {{0, 5}, {8, 12}};
  p.hasCamera = true;
  p.camW = 320;
  p.camH = 240;
  p.camX = 1560;
  p.camY = 800;
  p.camMirror = true;
  p.frameMargin = 8;
  p.screenHasAudio = true;
  p.cameraHasAudio = true;
  p.audioVolume = 1.5;
  // With a camera and a frame, the background moves to input 2, the masks to inputs 3 and 4, and
  // the frame to input 5. Clips 0–5 and 8–12 become frames 0–150 and 240–360 and samples 0–240000
  // and 384000–576000. The end of 20 s lies past both clips, so the video is held to frame 360 and
  // each sound piece is padded to its own length. A margin of 8 grows the frame to 336x256 at
  // 1552,792. Two sound sources are mixed, which gives [outa].
  RenderFilter f = build(p, true, true, 20);
  EXPECT_EQ(
      f.filter,
      "[2:v]scale=1920:1080,setsar=1,fps=30[bg];"
      "[0:v]tpad=stop_mode=clone:stop_duration=0.1,fps=30:start_time=0:eof_action=pass,tpad=stop_mode=clone:stop=360,"
      "split=2[svx0][svx1];"
      "[svx0]trim=start_frame=0:end_frame=150,setpts=PTS-STARTPTS[sv0];"
      "[svx1]trim=start_frame=240:end_frame=360,setpts=PTS-STARTPTS[sv1];"
      "[sv0][sv1]concat=n=2:v=1:a=0[svcat];"
      "[svcat]scale=1600:900,format=rgba[sc];[3:v]scale=1600:900,format=gray[sm];[sc][sm]alphamerge[scm];"
      "[bg][scm]overlay=160:90[v1];"
      "[1:v]tpad=stop_mode=clone:stop_duration=0.1,fps=30:start_time=0:eof_action=pass,tpad=stop_mode=clone:stop=360,"
      "split=2[cvx0][cvx1];"
      "[cvx0]trim=start_frame=0:end_frame=150,setpts=PTS-STARTPTS[cv0];"
      "[cvx1]trim=start_frame=240:end_frame=360,setpts=PTS-STARTPTS[cv1];"
      "[cv0][cv1]concat=n=2:v=1:a=0[cvcat];"
      "[cvcat]scale=320:240:force_original_aspect_ratio=increase,crop=320:240,hflip,format=rgba[cc];"
      "[4:v]scale=320:240,format=gray[cm];[cc][cm]alphamerge[ccm];[v1][ccm]overlay=1560:800[v2];"
      "[5:v]scale=336:256[fr];[v2][fr]overlay=1552:792[outv];"
      "[0:a]atrim=end=12.001,aresample=48000:async=1:first_pts=0,asplit=2[sax0][sax1];"
      "[sax0]atrim=start_sample=0:end_sample=240000,asetpts=PTS-STARTPTS,apad=whole_len=240000,asetpts=N/SR/TB[sa0];"
      "[sax1]atrim=start_sample=384000:end_sample=576000,asetpts=PTS-STARTPTS,apad=whole_len=192000,asetpts=N/SR/TB[sa1];[sa0][sa1]concat=n=2:v=0:a=1[sacat];[sacat]volume=1.500[a0];"
      "[1:a]atrim=end=12.001,aresample=48000:async=1:first_pts=0,asplit=2[cax0][cax1];"
      "[cax0]atrim=start_sample=0:end_sample=240000,asetpts=PTS-STARTPTS,apad=whole_len=240000,asetpts=N/SR/TB[ca0];"
      "[cax1]atrim=start_sample=384000:end_sample=576000,asetpts=PTS-STARTPTS,apad=whole_len=192000,asetpts=N/SR/TB[ca1];[ca0][ca1]concat=n=2:v=0:a=1[cacat];"
      "[cacat]volume=1.500[a1];[a0][a1]amix=inputs=2:normalize=0:dropout_transition=0[outa]");
  EXPECT_EQ(f.inputs,
            inputsOf({{'R', "S"}, {'R', "C"}, {'P', "B"}, {'P', "SM"}, {'P', "CM"}, {'P', "F"}}));
  EXPECT_EQ(f.audioLabel, "[outa]");
}

TEST(BuildRenderFilter, ClipSelection) {
  struct Case {
    const char* name;
    std::vector<VideoClip> clips;
    double trimStart, trimEnd;
    std::string screenChains;  // everything before "[sv...]scale="
  };
  // In the last case, the clip that starts before zero is clamped to 0–0.5 s (frames 0–15) and
  // sorts first. The other clip fills output time 0.5 s to 1.266 s, which is frames 15 to
  // round(37.98)=38, or 23 frames. It starts in the source at round(1.23456×30)=37 and so ends at
  // 60. A whole recording ends at frame 30000000000, that is 1e9 s at 30 fps.
  const Case cases[] = {
      {"no clips, no trim: the whole recording",
       {},
       0,
       0,
       "[0:v]tpad=stop_mode=clone:stop_duration=0.1,fps=30:start_time=0:eof_action=pass,trim=start_frame=0:end_frame=30000000000,setpts=PTS-STARTPTS[sv0];"},
      {"invalid clips fall back to the trim range",
       {{3, 3}, {5, 1}},
       2,
       12.5,
       "[0:v]tpad=stop_mode=clone:stop_duration=0.1,fps=30:start_time=0:eof_action=pass,trim=start_frame=60:end_frame=375,setpts=PTS-STARTPTS[sv0];"},
      {"a reversed trim range is no clip",
       {},
       5,
       1,
       "[0:v]tpad=stop_mode=clone:stop_duration=0.1,fps=30:start_time=0:eof_action=pass,trim=start_frame=0:end_frame=30000000000,setpts=PTS-STARTPTS[sv0];"},
      {"valid clips win over the trim range",
       {{1, 2}},
       0,
       9,
       "[0:v]tpad=stop_mode=clone:stop_duration=0.1,fps=30:start_time=0:eof_action=pass,trim=start_frame=30:end_frame=60,setpts=PTS-STARTPTS[sv0];"},
      {"sorted by start",
       {{8, 12}, {0, 5}},
       0,
       0,
       "[0:v]tpad=stop_mode=clone:stop_duration=0.1,fps=30:start_time=0:eof_action=pass,split=2[svx0][svx1];"
       "[svx0]trim=start_frame=0:end_frame=150,setpts=PTS-STARTPTS[sv0];"
       "[svx1]trim=start_frame=240:end_frame=360,setpts=PTS-STARTPTS[sv1];"
       "[sv0][sv1]concat=n=2:v=1:a=0[svcat];"},
      {"equal starts keep their order, overlaps are kept",
       {{4, 6}, {1, 9}, {4, 5}},
       0,
       0,
       "[0:v]tpad=stop_mode=clone:stop_duration=0.1,fps=30:start_time=0:eof_action=pass,split=3[svx0][svx1][svx2];"
       "[svx0]trim=start_frame=30:end_frame=270,setpts=PTS-STARTPTS[sv0];"
       "[svx1]trim=start_frame=120:end_frame=180,setpts=PTS-STARTPTS[sv1];"
       "[svx2]trim=start_frame=120:end_frame=150,setpts=PTS-STARTPTS[sv2];"
       "[sv0][sv1][sv2]concat=n=3:v=1:a=0[svcat];"},
      {"nothing before time 0; a clip's source follows its place on the frame grid",
       {{1.23456, 2.0004999}, {-1, 0.5}},
       0,
       0,
       "[0:v]tpad=stop_mode=clone:stop_duration=0.1,fps=30:start_time=0:eof_action=pass,split=2[svx0][svx1];"
       "[svx0]trim=start_frame=0:end_frame=15,setpts=PTS-STARTPTS[sv0];"
       "[svx1]trim=start_frame=37:end_frame=60,setpts=PTS-STARTPTS[sv1];"
       "[sv0][sv1]concat=n=2:v=1:a=0[svcat];"},
  };
  for (const Case& c : cases) {
    VideoRenderParams p = baseParams();
    p.clips = c.clips;
    p.trimStart = c.trimStart;
    p.trimEnd = c.trimEnd;
    RenderFilter f = build(p);
    const std::string head = "[1:v]scale=1920:1080,setsar=1,fps=30[bg];";
    ASSERT_EQ(f.filter.rfind(head, 0), 0u) << c.name;
    size_t end = f.filter.find("scale=1600:900,format=rgba");
    ASSERT_NE(end, std::string::npos) << c.name;
    // Takes the text from just after the background chain up to the '[' that opens the label fed
    // to the screen's scale, whether that label is [sv0] or [svcat].
    std::string chains = f.filter.substr(head.size(), f.filter.rfind('[', end) - head.size());
    EXPECT_EQ(chains, c.screenChains) << c.name;
  }
}

TEST(BuildRenderFilter, NoClipsGiveEverySourceOneWholeChain) {
  VideoRenderParams p = baseParams();
  p.camW = 320;
  p.camH = 240;
  p.screenHasAudio = true;
  p.cameraHasAudio = true;
  p.audioVolume = 1;
  // Only hasCam is set, not p.hasCamera, and it still adds the camera chains. With no clips and no
  // trim, each source gets one chain to an open end: 1e9 s is 30000000000 frames and
  // 48000000000000 samples, and the sound is cut at 1e9 + 0.001 s.
  RenderFilter f = build(p, true, false);
  const std::string video = "tpad=stop_mode=clone:stop_duration=0.1,fps=30:start_time=0:eof_action=pass,trim=start_frame=0:end_frame=30000000000,";
  const std::string sound =
      "atrim=end=1000000000.001,aresample=48000:async=1:first_pts=0,atrim=start_sample=0:end_sample=48000000000000,";
  for (const std::string& chain :
       {"[0:v]" + video + "setpts=PTS-STARTPTS[sv0];[sv0]scale=1600:900,format=rgba[sc];",
        "[1:v]" + video + "setpts=PTS-STARTPTS[cv0];[cv0]scale=320:240:",
        ";[0:a]" + sound + "asetpts=PTS-STARTPTS[sa0];[sa0]volume=1.000[a0]",
        ";[1:a]" + sound + "asetpts=PTS-STARTPTS[ca0];[ca0]volume=1.000[a1]"})
    EXPECT_TRUE(contains(f.filter, chain)) << chain << "\n" << f.filter;
  EXPECT_FALSE(contains(f.filter, "concat")) << f.filter;
  EXPECT_EQ(f.audioLabel, "[outa]");
}

TEST(BuildRenderFilter, SizesAreEvenPositionsAreNot) {
  VideoRenderParams p = baseParams();
  p.canvasW = 1919;
  p.canvasH = 3;
  p.screenW = 1;
  p.screenH = -7;
  p.screenX = -10;
  p.screenY = -3;
  p.camW = 1;
  p.camH = 241;
  p.camX = 7;
  p.camY = 9;
  p.frameMargin = 0;
  RenderFilter f = build(p, true, true);
  // Sizes are rounded down to even and never go below 2. So 1919 becomes 1918, 3 becomes 2, 1 and
  // -7 both become 2, and the camera's 241 becomes 240. Positions, negative ones included, pass
  // through unchanged.
  EXPECT_TRUE(contains(f.filter, "[2:v]scale=1918:2,setsar=1,fps=30[bg];")) << f.filter;
  EXPECT_TRUE(contains(f.filter, "[svcat]scale=2:2,format=rgba[sc];") ||
              contains(f.filter, "[sv0]scale=2:2,format=rgba[sc];"))
      << f.filter;
  EXPECT_TRUE(contains(f.filter, "[bg][scm]overlay=-10:-3[v1];")) << f.filter;
  EXPECT_TRUE(
      contains(f.filter, "scale=2:240:force_original_aspect_ratio=increase,crop=2:240,format=rgba[cc];"))
      << f.filter;
  // A zero margin draws a frame of the box's size at the camera's own position.
  EXPECT_TRUE(contains(f.filter, "[v1][ccm]overlay=7:9[v2];[5:v]scale=2:240[fr];[v2][fr]overlay=7:9[outv]"))
      << f.filter;
}

TEST(BuildRenderFilter, CameraAndFrameFlags) {
  VideoRenderParams p = baseParams();
  p.camW = 320;
  p.camH = 240;
  p.camX = 10;
  p.camY = 20;
  p.hasCamera = true;  // not read: only hasCam counts

  // hasFrame on its own draws nothing. Without the camera, neither the camera's inputs nor the
  // frame file are listed, and the screen overlay writes [outv].
  RenderFilter noCam = build(p, false, true);
  EXPECT_EQ(noCam.inputs, inputsOf({{'R', "S"}, {'P', "B"}, {'P', "SM"}}));
  EXPECT_FALSE(contains(noCam.filter, "[cc]")) << noCam.filter;
  EXPECT_TRUE(contains(noCam.filter, "overlay=160:90[outv]")) << noCam.filter;

  // Without the frame, the camera overlay writes [outv] itself and F is not an input.
  RenderFilter noFrame = build(p, true, false);
  EXPECT_EQ(noFrame.inputs,
            inputsOf({{'R', "S"}, {'R', "C"}, {'P', "B"}, {'P', "SM"}, {'P', "CM"}}));
  EXPECT_TRUE(contains(noFrame.filter, "crop=320:240,format=rgba[cc]")) << noFrame.filter;  // not mirrored
  EXPECT_TRUE(noFrame.filter.ends_with("[v1][ccm]overlay=10:20[outv]")) << noFrame.filter;
  EXPECT_FALSE(contains(noFrame.filter, "[fr]")) << noFrame.filter;
}

TEST(BuildRenderFilter, Sound) {
  struct Case {
    const char* name;
    double volume;
    bool screenAudio, cameraAudio, hasCam;
    std::string audioLabel;
    std::string tail;  // the end of the graph
  };
  // A volume of zero or below drops every sound chain and leaves audioLabel empty. Volumes above 4
  // are capped at 4, and all volumes are printed with three decimals. Camera sound counts only
  // with hasCam; when it is the only sound, it keeps the second source's label [a1], and the 3 s
  // clip gives samples 0–144000. With camX and camY unset, the camera overlay sits at 0:0.
  const Case cases[] = {
      {"volume absent", 0, true, true, true, "", "overlay=0:0[outv]"},
      {"negative volume", -1, true, false, false, "", "overlay=160:90[outv]"},
      {"capped at 4", 7, true, false, false, "[a0]", "[sa0]volume=4.000[a0]"},
      {"half", 0.5, true, false, false, "[a0]", "[sa0]volume=0.500[a0]"},
      {"camera only", 1, false, true, true, "[a1]",
       "overlay=0:0[outv];[1:a]atrim=end=3.001,aresample=48000:async=1:first_pts=0,atrim=start_sample=0:end_sample=144000,"
       "asetpts=PTS-STARTPTS[ca0];[ca0]volume=1.000[a1]"},
      {"camera sound without a camera", 1, false, true, false, "", "overlay=160:90[outv]"},
      {"no source has sound", 1, false, false, true, "", "overlay=0:0[outv]"},
  };
  for (const Case& c : cases) {
    VideoRenderParams p = baseParams();
    p.clips = {{0, 3}};
    p.audioVolume = c.volume;
    p.screenHasAudio = c.screenAudio;
    p.cameraHasAudio = c.cameraAudio;
    RenderFilter f = build(p, c.hasCam, false);
    EXPECT_EQ(f.audioLabel, c.audioLabel) << c.name;
    EXPECT_TRUE(f.filter.ends_with(c.tail)) << c.name << ": " << f.filter;
    // Whichever chain comes last, the graph never ends with a separator.
    EXPECT_FALSE(f.filter.ends_with(";")) << c.name;
    if (c.audioLabel.empty()) {
      EXPECT_FALSE(contains(f.filter, "atrim")) << c.name;
    }
  }
}

TEST(BuildRenderFilter, ExtremeIntegersSaturateInsteadOfWrapping) {
  const int64_t big = std::numeric_limits<int64_t>::max();
  VideoRenderParams p = baseParams();
  p.camW = big;
  p.camH = 10;
  p.frameMargin = big;
  p.camX = std::numeric_limits<int64_t>::min();
  p.camY = 0;
  RenderFilter f = build(p, true, true);
  // camW rounds down to the even 9223372036854775806. Adding twice the largest margin saturates at
  // the int64 maximum, which also rounds down to ...806, and camH plus twice the margin does the
  // same.
  EXPECT_TRUE(contains(f.filter, "[5:v]scale=9223372036854775806:9223372036854775806[fr]")) << f.filter;
  // For the position, the minimum minus the margin stays at the minimum, and 0 minus the maximum
  // is exactly -9223372036854775807, so neither value wraps.
  EXPECT_TRUE(contains(f.filter, "[v2][fr]overlay=-9223372036854775808:-9223372036854775807[outv]"))
      << f.filter;
}

// Makes this thread format numbers with a decimal comma: a de_DE locale compiled into a
// temporary folder (glibc reads LOCPATH whenever it loads a locale). ok() is false when the
// machine cannot build one.
class CommaLocale {
 public:
  // The outcome of localedef is ignored. If it fails, newlocale returns 0 and ok() reports that.
  // LOCPATH is set only around newlocale and is then restored or removed, so the rest of the
  // process keeps its own locale search path.
  CommaLocale() {
    (void)runCombined(Command{"localedef", {"-i", "de_DE", "-f", "UTF-8", dir_ / "de_DE.UTF-8"}, "", {}});
    std::optional<std::string> old;
    if (const char* v = getenv("LOCPATH")) old = v;
    setenv("LOCPATH", dir_.path().c_str(), 1);
    loc_ = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
    if (old) {
      setenv("LOCPATH", old->c_str(), 1);
    } else {
      unsetenv("LOCPATH");
    }
    // uselocale changes only this thread's locale and returns the previous one, which the
    // destructor restores.
    if (loc_) prev_ = uselocale(loc_);
  }
  // There is nothing to undo when no locale was made. Otherwise the previous locale comes back
  // before this one is freed, because POSIX leaves freeing the locale in use undefined.
  ~CommaLocale() {
    if (!loc_) return;
    uselocale(prev_);
    freelocale(loc_);
  }
  bool ok() const { return loc_ != static_cast<locale_t>(0); }

 private:
  // Declared before the locales, so the folder exists when the constructor body runs localedef.
  testing::TempDir dir_;
  locale_t loc_ = static_cast<locale_t>(0);
  locale_t prev_ = static_cast<locale_t>(0);
};

TEST(GraphNumbers, KeepTheirDecimalPointWhateverTheLocale) {
  CommaLocale comma;
  if (!comma.ok()) GTEST_SKIP() << "no locale with a decimal comma can be built here";
  char buf[32];
  snprintf(buf, sizeof buf, "%.3f", 1.5);
  ASSERT_STREQ(buf, "1,500");  // the locale is in force: printf would write commas

  VideoRenderParams p = baseParams();
  p.clips = {{0.25, 10}};
  p.screenHasAudio = true;
  p.audioVolume = 1.5;
  // For the clip 0.25–10, the start of 7.5 frames rounds up to 8, and the 9.75 s length (292.5
  // frames) rounds to 293, so the trim ends at 301. The sound starts at sample 12000, and the
  // volume must print as 1.500 even under the comma locale.
  EXPECT_EQ(build(p).filter,
            "[1:v]scale=1920:1080,setsar=1,fps=30[bg];"
            "[0:v]tpad=stop_mode=clone:stop_duration=0.1,fps=30:start_time=0:eof_action=pass,trim=start_frame=8:end_frame=301,setpts=PTS-STARTPTS[sv0];"
            "[sv0]scale=1600:900,format=rgba[sc];[2:v]scale=1600:900,format=gray[sm];[sc][sm]alphamerge[scm];"
            "[bg][scm]overlay=160:90[outv];"
            "[0:a]atrim=end=10.001,aresample=48000:async=1:first_pts=0,atrim=start_sample=12000:end_sample=480000,"
            "asetpts=PTS-STARTPTS[sa0];[sa0]volume=1.500[a0]");
  // The first take's 45 frames and 72000 samples are held and padded to 60 frames and 96000
  // samples, which is 2 s. Every decimal keeps its point.
  EXPECT_EQ(composeFilterGraph({{0, 1.5}, {2, 1}}, true),
            "[0:v]tpad=stop_mode=clone:stop_duration=0.1,fps=30:start_time=0:eof_action=pass,tpad=stop_mode=clone:stop=45,"
            "trim=start_frame=0:end_frame=45,setpts=PTS-STARTPTS,"
            "tpad=stop_mode=clone:stop=60,trim=end_frame=60,scale=trunc(iw/2)*2:trunc(ih/2)*2[v0];"
            "[0:a]atrim=end=1.501,aresample=48000:async=1:first_pts=0,atrim=start_sample=0:end_sample=72000,"
            "asetpts=PTS-STARTPTS,apad=whole_len=96000,asetpts=N/SR/TB[a0];"
            "[1:v]tpad=stop_mode=clone:stop_duration=0.1,fps=30:start_time=0:eof_action=pass,tpad=stop_mode=clone:stop=30,"
            "trim=start_frame=0:end_frame=30,setpts=PTS-STARTPTS,scale=trunc(iw/2)*2:trunc(ih/2)*2[v1];"
            "[1:a]atrim=end=1.001,aresample=48000:async=1:first_pts=0,atrim=start_sample=0:end_sample=48000,asetpts=PTS-STARTPTS,"
            "apad=whole_len=48000,asetpts=N/SR/TB[a1];[v0][a0][v1][a1]concat=n=2:v=1:a=1[vo][ao]");
  EXPECT_EQ(fixed3(-0.5), "-0.500");
}

TEST(RenderFrameRate, FastestMovingSourceRoundedToAUsualRate) {
  struct Case {
    std::vector<double> rates;
    int want;
  } cases[] = {
      {{}, 30},           {{0}, 30},          {{0, 0}, 30},      {{29.97}, 30},  {{23.976}, 24},
      {{25}, 25},         {{12}, 24},         {{48}, 50},        {{59.94}, 60},  {{240}, 60},
      {{27.2, 30}, 30},   {{60, 30}, 60},     {{0, 25}, 25},     {{NAN, 24}, 24},
  };
  // The cases show the fastest usable rate mapped to 24, 25, 30, 50 or 60: 12 rises to 24, 48 goes
  // to 50, and 240 falls to 60. Zero and NaN rates are skipped, and with nothing usable the result
  // is 30.
  for (const auto& c : cases) EXPECT_EQ(renderFrameRate(c.rates), c.want) << ::testing::PrintToString(c.rates);
}

}  // namespace

// Found by GoogleTest beside ClipCut, so failures show cuts readably.
void PrintTo(const ClipCut& c, std::ostream* os) {
  *os << "{" << c.frame << "+" << c.frames << " frames, " << c.sample << "+" << c.samples << " samples"
      << (c.pad ? ", padded" : "");
  // Holds are printed only when they are nonzero, so a plain cut prints short.
  if (c.holdFrames || c.holdSamples) *os << ", held " << c.holdFrames << " frames, " << c.holdSamples << " samples";
  *os << "}";
}

namespace {

TEST(CutClips, EndsSubFrameClipsAndTimeBeforeZero) {
  struct Case {
    const char* name;
    std::vector<VideoClip> clips;
    double sourceEnd;
    std::vector<ClipCut> want;
  } cases[] = {
      {"into a still ending: held up to the recording's end", {{4, 60}}, 8.02, {{120, 121, 192000, 192960, true}}},
      {"a clip after the end is dropped", {{1, 2}, {9, 10}}, 8, {{30, 30, 48000, 48000, true}}},
      {"all after the end: kept, nothing padded", {{9, 10}}, 8, {{270, 30, 432000, 48000, false}}},
      {"end unknown: nothing padded", {{1, 2}}, 0, {{30, 30, 48000, 48000, false}}},
      {"10 ms: one frame, its own samples", {{0.1, 0.11}}, 8, {{3, 1, 4800, 480, true}}},
      {"nothing before time 0", {{-1, 0.5}}, 8, {{0, 15, 0, 24000, true}}},
  };
  // Each expected cut reads {frame, frames, sample, samples, pad}. The clip 4–60 against an end of
  // 8.02 s is held only to that end: round(240.6)=241 minus 120 leaves 121 frames, and 384960
  // minus 192000 leaves 192960 samples. The 10 ms clip covers 0.3 frames, yet it still gets one
  // frame and its own 480 samples.
  for (const Case& c : cases) EXPECT_EQ(cutClips(c.clips, 30, c.sourceEnd), c.want) << c.name;
}

// A filler-word edit: every clip starts within half a frame of its place in the clip list and
// shows the source that place maps to within half a frame; the sound within a sample. Rounding
// each clip on its own would let both walk away over the cuts.
TEST(CutClips, ManyCutsNeverDrift) {
  // For each rate, 200 clips start about a second apart with up to 0.2 s of jitter and last from
  // 0.4 s to about 0.9 s. All of them end well before the source end of 1000 s, so none is
  // dropped.
  for (int fps : {24, 25, 30, 60}) {
    std::vector<VideoClip> clips;
    uint32_t seed = 7;
    // A fixed linear congruential generator, so every run checks the same clips.
    auto next = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<double>((seed >> 8) % 1000);
    };
    for (int i = 0; i < 200; ++i) {
      double start = i + next() / 5000;
      clips.push_back({start, start + 0.4 + next() / 2000});
    }
    std::vector<ClipCut> cuts = cutClips(clips, fps, 1000);
    ASSERT_EQ(cuts.size(), clips.size());
    double at = 0;
    int64_t frameAt = 0, sampleAt = 0;
    for (size_t i = 0; i < cuts.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << fps << " fps, clip " << i);
      const double frame = 1.0 / fps;
      // The output position in frames stays within half a frame of the summed clip lengths.
      EXPECT_LE(std::fabs(static_cast<double>(frameAt) / fps - at), frame / 2 + 1e-9);
      // The source frame is the clip's start shifted by the same rounding offset as its output
      // position, so the picture shown and the place it appears move together.
      EXPECT_LE(std::fabs(static_cast<double>(cuts[i].frame) / fps -
                          (clips[i].start + static_cast<double>(frameAt) / fps - at)),
                frame / 2 + 1e-9);
      // The sound position stays within half a sample of the exact one, and its source position
      // within one sample.
      EXPECT_LE(std::fabs(static_cast<double>(sampleAt) - at * 48000), 0.5 + 1e-6);
      EXPECT_LE(std::fabs(static_cast<double>(cuts[i].sample) - clips[i].start * 48000 - (sampleAt - at * 48000)),
                1.0);
      at += clips[i].end - clips[i].start;
      frameAt += cuts[i].frames;
      sampleAt += cuts[i].samples;
    }
  }
}

TEST(ConcatSegments, WritesChainsAndReturnsTheLabel) {
  std::string sb = "x;";
  // One unpadded cut writes a single chain named prefix plus 0 and returns that label. Its sound
  // is cut at (24000+24000)/48000 = 1 s, plus 0.001 s.
  EXPECT_EQ(concatSegments(sb, "1:a", {{15, 15, 24000, 24000, false}}, 30, false, "ca"), "ca0");
  EXPECT_EQ(sb,
            "x;[1:a]atrim=end=1.001,aresample=48000:async=1:first_pts=0,atrim=start_sample=24000:end_sample=48000,"
            "asetpts=PTS-STARTPTS[ca0];");
  sb.clear();
  // Two padded video cuts: the source is held to the last cut's end, 50+25 = 75 frames, then
  // split, trimmed and joined under the label prefix plus "cat".
  EXPECT_EQ(concatSegments(sb, "0:v", {{0, 25, 0, 48000, true}, {50, 25, 96000, 48000, true}}, 25, true, "sv"),
            "svcat");
  EXPECT_EQ(sb,
            "[0:v]tpad=stop_mode=clone:stop_duration=0.1,fps=25:start_time=0:eof_action=pass,tpad=stop_mode=clone:stop=75,"
            "split=2[svx0][svx1];"
            "[svx0]trim=start_frame=0:end_frame=25,setpts=PTS-STARTPTS[sv0];"
            "[svx1]trim=start_frame=50:end_frame=75,setpts=PTS-STARTPTS[sv1];"
            "[sv0][sv1]concat=n=2:v=1:a=0[svcat];");
  sb.clear();
  // A padded sound cut is padded to its own sample count, and its timestamps are rebuilt from the
  // sample index.
  concatSegments(sb, "0:a", {{0, 25, 0, 48000, true}}, 25, false, "sa");
  EXPECT_EQ(sb,
            "[0:a]atrim=end=1.001,aresample=48000:async=1:first_pts=0,atrim=start_sample=0:end_sample=48000,asetpts=PTS-STARTPTS,"
            "apad=whole_len=48000,asetpts=N/SR/TB[sa0];");
}

// A whole file's picture held to its clock's end: a frame count, or nothing when there is no
// length of a frame.
TEST(HeldPicture, FramesOfTheWholeLength) {
  struct Case {
    double seconds;
    int fps;
    std::string want;
  } cases[] = {
      {8, 30, "tpad=stop_mode=clone:stop_duration=0.1,fps=30:start_time=0:eof_action=pass,tpad=stop_mode=clone:stop=240,trim=end_frame=240"},
      {6.0171, 25, "tpad=stop_mode=clone:stop_duration=0.1,fps=25:start_time=0:eof_action=pass,tpad=stop_mode=clone:stop=150,trim=end_frame=150"},
      {0.02, 60, "tpad=stop_mode=clone:stop_duration=0.1,fps=60:start_time=0:eof_action=pass,tpad=stop_mode=clone:stop=1,trim=end_frame=1"},
      {0.001, 30, ""}, {0, 30, ""}, {-2, 30, ""}, {NAN, 30, ""}, {INFINITY, 30, ""}, {5, 0, ""},
  };
  // 6.0171 s at 25 fps is 150.4 frames, rounded to 150. 0.02 s at 60 fps is 1.2, giving 1 frame.
  // 0.001 s at 30 fps is 0.03, which gives no text, and so do non-positive or non-finite lengths
  // and a rate of 0.
  for (const Case& c : cases) EXPECT_EQ(heldPicture(c.seconds, c.fps), c.want) << c.seconds << " s at " << c.fps;
}

// Sound whose first sample comes 3,000 s after the picture (a room server's clock, a shared
// bundle): the render's and the compose's ffmpeg use about what they use for the same take with
// its sound on time, however late the sound, since no sound past what the cuts take reaches
// the resampler. Both takes run in this test, so the machine's load counts for both.
TEST(SourceClock, LateSoundCostsNoMoreMemoryThanSoundOnTime) {
  testing::TempDir dir;
  testing::BrowserTake take;
  take.seconds = 6;
  take.firstFrame = 0;
  take.beeps = {1, 3};
  testing::BrowserTake late = take;
  // The late take is the same as the on-time one except that its sound starts 3000 s after its
  // picture.
  late.soundShift = 3000;
  ASSERT_TRUE(testing::writeBrowserTake(dir / "on-time.webm", take));
  ASSERT_TRUE(testing::writeBrowserTake(dir / "late.webm", late));
  const std::string png = "ffmpeg -v error -y -f lavfi -i color=c=white:size=160x90 -frames:v 1 " +
                          testing::shellQuote(dir / "p.png");
  // A single white 160x90 picture is used as both background and screen mask in every render.
  ASSERT_EQ(std::system(png.c_str()), 0);

  struct Case {
    const char* name;
    std::vector<VideoClip> clips;  // a render of these clips; none: a compose of two takes
    double end = 6;                // the recording's end that the render plans with
    std::vector<double> beeps;     // where the late take's beeps land in the render, when checked
  } cases[] = {
      {"render of one clip", {{1, 4}}},
      {"render of three clips", {{0.5, 1.5}, {2, 3}, {4, 5.5}}},
      // Far into the take, just before the late sound starts: only the cut's own span of
      // silence may be made, not the 3,000 s before it, and the sound stays in its place.
      {"render of a clip just before the sound", {{2998, 3002}}, 3006, {3}},
      {"render of a clip in the sound and one before it", {{2999, 3002}, {1, 2}}, 3006, {3}},
      {"compose of two takes", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds one case's ffmpeg command for the given screen take and returns its peak memory in
    // KiB.
    auto run = [&](const std::string& screen) {
      std::vector<std::string> args;
      if (c.clips.empty()) {
        // The compose reads its takes as seg0.webm, seg1.webm... of its folder.
        const std::string scratch = dir / "compose";
        std::filesystem::create_directories(scratch);
        const auto over = std::filesystem::copy_options::overwrite_existing;
        std::filesystem::copy_file(screen, scratch + "/seg0.webm", over);
        std::filesystem::copy_file(dir / "on-time.webm", scratch + "/seg1.webm", over);
        // The second take of the compose is always the on-time one, so only seg0 differs between
        // the two runs.
        args = composeArgs(scratch, 2, composeFilterGraph({{0, 5}, {5, 5}}, true), true);
      } else {
        VideoRenderParams p;
        p.canvasW = p.screenW = 160;
        p.canvasH = p.screenH = 90;
        p.clips = c.clips;
        p.screenHasAudio = true;
        p.audioVolume = 1;
        // The camera, camera mask and frame paths are empty, and hasCam and hasFrame are both
        // false.
        const RenderFilter f = buildRenderFilter(p, {screen, "", dir / "p.png", dir / "p.png", "", "", false, false, 30, c.end});
        args = compositionArgs(f, "30", dir / "out.mp4");
      }
      args.insert(args.begin(), "ffmpeg");
      return testing::peakMemoryKiB(args);
    };
    const long onTime = run(dir / "on-time.webm");
    const long lateSound = run(dir / "late.webm");
    ASSERT_GT(onTime, 0);
    ASSERT_GT(lateSound, 0);
    EXPECT_LT(lateSound, 3 * onTime) << "peak KiB: " << lateSound << " with late sound, " << onTime << " on time";
    if (!c.clips.empty()) {
      // The render ran to its end: every clip's sound is there, heard or silent.
      double whole = 0;
      // Sums the clip lengths: 3 s for one clip, and 1 + 1 + 1.5 = 3.5 s for three clips.
      for (const VideoClip& k : c.clips) whole += k.end - k.start;
      EXPECT_NEAR(testing::soundSeconds(dir / "out.mp4"), whole, 0.05);
    }
    // In the two-clip case, the clip 1–2 sorts first and fills 1 s. The beep at 3001 s lies 2 s
    // into the clip 2999–3002, so it also lands at 3 s.
    if (!c.beeps.empty()) {
      const std::vector<double> heard = testing::beepTimes(dir / "out.mp4");
      ASSERT_EQ(heard.size(), c.beeps.size());
      // The encoder's priming sets the generated take's sound 6 ms early on its own clock.
      for (size_t i = 0; i < heard.size(); ++i) EXPECT_NEAR(heard[i], c.beeps[i] - 0.006, 0.002);
    }
  }
}

}  // namespace
}  // namespace zm
