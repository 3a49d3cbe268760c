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
#include "server/workspace.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;
using std::chrono::milliseconds;

// A stand-in for ffmpeg: a shell script that receives the pass's arguments.
std::string script(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Everything written to stderr (the log) while it lives.
Command shell(const std::string& body) { return Command{"/bin/sh", {"-c", body}, "", {}}; }

TEST(AppendKept, KeepsTheLast2048BytesOnceOver4096) {
  std::string kept;
  appendKept(kept, "a");
  EXPECT_EQ(kept, "a\n");
  kept.assign(4094, 'x');
  appendKept(kept, "y");  // 4096 bytes: not over
  EXPECT_EQ(kept.size(), 4096u);
  appendKept(kept, "z");  // 4098 bytes: cut
  EXPECT_EQ(kept.size(), 2048u);
  EXPECT_TRUE(kept.ends_with("y\nz\n"));
}

TEST(ParseDurationLine, FindsTheInputLength) {
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"  Duration: 00:01:20.50, start: 0.000000, bitrate: 1 kb/s", 80.5},
      {"Duration:00:00:07", 7},
      {"Duration: \t01:02:03.25", 3723.25},
      {"Duration: 00:00:04.", 4},
      {"Duration: N/A, start: 0.0 Duration: 00:00:09.00", 9},
      {"Duration: N/A, start: 0.000000, bitrate: N/A", std::nullopt},
      {"duration: 00:00:01.00", std::nullopt},
      {"Stream #0:0: Video: vp8", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(parseDurationLine(line), want) << line;
}

TEST(ProgressPercent, OnlyOutTimeLinesWithAKnownTotal) {
  struct Case {
    std::string line;
    double total;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"out_time_us=10000000", 40, 25},
      {"  out_time_us=40250000\r", 80.5, 50},
      {"out_time_us=39999999", 40, 99},
      {"out_time_us=N/A", 40, std::nullopt},
      {"out_time_us=10000000", 0, std::nullopt},
      {"out_time_ms=10000000", 40, std::nullopt},
      {"out_time_us=12abc", 40, std::nullopt},
      {"out_time_us=-5", 40, 0},
      {"out_time_us=1e300", 1, 1000},
      {"out_time_us=-1e300", 1, -1000},
      {"out_time_us=nan", 1, std::nullopt},
      {"progress=continue", 40, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(progressPercent(c.line, c.total), c.want) << c.line;
}

TEST(GifFilter, RateAndWidth) {
  const std::string palette =
      ",split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=dither=bayer:bayer_scale=5:diff_mode="
      "rectangle";
  EXPECT_EQ(gifFilter(10, 641), "fps=10,scale=640:-2:flags=lanczos" + palette);
  EXPECT_EQ(gifFilter(0, 1), "fps=15" + palette);
  EXPECT_EQ(gifFilter(-3, 2), "fps=15,scale=2:-2:flags=lanczos" + palette);
}

TEST(CompactionLogLine, PercentWithoutDecimalsHalfToEven) {
  EXPECT_EQ(compactionLogLine(4000000, 3000000), "render: compactação 4000000 → 3000000 bytes (75%)");
  EXPECT_EQ(compactionLogLine(200, 1), "render: compactação 200 → 1 bytes (0%)");
  EXPECT_EQ(compactionLogLine(8, 1), "render: compactação 8 → 1 bytes (12%)");
  EXPECT_EQ(compactionLogLine(3, 2), "render: compactação 3 → 2 bytes (67%)");
}

// ---- runRenderProgress, over shell stand-ins ----

struct Progress {
  std::mutex mu;
  std::vector<int> seen;
  std::function<void(int)> cb() {
    return [this](int p) {
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(p);
    };
  }
};

TEST(RunRenderProgress, TotalFromTheExpectedLengthOrTheReportedDuration) {
  TempDir tmp;
  const std::string seen = tmp / "seen";
  // The two pipes are read by two threads: the progress line is repeated until the callback
  // has seen it (bounded), whichever thread gets there first.
  const std::string body =
      "echo 'Input #0' >&2; echo '  Duration: 00:01:20.50, start: 0' >&2; i=0;"
      "while [ ! -e '" + seen + "' ] && [ $i -lt 500 ]; do"
      "  printf 'frame=1\\nout_time_us=40250000\\nout_time_us=N/A\\n'; sleep 0.02; i=$((i+1)); done";
  std::mutex mu;
  std::vector<int> got;
  auto cb = [&](int pct) {
    std::lock_guard<std::mutex> l(mu);
    got.push_back(pct);
    std::ofstream(seen).close();
  };
  ProgressRun r = runRenderProgress(shell(body), milliseconds(20000), cb, 0, nullptr);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.kept, "Input #0\n  Duration: 00:01:20.50, start: 0\n");
  ASSERT_FALSE(got.empty());
  for (int pct : got) EXPECT_EQ(pct, 50);

  // A known length wins over what ffmpeg reports.
  fs::remove(seen);
  got.clear();
  r = runRenderProgress(shell(body), milliseconds(20000), cb, 161, nullptr);
  ASSERT_FALSE(got.empty());
  for (int pct : got) EXPECT_EQ(pct, 25);
}

TEST(RunRenderProgress, FailuresAndStartErrors) {
  Progress p;
  ProgressRun r = runRenderProgress(shell("echo 'Error opening input' >&2; exit 3"), milliseconds(20000),
                                    p.cb(), 0, nullptr);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->text, "exit status 3");
  EXPECT_EQ(r.kept, "Error opening input\n");

  r = runRenderProgress(Command{"/nonexistent/ffmpeg", {}, "", {}}, milliseconds(20000), p.cb(), 10, nullptr);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.kept, "");
  EXPECT_TRUE(p.seen.empty());
}

TEST(RunRenderProgress, DeadlineKillsAndKeepsTheTextSoFar) {
  Progress p;
  auto t0 = std::chrono::steady_clock::now();
  ProgressRun r =
      runRenderProgress(shell("echo before >&2; sleep 30 & sleep 30"), milliseconds(2000), p.cb(), 0, nullptr);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->text, "tempo esgotado (2s)");
  EXPECT_EQ(r.kept, "before\n");
  EXPECT_LT(took, std::chrono::seconds(10));  // the whole group died, the pipes closed
}

TEST(RunRenderProgress, DrainsFloodsAndOverlongLines) {
  // 2 MiB without a line break on stderr and 1 MiB of progress noise on stdout: neither pipe
  // may fill up and stall the process.
  Progress p;
  ProgressRun r =
      runRenderProgress(shell("head -c 2097152 /dev/zero | tr '\\0' x >&2; echo >&2; echo last >&2;"
                              "head -c 1048576 /dev/zero | tr '\\0' y; echo; echo out_time_us=5000000"),
                        milliseconds(20000), p.cb(), 10, nullptr);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_TRUE(r.kept.ends_with("x\n\nlast\n")) << r.kept.substr(r.kept.size() - 20);
  EXPECT_LE(r.kept.size(), 4096u);
  EXPECT_EQ(p.seen, std::vector<int>{50});
}

// Makes one of the runner's background tasks fail to start while it lives.
class FailedTaskStart {
 public:
  explicit FailedTaskStart(int task) { failRenderTaskStartForTesting(task); }
  ~FailedTaskStart() { failRenderTaskStartForTesting(-1); }
};

TEST(RunRenderProgress, ATaskThatCannotStartEndsTheRunAtOnce) {
  for (int task : {0, 1, 2}) {
    FailedTaskStart failing(task);
    Progress p;
    auto t0 = std::chrono::steady_clock::now();
    // Without the kill this would hold the run (and the reap) for 30 s.
    ProgressRun r = runRenderProgress(shell("echo begun >&2; exec sleep 30"), milliseconds(60000), p.cb(), 0,
                                      nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << task;
    ASSERT_TRUE(r.error.has_value()) << task;
    EXPECT_EQ(r.error->text, "não consegui acompanhar o ffmpeg: Resource temporarily unavailable") << task;
    EXPECT_TRUE(r.kept.ends_with("não consegui acompanhar o ffmpeg: Resource temporarily unavailable\n"))
        << task << ": " << r.kept;
  }
}

TEST(RunRenderProgress, ACanceledJobKillsTheProcessAtOnce) {
  JobRegistry reg;
  auto job = reg.create("rnd-1", "t", "");
  job->cancel();
  Progress p;
  auto t0 = std::chrono::steady_clock::now();
  ProgressRun r = runRenderProgress(shell("sleep 30"), milliseconds(60000), p.cb(), 0, job.get());
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->text, "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// ---- runRenderJob, with a stand-in ffmpeg ----

class RenderJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setRoot(ws.path());
    fs::create_directories(ws / "out");
  }

  // A plan whose composite holds `composite`, storing into "out".
  RenderPlan plan(const std::string& composite) {
    RenderPlan pl;
    pl.job = reg.create("rnd-" + std::to_string(++n), "t", "");
    pl.scratch = std::make_unique<ScratchDir>("vexa-render-");
    pl.tmpDir = pl.scratch->path();
    tmpDirs.push_back(pl.tmpDir);
    pl.compPath = pl.tmpDir + "/composited.webm";
    pl.outPath = pl.tmpDir + "/final.mp4";
    pl.screenPath = pl.tmpDir + "/tela.webm";
    pl.camPath = pl.tmpDir + "/camera.webm";
    pl.dirAbs = ws / "out";
    pl.dirRel = "out";
    pl.name = "video-final.mp4";
    if (!composite.empty()) writeFile(pl.compPath, composite);
    return pl;
  }

  // Runs the worker and returns the job's snapshot.
  Json run(RenderPlan pl) {
    auto job = pl.job;
    runRenderJob(std::move(pl));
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

const char kLastArg[] = "for a; do last=$a; done;";

TEST_F(RenderJobTest, NoPassStoresTheCompositeUnderAFreeName) {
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
      EXPECT_TRUE(fs::is_empty(ws / "out")) << c.name;
    } else {
      EXPECT_EQ(s["file"], "out/video-final.mp4") << c.name;
      EXPECT_EQ(readFile(ws / "out/video-final.mp4"), c.stored) << c.name;
    }
  }
}

TEST_F(RenderJobTest, ShrinkLogLines) {
  RenderPlan smaller = plan(std::string(4000, 'c'));
  smaller.bin = script(bins / "smaller", std::string(kLastArg) + "head -c 3000 /dev/zero > \"$last\"");
  smaller.shrinking = true;
  smaller.compBytes = 4000;
  smaller.args = {"-y", smaller.outPath};
  RenderPlan failing = plan(std::string(4000, 'c'));
  failing.bin = script(bins / "failing", "printf 'first\\nsecond\\n' >&2; exit 1");
  failing.shrinking = true;
  failing.compBytes = 4000;
  failing.name = "other.mp4";
  testing::LogCapture log;
  run(std::move(smaller));
  run(std::move(failing));
  std::string text = log.text();
  EXPECT_NE(text.find(" render: compactação 4000 → 3000 bytes (75%)\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" render: compactação falhou, mantendo o MP4 do cliente: first second\n"),
            std::string::npos)
      << text;
}

TEST_F(RenderJobTest, AShrinkThatDoesNotShrinkLogsNothing) {
  testing::LogCapture log;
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
  EXPECT_EQ(readFile(ws / "out/v5000.mp4"), std::string(4000, 'c'));
}

TEST_F(RenderJobTest, FfmpegThatCannotStartLeavesOnlyThePrefix) {
  RenderPlan pl = plan("c");
  pl.bin = ws / "no-such-folder/ffmpeg";
  pl.args = {"-y", pl.outPath};
  Json s = run(std::move(pl));
  EXPECT_EQ(s["phase"], "error");
  EXPECT_EQ(s["error"], "O render falhou: ");
  EXPECT_EQ(s["file"], "");
  EXPECT_TRUE(fs::is_empty(ws / "out"));
}

TEST_F(RenderJobTest, ARunThatCannotBeWatchedFailsTheJobWithTheReason) {
  FailedTaskStart failing(1);
  RenderPlan pl = plan("c");
  pl.bin = script(bins / "ffmpeg", std::string(kLastArg) + "printf x > \"$last\"; exec sleep 30");
  pl.args = {"-y", pl.outPath};
  Json s = run(std::move(pl));
  EXPECT_EQ(s["phase"], "error");
  EXPECT_EQ(s["error"], "O render falhou: não consegui acompanhar o ffmpeg: Resource temporarily unavailable\n");
  EXPECT_TRUE(fs::is_empty(ws / "out"));
}

TEST_F(RenderJobTest, CancelWhileWaitingForTheLockEndsCanceledWithoutOutput) {
  RenderPlan pl = plan("c");
  pl.bin = script(bins / "ffmpeg", std::string(kLastArg) + "printf x > \"$last\"; touch " + (ws / "ran"));
  pl.args = {"-y", pl.outPath};
  pl.job->cancel();
  Json s = run(std::move(pl));
  EXPECT_EQ(s["phase"], "canceled");
  EXPECT_EQ(s["error"], "cancelado");
  EXPECT_EQ(s["file"], "");
  EXPECT_FALSE(fs::exists(ws / "ran"));
  EXPECT_TRUE(fs::is_empty(ws / "out"));
}

TEST_F(RenderJobTest, GifFailureAndMissingComposite) {
  RenderPlan gif = plan("c");
  gif.skipTranscode = true;
  gif.p.format = "gif";
  gif.bin = script(bins / "ffmpeg", "echo 'palettegen: out of memory'; exit 1");
  Json s = run(std::move(gif));
  EXPECT_EQ(s["error"], "A conversão pra GIF falhou: palettegen: out of memory\n");

  RenderPlan missing = plan("");
  missing.skipTranscode = true;
  s = run(std::move(missing));
  EXPECT_EQ(s["phase"], "error");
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
  gif.bin = script(bins / "ffmpeg", std::string(kLastArg) + "echo \"$@\" > \"$last\"");
  std::string tmp = gif.tmpDir;
  Json s = run(std::move(gif));
  EXPECT_EQ(s["phase"], "done");
  EXPECT_EQ(s["file"], "out/clip.gif");
  EXPECT_EQ(readFile(ws / "out/clip.gif"), "-y -i " + tmp + "/final.mp4 -filter_complex " + gifFilter(10, 641) +
                                          " -loop 0 " + tmp + "/final.gif\n");
}

TEST_F(RenderJobTest, StoreFailure) {
  RenderPlan pl = plan("c");
  pl.skipTranscode = true;
  pl.dirAbs = ws / "gone";
  Json s = run(std::move(pl));
  EXPECT_EQ(s["error"], "Não consegui salvar o vídeo renderizado.");
}

TEST_F(RenderJobTest, ProjectTracksMusicAndDocuments) {
  setenv("ZV_NO_FFMPEG", "1", 1);  // the track remux then keeps the uploads as they are
  fs::create_directories(ws / "notes");
  writeFile(ws / "notes/a.md", "# a");

  RenderPlan pl = plan("video");
  pl.skipTranscode = true;
  pl.projeto = R"( {"edit": {"music": {"id": "file", "file": "song.mp3"}}} )";
  writeFile(pl.screenPath, "screen");
  writeFile(pl.tmpDir + "/music.upload", "music");
  pl.musicPath = pl.tmpDir + "/music.upload";
  pl.docs = {{"notes/a.md", 12.9}, {"notes/a.md", -0.5}, {"missing/b.md", 3}};
  Json s = run(std::move(pl));
  unsetenv("ZV_NO_FFMPEG");
  EXPECT_EQ(s["phase"], "done");
  EXPECT_EQ(readFile(ws / "out/tela.webm"), "screen");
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
  EXPECT_TRUE(recs[0]["createdAt"].get<std::string>().ends_with("Z"));
}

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
    EXPECT_EQ(fs::exists(ws / "out/tela.webm"), c.stored && !c.tracksInPlace) << c.name;
  }
}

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
    EXPECT_NE(readFile(ws / "out/projeto.json"), "music") << music;
  }
}

}  // namespace
}  // namespace zm
