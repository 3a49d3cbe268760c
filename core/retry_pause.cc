#include "core/retry_pause.h"

#include <thread>
#include <utility>

namespace zm {

void RetryPause::beforeAttempt(int attempt) {
  if (attempt > 1) wait(schedule_(attempt - 1));
}

void RetryPause::wait(std::chrono::milliseconds pause) {
  Hook hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hook = hook_;
  }
  if (hook) return hook(pause);
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
}

void RetryPause::setHookForTesting(Hook hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

}  // namespace zm
