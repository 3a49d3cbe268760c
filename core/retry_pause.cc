/*
 * Pauses between retry attempts: beforeAttempt turns an attempt number into a failure count for
 * the schedule and passes the result to wait, which either hands the pause to a test hook or
 * sleeps in slices while asking the stop callback.
 */
#include "core/retry_pause.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace zm {

bool RetryPause::beforeAttempt(int attempt, const Stop& stop) {
  // Attempt 3 asks the schedule for 2 failures.
  if (attempt > 1) return wait(schedule_(attempt - 1), stop);
  return !(stop && stop());
}

bool RetryPause::wait(std::chrono::milliseconds pause, const Stop& stop) {
  Hook hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied under mu_ so the hook itself runs outside the lock.
    hook = hook_;
  }
  auto stopped = [&] { return stop && stop(); };
  if (hook) {
    hook(pause);
    return !stopped();
  }
  // A cancel must not wait out a pause of several seconds: sleep in short slices.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  const auto until = std::chrono::steady_clock::now() + pause;
  for (;;) {
    if (stopped()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, kSlice));
  }
}

void RetryPause::setHookForTesting(Hook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

}  // namespace zm
