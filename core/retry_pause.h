// The pause before another attempt of a request that failed. Each feature that retries keeps one
// process-wide RetryPause; tests hand it a hook that receives each pause instead, so a schedule
// can be checked exactly without waiting for it.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace zm {

class RetryPause {
 public:
  using Hook = std::function<void(std::chrono::milliseconds)>;

  // Sleeps `pause` on the calling thread, or hands it to the hook when one is set.
  void wait(std::chrono::milliseconds pause);

  // Tests only: `hook` receives every later pause instead of the sleep; null restores the sleep.
  void setHookForTesting(Hook hook);

 private:
  std::mutex mu_;
  Hook hook_;  // guarded by mu_, never called under it
};

}  // namespace zm
