/*
 * Drives the process runner end to end with real sh scripts and system tools, through the presets,
 * through run(RunSpec) and through Child directly, and checks the output bytes, the error texts,
 * the time each ending takes, the process group kill, the child's environment, working folder,
 * signal state and descriptors. Small helpers build commands, flatten errors to text and look at
 * /proc. Some tests change process-wide state (environment, PATH, SIGPIPE disposition, signal
 * mask) around the runs and put it back before asserting.
 */
#include "base/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing_files.h"

namespace zm {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A bare "sh", so the runner searches PATH for it with posix_spawnp; no working folder and no
// extra environment entries.
Command sh(const std::string& script) { return Command{"sh", {"-c", script}, "", {}}; }

std::string errorText(const RunOutput& r) { return r.error ? r.error->text : "<none>"; }

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Value of a hex mask line ("SigIgn:\t0000000000001000") in /proc/<pid>/status output.
unsigned long long maskOf(const std::string& status, const std::string& field) {
  // Finds "Field:" and parses the hex digits after it; a missing field yields all bits set, so a
  // test expecting zero fails instead of passing.
  size_t at = status.find(field + ":");
  if (at == std::string::npos) return ~0ULL;
  // Skips the field name and its colon; strtoull itself skips the tab before the digits.
  return std::strtoull(status.c_str() + at + field.size() + 1, nullptr, 16);
}

// The same script through every preset: sh prints only to stdout, so combined and stdout-only
// output agree, and exit 3 becomes "exit status 3".
TEST(ProcessRun, ExitStatusAndOutputFromEveryRunner) {
  Command cmd = sh("echo out; exit 3");
  RunOutput a = runWithTimeout(cmd, seconds(20));
  EXPECT_EQ(a.output, "out\n");
  EXPECT_EQ(errorText(a), "exit status 3");
  RunOutput b = runCombined(cmd);
  EXPECT_EQ(b.output, "out\n");
  EXPECT_EQ(errorText(b), "exit status 3");
  RunOutput c = runStdout(cmd);
  EXPECT_EQ(c.output, "out\n");
  EXPECT_EQ(errorText(c), "exit status 3");

  // printf adds no newline, so the buffer must hold the bytes exactly as written.
  RunOutput ok = runWithTimeout(sh("printf done"), seconds(20));
  EXPECT_EQ(ok.output, "done");
  EXPECT_FALSE(ok.error.has_value());
}

TEST(ProcessRun, CombinedOutputKeepsArrivalOrder) {
  Command cmd = sh("echo a; echo b >&2; echo c");
  // Both presets send stderr into the stdout pipe (Stdio::ToStdout), so "b" lands between "a" and
  // "c".
  EXPECT_EQ(runWithTimeout(cmd, seconds(20)).output, "a\nb\nc\n");
  EXPECT_EQ(runCombined(cmd).output, "a\nb\nc\n");
}

TEST(ProcessRun, StdoutOnlyDropsAndDrainsStderr) {
  // 2 MB on stderr is far more than a pipe holds: an undrained stderr would stall the tool.
  RunOutput r = runStdout(sh("head -c 2000000 /dev/zero >&2; echo ok"));
  EXPECT_EQ(r.output, "ok\n");
  EXPECT_FALSE(r.error.has_value()) << errorText(r);
}

TEST(ProcessRun, StderrOnlyDropsAndDrainsStdout) {
  // The stdout flood is read and dropped while only stderr is kept; without draining, head would
  // block and the run would never end.
  RunOutput r = runStderr(sh("head -c 2000000 /dev/zero; echo OUT; echo err >&2; exit 1"));
  EXPECT_EQ(r.output, "err\n");
  EXPECT_EQ(errorText(r), "exit status 1");
}

TEST(ProcessRun, DeadlineKillsAndKeepsOutputSoFar) {
  struct Case {
    const char* name;
    std::string script;
    std::string output;
  };
  // Each case leaves a different thing holding the run open: the tool, a grandchild holding the
  // pipe, or a tool with no pipes left.
  const Case cases[] = {
      {"plain sleep", "echo before; sleep 10", "before\n"},
      // A grandchild keeps the pipe open: only a kill of the whole group lets EOF arrive.
      {"grandchild holds pipe", "(sleep 10; echo x) & echo started; sleep 10", "started\n"},
      // The pipe closes at once but the tool keeps running.
      {"outputs closed", "echo gone; exec >&- 2>&-; sleep 10", "gone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = Clock::now();
    // With a 1 s deadline, durationText(1000 ms) gives "1s"; the upper bound of 5 s leaves room
    // for the drain of at most 2 s after the kill.
    RunOutput r = runWithTimeout(sh(c.script), seconds(1));
    double took = secondsSince(t0);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(errorText(r), "tempo esgotado (1s)");
    EXPECT_GE(took, 0.9);
    EXPECT_LT(took, 5.0);
  }
}

TEST(ProcessRun, StopCheckKillsTheWholeGroup) {
  struct Case {
    const char* name;
    std::string script;
  };
  // A silent tool wakes no pipe read, and one that closed its outputs is waited on as a process.
  const Case cases[] = {
      {"silent", "echo before >&2; sleep 10 & sleep 10"},
      {"outputs closed", "echo before >&2; exec >&- 2>&-; sleep 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = Clock::now();
    std::atomic<int> asked{0};
    // The comma counts each question, then answers true once more than a second has passed since
    // t0.
    RunOutput r = runStderr(sh(c.script), [&] { return ++asked, secondsSince(t0) > 1.0; });
    double took = secondsSince(t0);
    EXPECT_EQ(r.output, "before\n");
    EXPECT_EQ(errorText(r), "interrompido");
    EXPECT_GE(took, 1.0);
    EXPECT_LT(took, 4.0);
    // The stop is asked every 250 ms while the tool runs, so over a second it is asked several
    // times; two is the least this asserts.
    EXPECT_GE(asked.load(), 2);
  }
  // A stop that never answers true changes nothing about a run that ends by itself.
  RunOutput r = runStderr(sh("sleep 0.6; echo err >&2; exit 3"), [] { return false; });
  EXPECT_EQ(r.output, "err\n");
  EXPECT_EQ(errorText(r), "exit status 3");
}

// The one runner's endings: every combination of deadline and stop check, a tool that closes
// its outputs and carries on, and the child handed out and back.
TEST(ProcessRun, OneRunnerEndsAtDeadlineStopOrExit) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<milliseconds> deadline;
    double stopAfter;  // seconds; < 0: no stop check
    std::string want;
  };
  // Each case has one ending: stopAfter 20 or a 20 s deadline never fires before a 0.3 s exit,
  // while 800 ms or 0.8 s fires long before sleep 10 ends.
  const Case cases[] = {
      {"exit, neither", "sleep 0.3; exit 4", std::nullopt, -1, "exit status 4"},
      {"exit before the deadline", "sleep 0.3", seconds(20), -1, "<none>"},
      {"exit before the stop", "sleep 0.3", std::nullopt, 20, "<none>"},
      {"deadline first", "sleep 10", milliseconds(800), 20, "tempo esgotado (800ms)"},
      {"stop first", "sleep 10", seconds(20), 0.8, "interrompido"},
      {"deadline, outputs closed", "exec >&- 2>&-; sleep 10", milliseconds(800), -1, "tempo esgotado (800ms)"},
      {"stop, outputs closed", "exec >&- 2>&-; sleep 10", std::nullopt, 0.8, "interrompido"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunSpec spec;
    spec.cmd = sh(c.script);
    spec.deadline = c.deadline;
    auto t0 = Clock::now();
    // The lambda holds t0 and c by reference; both outlive run() within this iteration.
    if (c.stopAfter >= 0) spec.stop = [&] { return secondsSince(t0) > c.stopAfter; };
    std::vector<bool> handed;  // true: a child, false: null
    // run() hands the child out once after start and null once at the end, on the exit path and
    // the kill path alike.
    spec.onChild = [&](const std::shared_ptr<Child>& child) { handed.push_back(child != nullptr); };
    std::optional<Error> error = run(spec);
    EXPECT_EQ(error ? error->text : "<none>", c.want);
    EXPECT_LT(secondsSince(t0), 5.0);
    EXPECT_EQ(handed, (std::vector<bool>{true, false}));
  }
  // A start failure hands out no child.
  RunSpec missing;
  // A path with a slash that does not exist: spawn fails, run() returns the start error before
  // onChild is ever called.
  missing.cmd = Command{"/nonexistent/tool", {}, "", {}};
  missing.onChild = [](const std::shared_ptr<Child>&) { ADD_FAILURE() << "no child was started"; };
  EXPECT_TRUE(run(missing).has_value());
}

TEST(ProcessRun, OneRunnerReadsLinesOrBytesPerStream) {
  RunSpec spec;
  spec.cmd = sh("printf 'a\\r\\nbb\\n0123456789tail'; printf 'e1\\ne2' >&2");
  std::vector<std::string> out, err;
  spec.out.lines = [&](std::string_view l) { out.emplace_back(l); };
  spec.out.maxLine = 4;
  spec.err.bytes = [&](std::string_view b) { err.emplace_back(b); };
  EXPECT_FALSE(run(spec).has_value());
  // maxLine 4 in Pieces mode: "a\r\n" loses both ending bytes, "0123456789tail" is cut every 4
  // bytes, and the final "il" without a newline arrives from finish().
  EXPECT_EQ(out, (std::vector<std::string>{"a", "bb", "0123", "4567", "89ta", "il"}));
  std::string errBytes;
  // Bytes may come in any number of pieces, so they are joined before comparing.
  for (const std::string& b : err) errBytes += b;
  EXPECT_EQ(errBytes, "e1\ne2");

  // Standard error combined into standard output, or dropped.
  std::string both, none;
  RunSpec combined;
  combined.cmd = sh("echo a; echo b >&2; echo c");
  combined.errTo = Stdio::ToStdout;
  combined.out.bytes = [&](std::string_view b) { both.append(b); };
  EXPECT_FALSE(run(combined).has_value());
  EXPECT_EQ(both, "a\nb\nc\n");
  // The copy keeps combined's command; with Stdio::Null the "b" on stderr never reaches the
  // reader.
  RunSpec dropped = combined;
  dropped.errTo = Stdio::Null;
  dropped.out.bytes = [&](std::string_view b) { none.append(b); };
  EXPECT_FALSE(run(dropped).has_value());
  EXPECT_EQ(none, "a\nc\n");
}

// True when pid is gone or a zombie (killed, waiting for init to collect it).
bool deadProcess(long pid) {
  // A missing /proc entry means the process is gone.
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return true;
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  std::string stat(buf, n);
  // The state letter follows the last ')' and a space; searching from the end copes with a command
  // name that itself holds ')'.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

TEST(ProcessRun, DeadlineKillsGrandchildrenToo) {
  // $! prints the background sleep's pid before the shell blocks, and the kill at the deadline
  // keeps that output.
  RunOutput r = runWithTimeout(sh("sleep 10 & echo $!; sleep 10"), seconds(1));
  EXPECT_EQ(errorText(r), "tempo esgotado (1s)");
  long grandchild = std::atol(r.output.c_str());
  ASSERT_GT(grandchild, 0) << r.output;
  auto t0 = Clock::now();
  while (!deadProcess(grandchild) && secondsSince(t0) < 5) usleep(10000);
  EXPECT_TRUE(deadProcess(grandchild));
  // Clears up a grandchild that outlived the check, so a failing run leaves no sleep behind.
  if (!deadProcess(grandchild)) ::kill(static_cast<pid_t>(grandchild), SIGKILL);
}

TEST(ProcessRun, StartErrors) {
  struct Case {
    Command cmd;
    std::string error;
  };
  // Bare name: the PATH message. Absolute path: the lower-cased C library text. Missing folder:
  // caught by the stat before spawning. A file as folder: spawn fails at chdir and dirProblem
  // reports ENOTDIR.
  const Case cases[] = {
      {Command{"zm-no-such-tool-7f3a", {}, "", {}},
       "exec: \"zm-no-such-tool-7f3a\": executable file not found in $PATH"},
      {Command{"/nonexistent/zm-tool", {}, "", {}},
       "fork/exec /nonexistent/zm-tool: no such file or directory"},
      {Command{"sh", {"-c", "true"}, "/nonexistent-zm-dir", {}},
       "chdir /nonexistent-zm-dir: no such file or directory"},
      {Command{"sh", {"-c", "true"}, "/etc/hostname", {}}, "chdir /etc/hostname: not a directory"},
      {Command{"", {}, "", {}}, "exec: no command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd.program + " in " + c.cmd.dir);
    // Every preset and Child::start must give the same text, and a failed start gives empty
    // output.
    for (RunOutput r : {runWithTimeout(c.cmd, seconds(5)), runCombined(c.cmd), runStdout(c.cmd)}) {
      EXPECT_EQ(errorText(r), c.error);
      EXPECT_EQ(r.output, "");
    }
    auto child = Child::start(c.cmd);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().text, c.error);
  }
}

TEST(ProcessRun, EnvironmentDropsTokenAndAppliesOverrides) {
  // Set in this process before the run, since the child's environment is built from environ at
  // start.
  setenv("ZV_AUTH_TOKEN", "secret-token", 1);
  setenv("ZM_TEST_KEEP", "parent", 1);
  setenv("ZM_TEST_INHERITED", "yes", 1);
  // The name ends at the first '=', so the value of ZM_TEST_NEW keeps its second '='.
  Command cmd{"env", {}, "", {"ZM_TEST_KEEP=child", "ZM_TEST_NEW=x=y"}};
  RunOutput r = runStdout(cmd);
  unsetenv("ZV_AUTH_TOKEN");
  unsetenv("ZM_TEST_KEEP");
  unsetenv("ZM_TEST_INHERITED");
  ASSERT_FALSE(r.error.has_value()) << errorText(r);
  // A leading "\n" lets the first line match the "\nNAME=" patterns too.
  std::string env = "\n" + r.output;
  EXPECT_EQ(env.find("secret-token"), std::string::npos);
  EXPECT_EQ(env.find("\nZV_AUTH_TOKEN="), std::string::npos);
  EXPECT_NE(env.find("\nZM_TEST_INHERITED=yes\n"), std::string::npos);
  EXPECT_NE(env.find("\nZM_TEST_NEW=x=y\n"), std::string::npos);
  EXPECT_NE(env.find("\nZM_TEST_KEEP=child\n"), std::string::npos);
  EXPECT_EQ(env.find("\nZM_TEST_KEEP=parent\n"), std::string::npos);
}

TEST(ProcessRun, WorkingFolder) {
  testing::TempDir tmp;
  const std::string& dir = tmp.path();
  // pwd prints the folder the child changed into, not the test's own.
  RunOutput r = runStdout(Command{"pwd", {}, dir, {}});
  // A relative program path is looked up from the working folder.
  {
    FILE* f = std::fopen((dir + "/tool.sh").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\necho from-tool\n", f);
    std::fclose(f);
    chmod((dir + "/tool.sh").c_str(), 0755);
  }
  // The program holds a '/', so it is spawned without a PATH search and resolved after the chdir
  // into dir.
  RunOutput rel = runStdout(Command{"./tool.sh", {}, dir, {}});
  EXPECT_EQ(r.output, dir + "\n");
  EXPECT_EQ(rel.output, "from-tool\n");
  EXPECT_FALSE(rel.error.has_value()) << errorText(rel);
}

TEST(ProcessRun, ChildGetsDefaultSignalsAndNoStrayDescriptors) {
  // The server ignores SIGPIPE and threads may block signals; neither may reach a tool.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  // The parent ignores SIGPIPE and blocks SIGUSR1; the spawn attributes must give the child an
  // empty mask and SIGPIPE's default action.
  sigaction(SIGPIPE, &ign, &old);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  // Opened without O_CLOEXEC, so only the closefrom(3) file action keeps it out of the child.
  int stray = open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(stray, 3);

  RunOutput status = runStdout(Command{"cat", {"/proc/self/status"}, "", {}});
  RunOutput fds = runStdout(Command{"ls", {"/proc/self/fd"}, "", {}});
  // When head exits after one line, yes gets SIGPIPE at its default and dies, so the pipeline ends
  // well inside the deadline.
  RunOutput pipeline = runWithTimeout(sh("yes | head -1"), seconds(20));

  // Restored before the assertions, because a failing ASSERT returns early and would leave the
  // process changed.
  close(stray);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);

  ASSERT_FALSE(status.error.has_value()) << errorText(status);
  // /proc shows signal n as bit n-1 of the mask.
  EXPECT_EQ(maskOf(status.output, "SigIgn") & (1ULL << (SIGPIPE - 1)), 0u) << status.output;
  EXPECT_EQ(maskOf(status.output, "SigBlk"), 0u) << status.output;
  // 3 is the folder ls itself opens to list.
  EXPECT_EQ(fds.output, "0\n1\n2\n3\n");
  EXPECT_EQ(pipeline.output, "y\n");
  EXPECT_FALSE(pipeline.error.has_value()) << errorText(pipeline);
}

TEST(ProcessChild, OwnProcessGroup) {
  // $$ is the shell itself, the spawned process; its group id equals its pid because the spawn
  // sets pgroup 0.
  RunOutput r = runStdout(sh("echo $$; ps -o pgid= -p $$"));
  ASSERT_FALSE(r.error.has_value()) << errorText(r);
  std::istringstream in(r.output);
  long pid = 0, pgid = 0;
  in >> pid >> pgid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pid, pgid);
}

TEST(ProcessChild, PipesBothWaysAndSeparateStreams) {
  // cat echoes stdin; closeStdin sends EOF, so cat exits and readBoth sees EOF on stdout.
  auto c = Child::start(Command{"cat", {}, "", {}}, StdioPlan{Stdio::Pipe, Stdio::Pipe, Stdio::Null});
  ASSERT_TRUE(c.has_value()) << c.error().text;
  ASSERT_EQ(write((*c)->stdinFd(), "hello", 5), 5);
  (*c)->closeStdin();
  EXPECT_EQ((*c)->stdinFd(), -1);
  std::string out;
  readBoth((*c)->stdoutFd(), &out, -1, nullptr);
  EXPECT_EQ(out, "hello");
  EXPECT_TRUE((*c)->wait().ok());

  // Separate pipes for stdout and stderr, read together by readBoth so neither can fill and block
  // the shell.
  auto s = Child::start(sh("echo o; echo e >&2; exit 4"), StdioPlan{Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  ASSERT_TRUE(s.has_value()) << s.error().text;
  std::string o, e;
  readBoth((*s)->stdoutFd(), &o, (*s)->stderrFd(), &e);
  EXPECT_EQ(o, "o\n");
  EXPECT_EQ(e, "e\n");
  ExitStatus st = (*s)->wait();
  EXPECT_EQ(st.code, 4);
  EXPECT_EQ(st.signal, 0);
}

TEST(ProcessChild, KillRunningChildFromAnotherThread) {
  auto c = Child::start(Command{"sleep", {"30"}, "", {}}, StdioPlan{Stdio::Null, Stdio::Null, Stdio::Null});
  ASSERT_TRUE(c.has_value()) << c.error().text;
  Child& child = **c;
  ExitStatus st;
  auto t0 = Clock::now();
  // wait() blocks in another thread; kill() must not queue behind it.
  std::thread waiter([&] { st = child.wait(); });
  // Fails after 50 ms while sleep runs; meanwhile wait() in the other thread blocks without
  // holding the lock, so kill() is not held up.
  EXPECT_FALSE(child.waitFor(milliseconds(50)));
  child.kill();
  waiter.join();
  EXPECT_LT(secondsSince(t0), 10.0);
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_EQ(st.code, -1);
  ASSERT_TRUE(st.error().has_value());
  EXPECT_EQ(st.error()->text, "signal: killed");
  EXPECT_TRUE(child.exited());
}

TEST(ProcessChild, KillAfterReapIsHarmlessAndStatusStays) {
  auto c = Child::start(Command{"sh", {"-c", "exit 7"}, "", {}}, StdioPlan{Stdio::Null, Stdio::Null, Stdio::Null});
  ASSERT_TRUE(c.has_value()) << c.error().text;
  // waitFor reaps the child; the kills after it find reaped_ set, send nothing, and the stored
  // exit 7 stays.
  ASSERT_TRUE((*c)->waitFor(seconds(20)));
  EXPECT_TRUE((*c)->exited());
  (*c)->kill();
  (*c)->kill();
  ExitStatus st = (*c)->wait();
  EXPECT_EQ(st.code, 7);
  EXPECT_EQ(st.signal, 0);
  EXPECT_EQ((*c)->wait().code, 7);
}

TEST(ProcessChild, DestructorKillsAndReaps) {
  pid_t pid;
  {
    // The default plan: stdout piped, stderr into it, stdin from /dev/null.
    auto c = Child::start(Command{"sleep", {"30"}, "", {}});
    ASSERT_TRUE(c.has_value()) << c.error().text;
    pid = (*c)->pid();
    EXPECT_FALSE((*c)->exited());
  }
  // Reaped: the pid is gone, not a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ProcessChild, SignalDeathText) {
  // The shell sends SIGTERM to itself, so the status carries that signal's name.
  RunOutput r = runWithTimeout(sh("kill -TERM $$"), seconds(20));
  EXPECT_EQ(errorText(r), "signal: terminated");
}

TEST(ExitStatusText, Table) {
  struct Case {
    ExitStatus st;
    const char* text;  // nullptr: no error
  };
  // Signal 40 has no entry in signalName, so its number is printed instead.
  const Case cases[] = {
      {{0, 0, false}, nullptr},
      {{1, 0, false}, "exit status 1"},
      {{255, 0, false}, "exit status 255"},
      {{-1, SIGKILL, false}, "signal: killed"},
      {{-1, SIGTERM, false}, "signal: terminated"},
      {{-1, SIGINT, false}, "signal: interrupt"},
      {{-1, SIGHUP, false}, "signal: hangup"},
      {{-1, SIGPIPE, false}, "signal: broken pipe"},
      {{-1, SIGQUIT, false}, "signal: quit"},
      {{-1, SIGABRT, false}, "signal: aborted"},
      {{-1, SIGSEGV, false}, "signal: segmentation fault"},
      {{-1, SIGSEGV, true}, "signal: segmentation fault (core dumped)"},
      {{-1, 40, false}, "signal: signal 40"},
  };
  for (const Case& c : cases) {
    auto e = c.st.error();
    if (!c.text) {
      EXPECT_FALSE(e.has_value());
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.text;
    EXPECT_EQ(e->text, c.text);
  }
}

TEST(DurationText, Table) {
  struct Case {
    long long ms;
    const char* text;
  };
  // Under 1000 ms prints milliseconds; otherwise hours, minutes and seconds with trailing zeros
  // cut from the fraction: 61001 gives m=1, s=1, frac=001, so "1m1.001s".
  const Case cases[] = {
      {0, "0s"},          {1, "1ms"},          {250, "250ms"},        {999, "999ms"},
      {1000, "1s"},       {1500, "1.5s"},      {1250, "1.25s"},       {45000, "45s"},
      {59999, "59.999s"}, {60000, "1m0s"},     {90000, "1m30s"},      {61001, "1m1.001s"},
      {180000, "3m0s"},   {600000, "10m0s"},   {1200000, "20m0s"},    {3600000, "1h0m0s"},
      {9005000, "2h30m5s"}, {90000000, "25h0m0s"}, {-1500, "-1.5s"},
  };
  for (const Case& c : cases) EXPECT_EQ(durationText(milliseconds(c.ms)), c.text) << c.ms;
}


TEST(LookBin, SearchesPathThenFixedFolders) {
  testing::TempDir t;
  std::string bin = t.path() + "/bin";
  std::filesystem::create_directories(bin + "/dirtool");
  { std::ofstream(bin + "/mytool") << "#!/bin/sh\n"; }
  chmod((bin + "/mytool").c_str(), 0755);
  { std::ofstream(bin + "/noexec") << "x"; }
  const char* old = getenv("PATH");
  std::string saved = old ? old : "";
  // Of ".", bin, the empty entry and "relative/dir", only the absolute bin counts.
  setenv("PATH", (".:" + bin + "::relative/dir").c_str(), 1);
  EXPECT_EQ(lookBin("mytool"), bin + "/mytool");
  EXPECT_EQ(lookBin("noexec"), "");   // in PATH but not executable, nowhere else
  EXPECT_EQ(lookBin("dirtool"), "");  // a folder never counts
  // sh is not in this PATH, so the fixed folders are tried in order; the expected path assumes sh
  // is first found in /usr/bin.
  EXPECT_EQ(lookBin("sh"), "/usr/bin/sh");  // not in PATH: the fixed folders
  EXPECT_EQ(lookBin("zm-no-such-tool"), "");
  // Puts the saved PATH back; the EXPECTs above do not return early, so this is always reached.
  setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace zm
