#include "call/media_runs.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing_files.h"
#include "base/testing_media.h"
#include "core/media_tool.h"
#include "core/probe.h"
#include "core/work_files.h"

namespace zm {
namespace {

using testing::exists;
using testing::inode;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Tiny media made once for this file's tests.
class CallMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    auto ff = [](const std::string& args) {
      std::string cmd = "ffmpeg -nostdin -v error -y " + args + " 2>/dev/null";
      return std::system(cmd.c_str()) == 0;
    };
    ok_ = ff("-f lavfi -i testsrc=size=64x48:rate=10:duration=3 -c:v mpeg4 '" + path("v.mp4") + "'") &&
          ff("-f lavfi -i sine=frequency=440:duration=3 -c:a aac '" + path("a.mp4") + "'");
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::string path(const std::string& name) { return *dir_ / name; }
  void SetUp() override {
    ffmpeg = findFFmpeg();
    if (ffmpeg.empty() || !ok_) GTEST_SKIP() << "ffmpeg is needed";
  }
  std::string ffmpeg;
  static TempDir* dir_;
  static bool ok_;
};
TempDir* CallMedia::dir_ = nullptr;
bool CallMedia::ok_ = false;

TEST_F(CallMedia, MuxReplacesItsOutputInsteadOfWritingThroughALink) {
  TempDir d;
  std::string out = d / "cam-av.mp4", linked = d / "camera.mp4";
  writeFile(out, "an earlier import's mux");
  ASSERT_EQ(::link(out.c_str(), linked.c_str()), 0);
  Result<> r = combinarAudioVideo(ffmpeg, path("v.mp4"), path("a.mp4"), 200, out);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_NE(inode(out), inode(linked));
  EXPECT_EQ(readFile(linked), "an earlier import's mux");
  EXPECT_GT(readFile(out).size(), 1000u);
  EXPECT_FALSE(exists(toolOutputName(d / "cam-av.mp4")));
  RunOutput streams = runStdout(
      Command{ffprobeBeside(ffmpeg), {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", out}, "", {}});
  EXPECT_EQ(streams.output, "video\naudio\n");
}

// A browser camera track (irregular frames, a still stretch) keeps every frame at its own time
// through the mux and the delay; only the whole file moves.
TEST_F(CallMedia, MuxAndDelayKeepABrowserTracksFrameTimes) {
  TempDir d;
  testing::BrowserTake shape;
  shape.seconds = 8;
  shape.firstFrame = 0;
  shape.still = {{3, 5}};
  ASSERT_TRUE(testing::writeBrowserTake(d / "take.webm", shape));
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -i '" + d / "take.webm" + "' -map 0:v -c copy '" + d / "cam.webm" +
                         "' -map 0:a -c copy '" + d / "mic.webm" + "'").c_str()),
            0);
  const std::vector<double> source = testing::packetTimes(d / "cam.webm", "v:0");
  ASSERT_GT(source.size(), 100u);
  ASSERT_TRUE(combinarAudioVideo(ffmpeg, d / "cam.webm", d / "mic.webm", 200, d / "av.mp4"));
  ASSERT_TRUE(adiarInicio(ffmpeg, d / "av.mp4", 1500, d / "late.mp4"));
  struct Case {
    std::string file;
    double videoShift, audioStart;
  } cases[] = {{d / "av.mp4", 0, 0.2}, {d / "late.mp4", 1.5, 1.7}};
  for (const Case& c : cases) {
    std::vector<double> got = testing::packetTimes(c.file, "v:0");
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got.size(), source.size()) << c.file;
    for (size_t i = 0; i < got.size(); i++)
      ASSERT_NEAR(got[i], source[i] - source[0] + c.videoShift, 0.002) << c.file << " frame " << i;
    std::vector<double> audio = testing::packetTimes(c.file, "a:0");
    ASSERT_FALSE(audio.empty());
    EXPECT_NEAR(audio.front(), c.audioStart, 0.03) << c.file;
  }
}

// A real browser camera: Chromium's MediaRecorder in its default WebM codecs, VP8 and Opus,
// with a white flash and a beep at the same instants (tests/fixtures/browser-camera). MP4 cannot
// hold VP8, so its lane goes into WebM, with its voice, picture and sound as the browser related
// them; a cursor-less VP8 screen is delayed into WebM as well.
TEST_F(CallMedia, ABrowserCameraInVp8KeepsItsVoiceInStep) {
  TempDir d;
  const std::string take = std::string(ZM_SOURCE_DIR) + "/tests/fixtures/browser-camera/take.webm";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -v error -i '" + take + "' -map 0:v -c copy '" + d / "cam.webm" +
                         "' -map 0:a -c copy '" + d / "mic.webm" + "'").c_str()),
            0);
  const std::vector<double> flashes = testing::flashTimes(take), beeps = testing::beepTimes(take);
  ASSERT_EQ(flashes.size(), 4u);
  ASSERT_EQ(beeps.size(), 4u);
  const std::vector<double> frames = testing::packetTimes(d / "cam.webm", "v:0");
  // Each track's file starts on its own clock: the voice's first packet came 45 ms after the
  // picture's, as the manifest's first-frame times would tell.
  std::vector<double> sound = testing::packetTimes(d / "mic.webm", "a:0");
  ASSERT_FALSE(frames.empty() || sound.empty());
  const double v0 = *std::min_element(frames.begin(), frames.end()), a0 = *std::min_element(sound.begin(), sound.end());
  const double frame = 1.0 / 30;
  for (double movedMs : {0.0, 200.0, -350.0}) {  // the voice moved by the alignment
    SCOPED_TRACE(movedMs);
    const double deltaMs = (a0 - v0) * 1000 + movedMs;
    struct {
      double pictureMoves, soundMoves;
    } c = {(deltaMs < 0 ? -deltaMs / 1000 : 0) - v0, (deltaMs >= 0 ? deltaMs / 1000 : 0) - a0};
    Result<std::string> lane = muxLane(ffmpeg, d / "cam.webm", d / "mic.webm", deltaMs, d / "cam-av");
    ASSERT_TRUE(lane) << lane.error().text;
    EXPECT_EQ(*lane, d / "cam-av.webm");
    EXPECT_FALSE(exists(d / "cam-av.mp4"));
    std::vector<double> got = testing::packetTimes(*lane, "v:0");
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], frames[i] + c.pictureMoves, 0.002) << "frame " << i;
    // What the browser recorded together stays together, moved only by what the alignment moved.
    std::vector<double> f = testing::flashTimes(*lane), b = testing::beepTimes(*lane);
    ASSERT_EQ(f.size(), flashes.size());
    ASSERT_EQ(b.size(), beeps.size());
    for (size_t i = 0; i < f.size(); i++) {
      EXPECT_NEAR(f[i], flashes[i] + c.pictureMoves, frame) << "flash " << i;
      EXPECT_NEAR(b[i], beeps[i] + c.soundMoves, 0.002) << "beep " << i;
      EXPECT_NEAR(b[i] - f[i], beeps[i] - flashes[i] + movedMs / 1000, frame) << "beep " << i;
    }
  }
  Result<std::string> late = delayLane(ffmpeg, d / "cam.webm", 1500, d / "tela-adiada");
  ASSERT_TRUE(late) << late.error().text;
  EXPECT_EQ(*late, d / "tela-adiada.webm");
  std::vector<double> got = testing::packetTimes(*late, "v:0");
  ASSERT_EQ(got.size(), frames.size());
  for (size_t i = 0; i < got.size(); i++) ASSERT_NEAR(got[i], frames[i] + 1.5, 0.002) << "frame " << i;
  // Codecs that MP4 holds stay in MP4.
  Result<std::string> mp4 = muxLane(ffmpeg, path("v.mp4"), path("a.mp4"), 0, d / "v-av");
  ASSERT_TRUE(mp4) << mp4.error().text;
  EXPECT_EQ(*mp4, d / "v-av.mp4");
  EXPECT_EQ(codecOf(ffprobeBeside(ffmpeg), *mp4, "a:0"), "aac");
  EXPECT_EQ(codecOf(ffprobeBeside(ffmpeg), d / "mic.webm", "v:0"), "");
}

TEST_F(CallMedia, AFailedRunLeavesNothingAndTellsTheToolsLastWords) {
  TempDir d;
  std::string out = d / "cam-av.mp4";
  writeFile(out, "before");
  // The "audio" file has no audio stream.
  Result<> r = combinarAudioVideo(ffmpeg, path("v.mp4"), path("v.mp4"), -100, out);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("matches no streams"), std::string::npos) << r.error().text;
  EXPECT_LE(r.error().text.size(), 300u);
  EXPECT_EQ(readFile(out), "before");
  EXPECT_FALSE(exists(toolOutputName(d / "cam-av.mp4")));

  Result<> late = adiarInicio(ffmpeg, path("v.mp4"), 300, d / "tela-adiada.mp4");
  ASSERT_TRUE(late) << late.error().text;
  EXPECT_TRUE(exists(d / "tela-adiada.mp4"));
}

struct ChildRun {
  long result = -1;   // what the run gave back
  long peakKiB = -1;  // the largest tool process's peak resident memory
};

// Runs `fn` in a child process of its own, so that the peak memory of the tools it waits for is
// that run's alone, not that of the tools this test ran before.
template <class Fn>
ChildRun inChild(Fn fn) {
  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    long result = fn();
    rusage ru{};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    ChildRun r{result, ru.ru_maxrss};
    _exit(::write(p[1], &r, sizeof r) == sizeof r ? 0 : 1);
  }
  ::close(p[1]);
  ChildRun r;
  if (::read(p[0], &r, sizeof r) != sizeof r) r = {};
  ::close(p[0]);
  ::waitpid(pid, nullptr, 0);
  return r;
}

// The sound's first time is written by whoever made the file. Every run of the import on a
// track must cost what the same track with its sound from the start costs: the envelope decode
// keeps the first minute of the file's clock (before, the silence up to a late sound was all
// held at once, about 0.4 MiB a second of delay), and the mux and the delay copy packets.
TEST_F(CallMedia, LateSoundCostsNoMoreThanSoundFromTheStart) {
  TempDir d;
  // One picture at 0 s, then 10 s of tone from `soundAt` on, as a room server may store a track.
  auto take = [&](int soundAt) {
    std::string out = d / ("late-" + std::to_string(soundAt) + ".webm");
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i color=c=black:s=32x32:r=1:d=1 -itsoffset " +
                      std::to_string(soundAt) + " -f lavfi -i sine=f=440:d=10 -map 0:v -map 1:a -c:v libvpx -c:a libopus '" +
                      out + "'";
    return std::system(cmd.c_str()) == 0 ? out : "";
  };
  struct Run {
    const char* name;
    std::function<long(const std::string& file)> fn;
  } runs[] = {
      {"envelope",
       [&](const std::string& file) {
         std::optional<std::vector<double>> env = envelopeDeArquivo(ffmpeg, file);
         return env ? static_cast<long>(env->size()) : -1L;
       }},
      {"mux", [&](const std::string& file) { return muxLane(ffmpeg, file, file, 200, file + "-av") ? 1L : -1L; }},
      {"delay", [&](const std::string& file) { return delayLane(ffmpeg, file, 1500, file + "-late") ? 1L : -1L; }},
  };
  struct Case {
    int soundAt;
    long windows;  // -1: no envelope, since no sound falls in the first minute
    std::string file;
  } cases[] = {{0, 1000, take(0)}, {30, 4000, take(30)}, {600, -1, take(600)}};
  for (const Case& c : cases) ASSERT_FALSE(c.file.empty()) << c.soundAt;
  for (const Run& run : runs) {
    const ChildRun base = inChild([&] { return run.fn(cases[0].file); });
    ASSERT_GT(base.peakKiB, 0) << run.name;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(run.name) + " " + std::to_string(c.soundAt));
      ChildRun r = inChild([&] { return run.fn(c.file); });
      if (std::string(run.name) != "envelope") {
        EXPECT_EQ(r.result, 1);
      } else if (c.windows < 0) {
        EXPECT_EQ(r.result, -1);
      } else {
        EXPECT_NEAR(r.result, c.windows, 5);
      }
      EXPECT_LT(r.peakKiB, 2 * base.peakKiB) << "sound from the start: " << base.peakKiB << " KiB";
    }
  }
  // The silence before a sound inside the minute is still there, so the sound keeps its place.
  std::optional<std::vector<double>> at30 = envelopeDeArquivo(ffmpeg, d / "late-30.webm");
  ASSERT_TRUE(at30 && at30->size() > 3100);
  EXPECT_LT((*at30)[2990], 1);
  EXPECT_GT((*at30)[3010], 1000);
}

TEST_F(CallMedia, EnvelopesAndDurations) {
  std::optional<std::vector<double>> a = envelopeDeArquivo(ffmpeg, path("a.mp4"));
  ASSERT_TRUE(a);
  EXPECT_NEAR(static_cast<double>(a->size()), 300, 3);
  EXPECT_FALSE(envelopeDeArquivo(ffmpeg, path("v.mp4")));  // no audio stream
  EXPECT_FALSE(envelopeDeArquivo(ffmpeg, path("none.mp4")));
  // A 3 s envelope is long enough; the video file yields none.
  std::map<std::string, std::vector<double>> envs =
      extrairEnvelopes(ffmpeg, {FaixaAudio{.ID = "a", .Caminho = path("a.mp4")}, FaixaAudio{.ID = "v", .Caminho = path("v.mp4")}});
  EXPECT_EQ(envs.size(), 1u);
  EXPECT_TRUE(envs.contains("a"));

  std::string probe = ffprobeBeside(ffmpeg);
  EXPECT_NEAR(duracaoPorProbe(probe, path("v.mp4")), 3000, 1);
  EXPECT_NEAR(duracaoPorProbe(probe, path("a.mp4")), 3000, 50);  // audio only
  EXPECT_EQ(duracaoPorProbe(probe, path("none.mp4")), 0);
  EXPECT_EQ(duracaoPorProbe("", path("v.mp4")), 0);
}

}  // namespace
}  // namespace zm
