/*
 * Tests AiProc against a fake CLI script under testdata whose behaviour is chosen by the model
 * argument, and which writes its arguments, working folder, environment and input to files named
 * after its pid in the log folder. Each test starts a process through the fixture's start(), which
 * builds the real command line with claudeCommand and points the fake at that log folder. Most
 * tests drive whole turns through runTurn from the chat turn code; the rest call send, next, kill
 * and reaped directly.
 */
#include "assistant/cli_process.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "assistant/chat_turn.h"
#include "base/testing_files.h"

namespace zm {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string kFake = std::string(ZM_SOURCE_DIR) + "/assistant/testdata/fake_claude";

class AiProcTest : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, a write to a pipe whose reader has exited fails with an error instead of
  // ending the test binary, which is the case WritingToAnEndedProcessFails checks.
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  std::shared_ptr<AiProc> start(const std::string& model) {
    Command c = claudeCommand(kFake, model, dir_.path());
    c.env = {"FAKE_CLAUDE_LOG=" + log_.path()};
    auto p = AiProc::start(c);
    EXPECT_TRUE(p) << (p ? "" : p.error().text);
    return p ? *p : nullptr;
  }
  std::string logOf(const AiProc& p, const char* ext) {
    // The fake writes its logs whole as it starts (each is never empty); wait for them,
    // generously on a loaded or instrumented build.
    std::string path = log_ / (std::to_string(p.pid()) + ext);
    std::string text;
    // Polls for at most 1000 × 10 ms = 10 s; if the log never appears the text stays empty and the
    // caller's expectation fails instead of hanging.
    for (int i = 0; i < 1000; ++i) {
      if (testing::exists(path) && !(text = testing::readFile(path)).empty()) break;
      std::this_thread::sleep_for(10ms);
    }
    return text;
  }
  static bool waitReaped(const AiProc& p) {
    // Gives the reader thread up to 500 × 10 ms = 5 s to collect the exit.
    for (int i = 0; i < 500; ++i) {
      if (p.reaped()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static AiProc::Clock::time_point in(std::chrono::milliseconds d) { return AiProc::Clock::now() + d; }

  TempDir dir_, log_;
};

TEST_F(AiProcTest, ArgumentsFolderAndEnvironment) {
  ::setenv("ZV_AUTH_TOKEN", "segredo-do-servidor", 1);
  auto p = start("sonnet");
  ::unsetenv("ZV_AUTH_TOKEN");
  ASSERT_TRUE(p);
  EXPECT_EQ(logOf(*p, ".args"),
            "-p\n--input-format\nstream-json\n--output-format\nstream-json\n--include-partial-messages\n--verbose\n"
            "--model\nsonnet\n--setting-sources\n\n--strict-mcp-config\n--allowedTools\nRead\n--permission-mode\n"
            "default\n");
  EXPECT_EQ(logOf(*p, ".cwd"), dir_.path() + "\n");
  std::string env = logOf(*p, ".env");
  EXPECT_NE(env.find("FAKE_CLAUDE_LOG="), std::string::npos);
  EXPECT_EQ(env.find("segredo-do-servidor"), std::string::npos);
  EXPECT_EQ(env.find("ZV_AUTH_TOKEN"), std::string::npos);
}

TEST_F(AiProcTest, TurnsOnOneProcessKeepTheConversation) {
  auto p = start("sonnet");
  ASSERT_TRUE(p);
  std::string pid = std::to_string(p->pid());
  // Both turns run on the same process: the answer carries the pid and a turn counter, so turn 2
  // answering "turno=2" shows the conversation continued instead of restarting.
  for (int turn = 1; turn <= 2; ++turn) {
    std::vector<std::string> partials;
    int events = 0;
    TurnEnd end = runTurn(*p, "oi <b>", in(10s), [&](const std::string& t) { partials.push_back(t); },
                          [&] { ++events; });
    std::string answer = "ola pid=" + pid + " turno=" + std::to_string(turn);
    EXPECT_EQ(end.kind, TurnEnd::Response);
    EXPECT_EQ(end.text, answer);
    EXPECT_EQ(partials, (std::vector<std::string>{"ola ", answer, answer}));
    EXPECT_EQ(events, 5);  // the noise lines that are no JSON objects never become events
  }
  // Each send writes exactly one line, so the fake's input log is the two message lines back to
  // back.
  EXPECT_EQ(logOf(*p, ".in"), aiUserMessageLine("oi <b>") + aiUserMessageLine("oi <b>"));
}

TEST_F(AiProcTest, OutputEndings) {
  const std::string login =
      "O Claude Code não está logado nesta máquina. Abra Configurações › IA e clique em \"Fazer login\".";
  struct Case {
    const char* model;
    TurnEnd::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      // The complaint is written just before the exit: it is reported every time.
      {"die-login", TurnEnd::OutputEnded, login},
      {"die-silent", TurnEnd::OutputEnded, "a IA encerrou sem resposta"},
      {"err-result", TurnEnd::ResultError, "boom"},
      {"err-empty", TurnEnd::ResultError, "a IA devolveu erro"},
      {"err-login", TurnEnd::ResultError, login},
  };
  // Five cases over three rounds start 15 processes; repeating them exercises the race between the
  // end of the event output and the end of the error output that errorTail waits for.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      auto p = start(c.model);
      ASSERT_TRUE(p);
      TurnEnd end = runTurn(*p, "oi", in(10s), nullptr);
      EXPECT_EQ(end.kind, c.kind) << c.model;
      EXPECT_EQ(end.text, c.text) << c.model;
    }
  }
}

TEST_F(AiProcTest, AnOverlongLineEndsTheOutputAndTheProcess) {
  auto p = start("huge");
  ASSERT_TRUE(p);
  // The overlong line goes past kMaxLine (16 MiB), so the longer 20 s deadline leaves room to
  // produce and read it.
  TurnEnd end = runTurn(*p, "oi", in(20s), nullptr);
  EXPECT_EQ(end.kind, TurnEnd::OutputEnded);
  EXPECT_EQ(end.text, "a IA encerrou sem resposta");
  EXPECT_TRUE(waitReaped(*p));  // killed, not left running unread
}

TEST_F(AiProcTest, KillFromAnotherThreadEndsAWaitingTurnAndReaps) {
  auto p = start("hang");
  ASSERT_TRUE(p);
  std::thread killer([&] {
    // The kill lands while runTurn is blocked in next; the reader then reaches the end of the
    // output and closes the queue, so the turn ends as OutputEnded well before its deadline.
    std::this_thread::sleep_for(200ms);
    p->kill();
  });
  auto t0 = AiProc::Clock::now();
  TurnEnd end = runTurn(*p, "oi", in(10s), nullptr);
  killer.join();
  EXPECT_EQ(end.kind, TurnEnd::OutputEnded);
  EXPECT_LT(AiProc::Clock::now() - t0, 5s);
  EXPECT_TRUE(waitReaped(*p));
  p->kill();  // again: harmless
}

TEST_F(AiProcTest, AKilledProcessWithAFullQueueIsStillReaped) {
  // Nobody takes these events: the reader fills the queue and would wait forever.
  auto p = start("burst-200");
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->send("oi", in(5s)));
  std::this_thread::sleep_for(300ms);
  p->kill();
  EXPECT_TRUE(waitReaped(*p));
  // kill cleared the queue and the reader closed it, so nothing is left but Closed.
  EXPECT_EQ(p->next(in(1s)).kind, AiProc::Next::Closed);
}

TEST_F(AiProcTest, WritingThePromptIsBoundedByTheDeadline) {
  // A CLI that never reads its input: a large prompt fills the pipe.
  Command c{"/bin/sleep", {"30"}, "", {}};
  auto started = AiProc::start(c);
  ASSERT_TRUE(started);
  auto p = *started;
  // 4 MiB is far more than a pipe buffers, so the non-blocking writes stop with EAGAIN and send
  // keeps polling until the deadline.
  std::string prompt(4 * 1024 * 1024, 'a');
  auto t0 = AiProc::Clock::now();
  auto sent = p->send(prompt, in(300ms));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().timedOut);
  // Far below the 30 s the CLI would keep the pipe full; the margin covers encoding 4 MiB of
  // prompt on a slow (instrumented) build.
  EXPECT_LT(AiProc::Clock::now() - t0, 10s);
  // sleep prints nothing, so the turn can only end by its own 200 ms deadline.
  TurnEnd end = runTurn(*p, prompt, in(200ms), nullptr);
  EXPECT_EQ(end.kind, TurnEnd::Timeout);
  p->kill();
  EXPECT_TRUE(waitReaped(*p));
}

TEST_F(AiProcTest, WritingToAnEndedProcessFails) {
  auto started = AiProc::start(Command{"/bin/true", {}, "", {}});
  ASSERT_TRUE(started);
  auto p = *started;
  EXPECT_TRUE(waitReaped(*p));
  // Whether the input was already closed or the write met a pipe with no reader, the error text
  // begins with "write" and is not a timeout.
  auto sent = p->send("oi", in(2s));
  ASSERT_FALSE(sent);
  EXPECT_FALSE(sent.error().timedOut);
  EXPECT_NE(sent.error().text.find("write"), std::string::npos) << sent.error().text;
}

TEST_F(AiProcTest, StartFailureIsReported) {
  // The missing executable is reported by AiProc::start itself, as an error from the child start.
  auto p = AiProc::start(claudeCommand(dir_ / "missing", "sonnet", dir_.path()));
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().text.find("no such file"), std::string::npos) << p.error().text;
}

}  // namespace
}  // namespace zm
