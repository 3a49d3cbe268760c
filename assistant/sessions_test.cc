#include "assistant/sessions.h"

#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

namespace zm {
namespace {

using namespace std::chrono_literals;
using Clock = AiSessions::Clock;

std::shared_ptr<AiProc> sleeper() {
  auto p = AiProc::start(Command{"/bin/sleep", {"60"}, "", {}});
  EXPECT_TRUE(p);
  return p ? *p : nullptr;
}

bool waitReaped(const AiProc& p) {
  for (int i = 0; i < 500; ++i) {
    if (p.reaped()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(AiSessions, SweepEndsOnlySessionsIdleForMoreThanTenMinutes) {
  AiSessions t;
  const Clock::time_point t0 = Clock::now();
  auto old = t.sessionFor("velha", "claude-code", "sonnet", t0);
  auto recent = t.sessionFor("recente", "claude-code", "sonnet", t0 + 60s);
  auto edge = t.sessionFor("limite", "claude-code", "sonnet", t0);
  auto oldProc = sleeper(), recentProc = sleeper();
  t.setProc(*old, oldProc);
  t.setProc(*recent, recentProc);
  t.touch(*edge, t0 + 10s);

  EXPECT_EQ(t.sweep(t0 + 600s), 0u);  // exactly ten minutes is not "more than"
  EXPECT_EQ(t.sweep(t0 + 605s), 1u);  // "velha": ten minutes and five seconds
  EXPECT_EQ(t.size(), 2u);
  EXPECT_TRUE(waitReaped(*oldProc));  // its process was killed and collected
  EXPECT_FALSE(recentProc->reaped());
  EXPECT_EQ(t.proc(*old), nullptr);

  EXPECT_EQ(t.sweep(t0 + 611s), 1u);  // "limite", touched at t0 + 10 s
  EXPECT_EQ(t.sweep(t0 + 60s + 9min), 0u);  // "recente", used nine minutes ago, stays
  EXPECT_EQ(t.sweep(t0 + 60s + 601s), 1u);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_TRUE(waitReaped(*recentProc));
}

TEST(AiSessions, AnotherModelEndsTheProcessTheSamePairKeepsIt) {
  AiSessions t;
  auto now = Clock::now();
  auto s = t.sessionFor("a", "claude-code", "sonnet", now);
  auto p = sleeper();
  t.setProc(*s, p);
  EXPECT_EQ(t.sessionFor("a", "claude-code", "sonnet", now).get(), s.get());
  EXPECT_EQ(t.proc(*s), p);
  EXPECT_EQ(t.sessionFor("a", "claude-code", "opus", now).get(), s.get());
  EXPECT_EQ(t.proc(*s), nullptr);
  EXPECT_TRUE(waitReaped(*p));
}

TEST(AiSessions, CloseAndTheProcessOfAClosedSession) {
  AiSessions t;
  auto now = Clock::now();
  t.close("ninguem");
  auto s = t.sessionFor("a", "claude-code", "sonnet", now);
  t.sessionFor("anon", "claude-code", "sonnet", now);
  auto p = sleeper();
  t.setProc(*s, p);
  t.close("a");
  EXPECT_EQ(t.size(), 1u);
  EXPECT_TRUE(waitReaped(*p));

  // A turn that stored a fresh process into a session closed meanwhile ends it at its end.
  auto late = sleeper();
  t.setProc(*s, late);
  t.endTurn(*s);
  EXPECT_TRUE(waitReaped(*late));

  // A live session keeps its process past the end of a turn; clearing needs the same process.
  auto live = t.sessionFor("b", "claude-code", "sonnet", now);
  auto q = sleeper();
  t.setProc(*live, q);
  t.endTurn(*live);
  t.clearProcIf(*live, p.get());
  EXPECT_EQ(t.proc(*live), q);
  t.clearProcIf(*live, q.get());
  EXPECT_EQ(t.proc(*live), nullptr);
  q->kill();
}

TEST(AiSessions, JanitorSweepsOnItsOwn) {
  AiSessions* t = new AiSessions();  // the janitor thread keeps using it: never freed
  auto s = t->sessionFor("a", "claude-code", "sonnet", Clock::now() - 700s);
  auto p = sleeper();
  t->setProc(*s, p);
  t->startJanitor(50ms);
  EXPECT_TRUE(waitReaped(*p));
  EXPECT_EQ(t->size(), 0u);
}

}  // namespace
}  // namespace zm
