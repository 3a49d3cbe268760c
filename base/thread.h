// Starting background threads without exceptions: a thread the system cannot give is an error
// value, so every caller decides how its work ends instead of letting std::system_error escape.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>

#include "base/error.h"

namespace zm {

// The stack of every thread started by startDetached: the threads that serve connections, run
// jobs and build proxies walk decoded JSON and run deep library code, and the platform's default
// for threads can be as small as 512 KiB (and follows `ulimit -s` on Linux).
inline constexpr size_t kThreadStackBytes = size_t{8} << 20;

// Starts f on a new thread and hands the thread back to be joined. Fails with the system's
// reason ("Resource temporarily unavailable") when no thread can be started; f is then
// destroyed without running.
Result<std::thread> startThread(std::move_only_function<void()> f);

// Starts f on a new detached thread with a stack of kThreadStackBytes; f runs to its end on its
// own. Fails as startThread does.
Result<> startDetached(std::move_only_function<void()> f);

// startDetached for the HTTP server's connection threads, which the switch below leaves alone:
// tests that refuse every start of background work still reach their fake servers.
Result<> startConnectionThread(std::move_only_function<void()> f);

// For tests: while on, every start through startThread and startDetached fails as when the
// system has no thread to spare.
void failThreadStartsForTesting(bool on);

}  // namespace zm
