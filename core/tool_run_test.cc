/*
 * Tests the tool-running helpers: the pure line parsers and the stderr tail directly, then
 * runFFmpegProgress and runTool end to end, driven by /bin/sh scripts. The scripts exercise exit
 * status, start failure, the deadline, cancellation through a Job, pipe floods, raw binary output,
 * and the thread on which callbacks arrive.
 */
#include "core/tool_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "base/testing_files.h"

namespace zm {
namespace {

using testing::TempDir;
using std::chrono::milliseconds;

// Runs `body` through /bin/sh -c so that each test can script its output, exit status and timing.
Command shell(const std::string& body) { return Command{"/bin/sh", {"-c", body}, "", {}}; }

TEST(AppendKept, KeepsTheLast2048BytesOnceOver4096) {
  std::string kept;
  appendKept(kept, "a");
  EXPECT_EQ(kept, "a\n");
  // 4094 bytes plus "y\n" make exactly 4096, which is kept; adding "z\n" then makes 4098, over the
  // limit, so only the last 2048 bytes remain.
  kept.assign(4094, 'x');
  appendKept(kept, "y");  // 4096 bytes: not over
  EXPECT_EQ(kept.size(), 4096u);
  appendKept(kept, "z");  // 4098 bytes: cut
  EXPECT_EQ(kept.size(), 2048u);
  EXPECT_TRUE(kept.ends_with("y\nz\n"));
}

TEST(ParseDurationLine, FindsTheInputLength) {
  // 01:02:03.25 gives 1*3600 + 2*60 + 3.25 = 3723.25; the lowercase key is not matched.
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
  // 10000000 us is 10 s of 40, so 25%; 39999999 is cut toward zero to 99, not 100; -5 us truncates
  // to 0; plus or minus 1e300 shows the clamp at plus or minus 1000.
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

// ---- runFFmpegProgress, over shell stand-ins ----

struct Progress {
  std::mutex mu;
  std::vector<int> seen;
  // Returns a callback that records each percentage under mu, for tests that read seen after the
  // run.
  std::function<void(int)> cb() {
    return [this](int p) {
      std::lock_guard<std::mutex> l(mu);
      seen.push_back(p);
    };
  }
};

TEST(RunFFmpegProgress, TotalFromTheExpectedLengthOrTheReportedDuration) {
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
  // Creating the seen file tells the script's loop to stop repeating the progress line.
  auto cb = [&](int pct) {
    std::lock_guard<std::mutex> l(mu);
    got.push_back(pct);
    std::ofstream(seen).close();
  };
  // Expected 0: the total comes from stderr's Duration of 80.5 s, so 40.25 s of output is 50%.
  ProgressRun r = runFFmpegProgress(shell(body), milliseconds(20000), cb, 0, nullptr);
  EXPECT_FALSE(r.error.has_value());
  // Only stderr lines are kept; the progress lines on stdout never reach kept.
  EXPECT_EQ(r.kept, "Input #0\n  Duration: 00:01:20.50, start: 0\n");
  ASSERT_FALSE(got.empty());
  for (int pct : got) EXPECT_EQ(pct, 50);

  // A known length wins over what ffmpeg reports.
  std::filesystem::remove(seen);
  got.clear();
  // An expected 161 s overrides the reported 80.5, so the same 40.25 s is 25%.
  r = runFFmpegProgress(shell(body), milliseconds(20000), cb, 161, nullptr);
  ASSERT_FALSE(got.empty());
  for (int pct : got) EXPECT_EQ(pct, 25);
}

TEST(RunFFmpegProgress, FailuresAndStartErrors) {
  Progress p;
  ProgressRun r = runFFmpegProgress(shell("echo 'Error opening input' >&2; exit 3"), milliseconds(20000),
                                    p.cb(), 0, nullptr);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->text, "exit status 3");
  EXPECT_EQ(r.kept, "Error opening input\n");

  // A program that cannot start yields an error with no stderr kept and no progress calls.
  r = runFFmpegProgress(Command{"/nonexistent/ffmpeg", {}, "", {}}, milliseconds(20000), p.cb(), 10, nullptr);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.kept, "");
  EXPECT_TRUE(p.seen.empty());
}

TEST(RunFFmpegProgress, DeadlineKillsAndKeepsTheTextSoFar) {
  Progress p;
  auto t0 = std::chrono::steady_clock::now();
  // The background sleep holds the pipes open, so the run ends only when the deadline's kill
  // reaches the whole process group.
  ProgressRun r =
      runFFmpegProgress(shell("echo before >&2; sleep 30 & sleep 30"), milliseconds(2000), p.cb(), 0, nullptr);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->text, "tempo esgotado (2s)");
  EXPECT_EQ(r.kept, "before\n");
  EXPECT_LT(took, std::chrono::seconds(10));  // the whole group died, the pipes closed
}

TEST(RunFFmpegProgress, DrainsFloodsAndOverlongLines) {
  // 2 MiB without a line break on stderr and 1 MiB of progress noise on stdout: neither pipe
  // may fill up and stall the process.
  Progress p;
  // The 2 MiB stderr line arrives in 1 MiB pieces, and after the blank and "last" lines only a
  // tail within 4096 bytes survives; the 1 MiB stdout line of "y" comes in 64 KiB pieces that
  // never start with out_time_us=, so only 5 s of 10, or 50%, is reported.
  ProgressRun r =
      runFFmpegProgress(shell("head -c 2097152 /dev/zero | tr '\\0' x >&2; echo >&2; echo last >&2;"
                              "head -c 1048576 /dev/zero | tr '\\0' y; echo; echo out_time_us=5000000"),
                        milliseconds(20000), p.cb(), 10, nullptr);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_TRUE(r.kept.ends_with("x\n\nlast\n")) << r.kept.substr(r.kept.size() - 20);
  EXPECT_LE(r.kept.size(), 4096u);
  EXPECT_EQ(p.seen, std::vector<int>{50});
}

TEST(RunTool, NoDeadlineRunsToTheEnd) {
  // A run that names no deadline has none: the tool is never killed for lack of one.
  std::string out;
  ToolRun run;
  run.cmd = shell("sleep 0.3; echo done");
  run.onOut = [&](std::string_view l) { out.append(l); };
  ProgressRun r = runTool(run);
  EXPECT_FALSE(r.error.has_value()) << r.error->text;
  EXPECT_EQ(out, "done");
}

TEST(RunTool, RawOutputArrivesWholeAndInOrder) {
  // Bytes of every value, line breaks and carriage returns included, as a decoder writes them.
  std::string got;
  ToolRun run;
  // Each round prints six bytes, including the carriage return, line feed and NUL that a line
  // reader would strip or split at.
  run.cmd = shell("i=0; while [ $i -lt 300 ]; do printf '\\r\\n\\000\\377ab'; i=$((i+1)); done");
  run.deadline = milliseconds(20000);
  run.onOut = [](std::string_view) { ADD_FAILURE() << "no lines when raw output is asked for"; };
  run.onOutBytes = [&](std::string_view b) { got.append(b); };
  ProgressRun r = runTool(run);
  EXPECT_FALSE(r.error.has_value());
  std::string want;
  for (int i = 0; i < 300; i++) want += std::string("\r\n\0\377ab", 6);
  EXPECT_EQ(got, want);
}

TEST(RunFFmpegProgress, ACanceledJobKillsTheProcessAtOnce) {
  JobRegistry reg;
  auto job = reg.create("rnd-1", "t", "");
  // Canceled before the run: the child is passed to the job as soon as it starts and is killed
  // right away.
  job->cancel();
  Progress p;
  auto t0 = std::chrono::steady_clock::now();
  ProgressRun r = runFFmpegProgress(shell("sleep 30"), milliseconds(60000), p.cb(), 0, job.get());
  ASSERT_TRUE(r.error.has_value());
  // A kill by signal, rather than an exit, shows as "signal: killed", not as the deadline's text.
  EXPECT_EQ(r.error->text, "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}


// ---- runTool, for tools other than ffmpeg ----

TEST(RunTool, HandsOverEachStreamsLinesOnTheCallingThread) {
  std::mutex mu;
  std::vector<std::string> out, err;
  std::vector<std::thread::id> threads;
  ToolRun run;
  // The "\r\n" ending is stripped like "\n", and "tail" with no final newline still arrives as a
  // line.
  run.cmd = shell("printf 'progress = 10%%\\r\\nprogress = 55%%\\n'; echo warn >&2; printf tail");
  run.deadline = milliseconds(20000);
  run.onOut = [&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    out.emplace_back(l);
    threads.push_back(std::this_thread::get_id());
  };
  run.onErr = [&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    err.emplace_back(l);
    threads.push_back(std::this_thread::get_id());
  };
  ProgressRun r = runTool(run);
  EXPECT_FALSE(r.error.has_value()) << r.error->text;
  EXPECT_EQ(out, (std::vector<std::string>{"progress = 10%", "progress = 55%", "tail"}));
  EXPECT_EQ(err, std::vector<std::string>{"warn"});
  EXPECT_EQ(r.kept, "warn\n");
  // Callers keep their state without locks: every line comes on the thread that runs the tool.
  EXPECT_EQ(threads, std::vector<std::thread::id>(4, std::this_thread::get_id()));
}

}  // namespace
}  // namespace zm
