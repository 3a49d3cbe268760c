/*
 * Starts threads so that a failed start comes back as an error value rather than an exception.
 * startThread wraps std::thread and turns any exception into fail(). startDetached and
 * startConnectionThread go through pthread, so the stack can be set to kThreadStackBytes and the
 * thread detached. The test switch `failing` is read only by startThread and startDetached;
 * startDetached then hands over to startConnectionThread, which never reads it.
 */
#include "base/thread.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <system_error>

namespace zm {

namespace {
std::atomic<bool> failing{false};

void* runDetached(void* arg) {
  // Takes back ownership of the heap copy made by startConnectionThread, so the function is
  // destroyed when it returns.
  std::unique_ptr<std::move_only_function<void()>> f(static_cast<std::move_only_function<void()>*>(arg));
  (*f)();
  return nullptr;
}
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
  if (failing.load()) return fail(strerror(EAGAIN));
  return startConnectionThread(std::move(f));
}

Result<> startConnectionThread(std::move_only_function<void()> f) {
  // std::thread cannot be given a stack size, so these are started through pthread.
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) return fail(strerror(err));
  int err = pthread_attr_setstacksize(&attr, kThreadStackBytes);
  if (err == 0) err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (err == 0) {
    // Put on the heap because the new thread outlives this frame; runDetached owns it only once
    // pthread_create succeeds, so on failure it is deleted here.
    auto* owned = new (std::nothrow) std::move_only_function<void()>(std::move(f));
    if (owned == nullptr) {
      err = ENOMEM;
    } else {
      pthread_t id;
      err = pthread_create(&id, &attr, runDetached, owned);
      if (err != 0) delete owned;
    }
  }
  // Reached on every path after a successful init; destroying the attributes does not affect a
  // thread already created with them.
  pthread_attr_destroy(&attr);
  if (err != 0) return fail(strerror(err));
  return {};
}

void failThreadStartsForTesting(bool on) { failing.store(on); }

}  // namespace zm
