/*
 * Tests the GIF filter text, the shrink log line and runRenderJob end to end. RenderJobTest roots
 * the workspace in a temp folder and builds plans whose composite is a file in a fresh ScratchDir.
 * It runs them through run, which finishes the job as runJob does and returns its snapshot.
 * TearDown then checks that each scratch folder was removed. The ffmpeg binary is a shell script
 * written into bins that writes its last argument (the output path), so each case decides what the
 * pass produces or how it fails.
 */
#include "render/render_job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "base/testing_files.h"
#include "base/testing_log.h"
#include "core/tool_run.h"
#include "core/workspace.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using std::chrono::milliseconds;

// A stand-in for ffmpeg: a shell script that receives the pass's arguments.
std::string script(const std::string& path, const std::string& body) {
  // The script body is whatever the case supplies; the mode is set to 0755 so the runner can exec
  // it directly.
  writeFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}


// Covers the fallback rate, the even width, the skipped scale at width 1 and the held last frame.
TEST(GifFilter, RateAndWidth) {
  const std::string palette =
      ",split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=dither=bayer:bayer_scale=5:diff_mode="
      "rectangle";
  EXPECT_EQ(gifFilter(10, 641), "fps=10,scale=640:-2:flags=lanczos" + palette);
  EXPECT_EQ(gifFilter(0, 1), "fps=15" + palette);
  // A width of 2 is already even and above 1, so it is scaled to 2.
  EXPECT_EQ(gifFilter(-3, 2), "fps=15,scale=2:-2:flags=lanczos" + palette);
  // With the input's length known, the last frame is held to its end.
  EXPECT_EQ(gifFilter(10, 641, 3.04),
            "tpad=stop_mode=clone:stop_duration=0.1,fps=10:start_time=0:eof_action=pass,tpad=stop_mode=clone:stop=30,trim=end_frame=30,"
            "scale=640:-2:flags=lanczos" + palette);
}

// Each case checks the %.0f rounding: 1/200 is 0.5%, which prints as 0.
TEST(CompactionLogLine, PercentWithoutDecimalsHalfToEven) {
  EXPECT_EQ(compactionLogLine(4000000, 3000000), "render: compactação 4000000 → 3000000 bytes (75%)");
  EXPECT_EQ(compactionLogLine(200, 1), "render: compactação 200 → 1 bytes (0%)");
  EXPECT_EQ(compactionLogLine(8, 1), "render: compactação 8 → 1 bytes (12%)");
  EXPECT_EQ(compactionLogLine(3, 2), "render: compactação 3 → 2 bytes (67%)");
}

// ---- runRenderJob, with a stand-in ffmpeg ----

class RenderJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stored files resolve against the workspace root, so each test writes under ws.
    setRoot(ws.path());
    fs::create_directories(ws / "out");
  }

  // A plan whose composite holds `composite`, storing into "out".
  RenderPlan plan(const std::string& composite) {
    RenderPlan pl;
    // A distinct id per plan lets several jobs live in one registry within a test.
    pl.job = reg.create("rnd-" + std::to_string(++n), "t", "");
    pl.scratch = std::make_unique<ScratchDir>("vexa-render-");
    pl.tmpDir = pl.scratch->path();
    // Each folder is remembered so that TearDown can check it was removed.
    tmpDirs.push_back(pl.tmpDir);
    pl.compPath = pl.tmpDir + "/composited.webm";
    pl.outPath = pl.tmpDir + "/final.mp4";
    pl.screenPath = pl.tmpDir + "/tela.webm";
    pl.camPath = pl.tmpDir + "/camera.webm";
    pl.dirAbs = ws / "out";
    pl.dirRel = "out";
    pl.name = "video-final.mp4";
    // An empty composite leaves no file, which the missing-composite case relies on.
    if (!composite.empty()) writeFile(pl.compPath, composite);
    return pl;
  }

  // Runs the worker, ends the job with its outcome as runJob does, and returns the job's
  // snapshot.
  Json run(RenderPlan pl) {
    auto job = pl.job;
    JobOutcome o = runRenderJob(std::move(pl));
    // The outcome goes through finish, so a canceled job reports "canceled" even when a file was
    // stored.
    job->finish(std::move(o.file), std::move(o.err));
    return job->snapshot();
  }

  void TearDown() override {
    for (const auto& t : tmpDirs) EXPECT_FALSE(fs::exists(t)) << "temporary folder left: " << t;
  }

  TempDir ws;
  TempDir bins;
  JobRegistry reg;
  int n = 0;
  std::vector<std::string> tmpDirs;
};

// Shell prefix that leaves the last argument, ffmpeg's output path, in $last.
const char kLastArg[] = "for a; do last=$a; done;";

TEST_F(RenderJobTest, NoPassStoresTheCompositeUnderAFreeName) {
  // A file already under the plan's name forces a free name and must be left untouched.
  writeFile(ws / "out/video-final.mp4", "older");
  RenderPlan pl = plan("composite-bytes");
  pl.skipTranscode = true;
  pl.job->cancel();  // never looked at without a pass: the file is stored, the job says canceled
  Json s = run(std::move(pl));
  EXPECT_EQ(s["phase"], "canceled");
  EXPECT_EQ(s["file"], "out/video-final (1).mp4");
  EXPECT_EQ(readFile(ws / "out/video-final (1).mp4"), "composite-bytes");
  EXPECT_EQ(readFile(ws / "out/video-final.mp4"), "older");
}

// Every case starts from a 4000-byte composite; shrink cases set compBytes to match.
TEST_F(RenderJobTest, PassOutcomes) {
  struct Case {
    const char* name;
    std::string ffmpeg;  // script body; the output is the last argument
    bool shrinking;
    std::string phase, error, stored;
  };
  const std::string c4 = std::string(4000, 'c');
  const Case cases[] = {
      {"pass writes the output", std::string(kLastArg) + "printf rendered > \"$last\"", false, "done", "",
       "rendered"},
      {"pass fails", "echo 'Invalid data found' >&2; exit 1", false, "error",
       "O render falhou: Invalid data found\n", ""},
      {"pass writes nothing", std::string(kLastArg) + ": > \"$last\"", false, "error",
       "O render não gerou saída.", ""},
      {"shrink makes it smaller", std::string(kLastArg) + "head -c 3000 /dev/zero > \"$last\"", true, "done",
       "", std::string(3000, '\0')},
      {"shrink makes it larger", std::string(kLastArg) + "head -c 5000 /dev/zero > \"$last\"", true, "done",
       "", c4},
      {"shrink as large", std::string(kLastArg) + "head -c 4000 /dev/zero > \"$last\"", true, "done", "", c4},
      {"shrink fails", "echo 'x264 broke' >&2; exit 1", true, "done", "", c4},
  };
  for (const Case& c : cases) {
    fs::remove_all(ws / "out");
    fs::create_directories(ws / "out");
    RenderPlan pl = plan(c4);
    pl.bin = script(bins / "ffmpeg", c.ffmpeg);
    pl.shrinking = c.shrinking;
    pl.compBytes = c.shrinking ? 4000 : 0;
    pl.args = {"-progress", "pipe:1", "-nostats", "-y", "-i", pl.compPath, pl.outPath};
    Json s = run(std::move(pl));
    EXPECT_EQ(s["phase"], c.phase) << c.name;
    EXPECT_EQ(s["error"], c.error) << c.name;
    if (c.stored.empty()) {
      EXPECT_EQ(s["file"], "") << c.name;
      // On failure nothing may reach the destination folder.
      EXPECT_TRUE(fs::is_empty(ws / "out")) << c.name;
    } else {
      EXPECT_EQ(s["file"], "out/video-final.mp4") << c.name;
      EXPECT_EQ(readFile(ws / "out/video-final.mp4"), c.stored) << c.name;
    }
  }
}

TEST_F(RenderJobTest, ShrinkLogLines) {
  RenderPlan smaller = plan(std::string(4000, 'c'));
  // Separate script names let both plans run in one test without overwriting each other.
  smaller.bin = script(bins / "smaller", std::string(kLastArg) + "head -c 3000 /dev/zero > \"$last\"");
  smaller.shrinking = true;
  smaller.compBytes = 4000;
  smaller.args = {"-y", smaller.outPath};
  RenderPlan failing = plan(std::string(4000, 'c'));
  failing.bin = script(bins / "failing", "printf 'first\\nsecond\\n' >&2; exit 1");
  failing.shrinking = true;
  failing.compBytes = 4000;
  // A different name keeps the second output from taking a free variant of the first.
  failing.name = "other.mp4";
  testing::LogCapture log;
  run(std::move(smaller));
  run(std::move(failing));
  std::string text = log.text();
  EXPECT_NE(text.find(" render: compactação 4000 → 3000 bytes (75%)\n"), std::string::npos) << text;
  // The two stderr lines arrive joined by a space, on one log line.
  EXPECT_NE(text.find(" render: compactação falhou, mantendo o MP4 do cliente: first second\n"),
            std::string::npos)
      << text;
}

TEST_F(RenderJobTest, AShrinkThatDoesNotShrinkLogsNothing) {
  testing::LogCapture log;
  // An equal and a larger result both fall back to the composite without a log line.
  for (int size : {4000, 5000}) {
    RenderPlan pl = plan(std::string(4000, 'c'));
    pl.bin = script(bins / ("ffmpeg" + std::to_string(size)),
                    std::string(kLastArg) + "head -c " + std::to_string(size) + " /dev/zero > \"$last\"");
    pl.shrinking = true;
    pl.compBytes = 4000;
    pl.name = "v" + std::to_string(size) + ".mp4";
    pl.args = {"-y", pl.outPath};
    EXPECT_EQ(run(std::move(pl))["phase"], "done") << size;
  }
  std::string text = log.text();
  EXPECT_EQ(text.find("compactação"), std::string::npos) << text;
  // The larger result was thrown away and the composite stored instead.
  EXPECT_EQ(readFile(ws / "out/v5000.mp4"), std::string(4000, 'c'));
}

TEST_F(RenderJobTest, FfmpegThatCannotStartLeavesOnlyThePrefix) {
  RenderPlan pl = plan("c");
  // A binary in a missing folder cannot start; the job error is the prefix with an empty tail.
  pl.bin = ws / "no-such-folder/ffmpeg";
  pl.args = {"-y", pl.outPath};
  Json s = run(std::move(pl));
  EXPECT_EQ(s["phase"], "error");
  EXPECT_EQ(s["error"], "O render falhou: ");
  EXPECT_EQ(s["file"], "");
  EXPECT_TRUE(fs::is_empty(ws / "out"));
}

TEST_F(RenderJobTest, CancelWhileWaitingForTheLockEndsCanceledWithoutOutput) {
  RenderPlan pl = plan("c");
  pl.bin = script(bins / "ffmpeg", std::string(kLastArg) + "printf x > \"$last\"; touch " + (ws / "ran"));
  pl.args = {"-y", pl.outPath};
  // Canceling before the run means the lock-holding branch never starts the script, so "ran" must
  // not exist.
  pl.job->cancel();
  Json s = run(std::move(pl));
  EXPECT_EQ(s["phase"], "canceled");
  EXPECT_EQ(s["error"], "cancelado");
  EXPECT_EQ(s["file"], "");
  EXPECT_FALSE(fs::exists(ws / "ran"));
  EXPECT_TRUE(fs::is_empty(ws / "out"));
}

// Covers a failing conversion and a failing move of the composite.
TEST_F(RenderJobTest, GifFailureAndMissingComposite) {
  RenderPlan gif = plan("c");
  gif.skipTranscode = true;
  gif.p.format = "gif";
  // The script writes to stdout, and the expected error shows that stdout reaches the conversion's
  // message.
  gif.bin = script(bins / "ffmpeg", "echo 'palettegen: out of memory'; exit 1");
  Json s = run(std::move(gif));
  EXPECT_EQ(s["error"], "A conversão pra GIF falhou: palettegen: out of memory\n");

  RenderPlan missing = plan("");
  missing.skipTranscode = true;
  s = run(std::move(missing));
  EXPECT_EQ(s["phase"], "error");
  // Only the prefix and the rename step are checked; the OS text that follows can vary.
  EXPECT_TRUE(s["error"].get<std::string>().starts_with("Não consegui preparar o arquivo final: rename "))
      << s;
}

TEST_F(RenderJobTest, GifArgumentsAndOutput) {
  RenderPlan gif = plan("c");
  gif.skipTranscode = true;
  gif.p.format = "gif";
  gif.p.gifFps = 10;
  gif.p.gifWidth = 641;
  gif.name = "clip.gif";
  // The script writes all its arguments into the output file, so the stored GIF holds the exact
  // command line.
  gif.bin = script(bins / "ffmpeg", std::string(kLastArg) + "echo \"$@\" > \"$last\"");
  std::string tmp = gif.tmpDir;
  Json s = run(std::move(gif));
  EXPECT_EQ(s["phase"], "done");
  EXPECT_EQ(s["file"], "out/clip.gif");
  // The input is the pass output final.mp4, and the GIF is written as final.gif in the same
  // scratch folder.
  EXPECT_EQ(readFile(ws / "out/clip.gif"), "-y -format_whitelist matroska,webm,mov,mp4 -protocol_whitelist file -i " + tmp +
                                              "/final.mp4 -filter_complex " + gifFilter(10, 641) +
                                          " -loop 0 " + tmp + "/final.gif\n");
}

TEST_F(RenderJobTest, StoreFailure) {
  RenderPlan pl = plan("c");
  pl.skipTranscode = true;
  // A destination folder that does not exist makes storeUpload fail.
  pl.dirAbs = ws / "gone";
  Json s = run(std::move(pl));
  EXPECT_EQ(s["error"], "Não consegui salvar o vídeo renderizado.");
}

TEST_F(RenderJobTest, ProjectTracksMusicAndDocuments) {
  // The variable is cleared again right after run so that later tests see ffmpeg.
  setenv("ZV_NO_FFMPEG", "1", 1);  // the track remux then keeps the uploads as they are
  fs::create_directories(ws / "notes");
  writeFile(ws / "notes/a.md", "# a");

  RenderPlan pl = plan("video");
  pl.skipTranscode = true;
  pl.projeto = R"( {"edit": {"music": {"id": "file", "file": "song.mp3"}}} )";
  writeFile(pl.screenPath, "screen");
  writeFile(pl.tmpDir + "/music.upload", "music");
  pl.musicPath = pl.tmpDir + "/music.upload";
  // The three entries check that a doc listed twice gets two entries, that seconds are truncated
  // (12.9 gives 12, -0.5 gives 0), and that a missing doc adds nothing.
  pl.docs = {{"notes/a.md", 12.9}, {"notes/a.md", -0.5}, {"missing/b.md", 3}};
  Json s = run(std::move(pl));
  unsetenv("ZV_NO_FFMPEG");
  EXPECT_EQ(s["phase"], "done");
  EXPECT_EQ(readFile(ws / "out/tela.webm"), "screen");
  // Only the screen upload exists, so no camera file is stored.
  EXPECT_FALSE(fs::exists(ws / "out/camera.webm"));  // not uploaded
  EXPECT_EQ(readFile(ws / "out/song.mp3"), "music");
  EXPECT_EQ(readFile(ws / "out/projeto.json"), R"( {"edit": {"music": {"id": "file", "file": "song.mp3"}}} )");
  std::optional<Json> idx = json::parseWhole(readFile(ws / "notes/a.md.recordings.json"));
  ASSERT_TRUE(idx.has_value());
  const Json& recs = (*idx)["recordings"];
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["file"], "out/video-final.mp4");
  EXPECT_EQ(recs[0]["seconds"], 12);
  EXPECT_EQ(recs[1]["seconds"], 0);
  // The timestamp is written in UTC, ending in "Z".
  EXPECT_TRUE(recs[0]["createdAt"].get<std::string>().ends_with("Z"));
}

// Covers which texts store projeto.json and when the screen track is copied along with it.
TEST_F(RenderJobTest, ProjectRules) {
  struct Case {
    const char* name;
    std::string projeto;
    bool tracksInPlace;
    bool stored;  // projeto.json written
  };
  const Case cases[] = {
      {"not JSON", "{", false, false},
      {"blank", "  \n", false, false},
      {"null with spaces", " null ", false, true},
      {"tracks in place", "{}", true, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(ws / "out");
    fs::create_directories(ws / "out");
    RenderPlan pl = plan("video");
    pl.skipTranscode = true;
    pl.projeto = c.projeto;
    pl.p.tracksInPlace = c.tracksInPlace;
    writeFile(pl.screenPath, "screen");
    Json s = run(std::move(pl));
    EXPECT_EQ(s["phase"], "done") << c.name;
    EXPECT_EQ(fs::exists(ws / "out/projeto.json"), c.stored) << c.name;
    if (c.stored) {
      EXPECT_EQ(readFile(ws / "out/projeto.json"), c.projeto) << c.name;
    }
    // The track is copied only when the project is stored and the tracks are not already in place.
    EXPECT_EQ(fs::exists(ws / "out/tela.webm"), c.stored && !c.tracksInPlace) << c.name;
  }
}

// Each of the three names, the output, the project file and the screen track, must be refused as a
// music target.
TEST_F(RenderJobTest, MusicNeverReplacesTheProjectsOwnFiles) {
  for (std::string music : {"video-final.mp4", "projeto.json", "tela.webm"}) {
    fs::remove_all(ws / "out");
    fs::create_directories(ws / "out");
    RenderPlan pl = plan("video");
    pl.skipTranscode = true;
    pl.p.tracksInPlace = true;
    writeFile(ws / "out/tela.webm", "screen");
    pl.projeto = R"({"edit": {"music": {"id": "file", "file": ")" + music + R"("}}})";
    writeFile(pl.tmpDir + "/music.upload", "music");
    pl.musicPath = pl.tmpDir + "/music.upload";
    Json s = run(std::move(pl));
    EXPECT_EQ(s["phase"], "done") << music;
    EXPECT_EQ(readFile(ws / "out/video-final.mp4"), "video") << music;
    EXPECT_EQ(readFile(ws / "out/tela.webm"), "screen") << music;
    // projeto.json is written after the music, so the music bytes must not end up there.
    EXPECT_NE(readFile(ws / "out/projeto.json"), "music") << music;
  }
}

}  // namespace
}  // namespace zm
