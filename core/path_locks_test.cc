#include "core/path_locks.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zm {
namespace {

TEST(PathLocks, OnePathExcludesOtherPathsDoNot) {
  PathLocks locks;
  PathLocks::Held a = locks.lock("/ws/a");
  EXPECT_FALSE(locks.tryLock("/ws/a").has_value());
  std::optional<PathLocks::Held> b = locks.tryLock("/ws/b");
  EXPECT_TRUE(b.has_value());
  b.reset();
  { PathLocks::Held gone = std::move(a); }
  EXPECT_TRUE(locks.tryLock("/ws/a").has_value());
}

TEST(PathLocks, EntriesLiveOnlyWhileHeldOrWaitedFor) {
  PathLocks locks;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; i++) {
        // Every thread uses its own fresh paths and one shared path.
        PathLocks::Held own = locks.lock("/own/" + std::to_string(t) + "/" + std::to_string(i));
        PathLocks::Held shared = locks.lock("/shared");
        if (inside.fetch_add(1) != 0) overlap = true;
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(locks.size(), 0u);  // 2400 paths used, none kept
}

TEST(PathLocks, AWaiterGetsThePathWhenItIsReleased) {
  PathLocks locks;
  std::optional<PathLocks::Held> held = locks.lock("/p");
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    PathLocks::Held h = locks.lock("/p");
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  EXPECT_EQ(locks.size(), 1u);
  held.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(locks.size(), 0u);
}

// A canceled waiter gives up at once instead of waiting for the holder, and leaves no entry.
TEST(PathLocks, AStoppedWaiterGivesUpWithoutThePath) {
  PathLocks locks;
  std::optional<PathLocks::Held> held = locks.lock("/rec");
  std::atomic<bool> stop{false};
  std::optional<PathLocks::Held> got;
  std::thread waiter([&] { got = locks.lockUnless("/rec", [&] { return stop.load(); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  waiter.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(locks.size(), 1u);  // the holder's entry only
  held.reset();
  EXPECT_EQ(locks.size(), 0u);
  stop = false;
  EXPECT_TRUE(locks.lockUnless("/rec", [&] { return stop.load(); }).has_value());
  stop = true;  // a free path is not taken once stopped either
  EXPECT_FALSE(locks.lockUnless("/rec", [&] { return stop.load(); }).has_value());
}

}  // namespace
}  // namespace zm
