// Starting background threads without exceptions: a thread the system cannot give is an error
// value, so every caller decides how its work ends instead of letting std::system_error escape.
#pragma once

#include <functional>
#include <thread>

#include "base/error.h"

namespace zm {

// Starts f on a new thread and hands the thread back to be joined. Fails with the system's
// reason ("Resource temporarily unavailable") when no thread can be started; f is then
// destroyed without running.
Result<std::thread> startThread(std::move_only_function<void()> f);

// startThread, detached: f runs to its end on its own.
Result<> startDetached(std::move_only_function<void()> f);

// For tests: while on, every start through this file fails as when the system has no thread
// to spare.
void failThreadStartsForTesting(bool on);

}  // namespace zm
