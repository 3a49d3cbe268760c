#include "base/thread.h"

#include <atomic>
#include <system_error>

namespace zm {

namespace {
std::atomic<bool> failing{false};
}  // namespace

Result<std::thread> startThread(std::move_only_function<void()> f) {
  try {
    if (failing.load())
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(f));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

Result<> startDetached(std::move_only_function<void()> f) {
  Result<std::thread> t = startThread(std::move(f));
  if (!t) return std::unexpected(t.error());
  t->detach();
  return {};
}

void failThreadStartsForTesting(bool on) { failing.store(on); }

}  // namespace zm
