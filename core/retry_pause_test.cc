#include "core/retry_pause.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace zm {
namespace {

using namespace std::chrono_literals;

std::chrono::milliseconds tenPerFailure(int failed) { return failed * 10ms; }

TEST(RetryPause, HookReceivesThePausesAndNullRestoresTheSleep) {
  RetryPause pause(tenPerFailure);
  std::vector<std::chrono::milliseconds> seen;
  pause.setHookForTesting([&](std::chrono::milliseconds d) { seen.push_back(d); });
  auto start = std::chrono::steady_clock::now();
  pause.wait(2s);
  pause.wait(8s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // handed over, not slept
  EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{2s, 8s}));

  pause.setHookForTesting(nullptr);
  start = std::chrono::steady_clock::now();
  pause.wait(30ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(RetryPause, BeforeAttemptWaitsTheScheduleOfTheFailuresSoFar) {
  RetryPause pause(tenPerFailure);
  std::vector<std::chrono::milliseconds> seen;
  pause.setHookForTesting([&](std::chrono::milliseconds d) { seen.push_back(d); });
  for (int attempt = 1; attempt <= 4; ++attempt) pause.beforeAttempt(attempt);
  EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{10ms, 20ms, 30ms}));
}

}  // namespace
}  // namespace zm
