#include "core/retry_pause.h"

#include <atomic>
#include <chrono>
#include <thread>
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

// A cancel must not wait out a pause of several seconds, nor start the attempt after it.
TEST(RetryPause, AStopEndsThePauseAndRefusesTheAttempt) {
  RetryPause pause([](int) -> std::chrono::milliseconds { return 8s; });
  std::atomic<bool> stop{false};
  auto stopped = [&] { return stop.load(); };
  EXPECT_TRUE(pause.beforeAttempt(1, stopped));
  std::thread later([&] {
    std::this_thread::sleep_for(100ms);
    stop = true;
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pause.beforeAttempt(2, stopped));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  later.join();
  EXPECT_FALSE(pause.beforeAttempt(1, stopped));  // no first attempt either once stopped

  // Under the hook the pause is handed over all the same, and the stop still tells.
  std::vector<std::chrono::milliseconds> seen;
  pause.setHookForTesting([&](std::chrono::milliseconds d) { seen.push_back(d); });
  EXPECT_FALSE(pause.beforeAttempt(3, stopped));
  stop = false;
  EXPECT_TRUE(pause.beforeAttempt(3, stopped));
  EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{8s, 8s}));
}

}  // namespace
}  // namespace zm
