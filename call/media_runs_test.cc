#include "call/media_runs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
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
