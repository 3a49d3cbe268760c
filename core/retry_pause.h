// The pause before another attempt of a request that failed. Each feature that retries keeps one
// process-wide RetryPause built on its schedule; tests hand it a hook that receives each pause
// instead, so a schedule can be checked exactly without waiting for it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace zm {

class RetryPause {
 public:
  using Hook = std::function<void(std::chrono::milliseconds)>;
  // The pause after `failed` (>= 1) failed attempts.
  using Schedule = std::chrono::milliseconds (*)(int failed);

  explicit RetryPause(Schedule schedule) : schedule_(schedule) {}

  // Tells a wait to end early (a cancel); null: never.
  using Stop = std::function<bool()>;

  // Before attempt number `attempt` (2 for the first retry): waits the schedule's pause for
  // attempt - 1 failures. Nothing before the first attempt. False when `stop` ended the wait
  // (or said stop once it was over): the attempt should not be made.
  bool beforeAttempt(int attempt, const Stop& stop = nullptr);

  // Sleeps `pause` on the calling thread, or hands it to the hook when one is set. `stop` is
  // asked about every 50 ms and ends the sleep early; false when it did.
  bool wait(std::chrono::milliseconds pause, const Stop& stop = nullptr);

  // Tests only: `hook` receives every later pause instead of the sleep; null restores the sleep.
  void setHookForTesting(Hook hook);

 private:
  const Schedule schedule_;
  std::mutex mu_;
  Hook hook_;  // guarded by mu_, never called under it
};

}  // namespace zm
