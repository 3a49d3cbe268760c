#include "base/byte_allowance.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace zm {
namespace {

using namespace std::chrono_literals;

// Waits on another thread for a share; the result arrives through the future.
std::future<std::optional<ByteAllowance::Share>> takeLater(ByteAllowance& a, int64_t bytes,
                                                            std::function<bool()> giveUp = {}) {
  return std::async(std::launch::async, [&a, bytes, giveUp] { return a.take(bytes, giveUp, 10ms); });
}

// Whether the future is still waiting after a moment.
template <class F>
bool stillWaiting(F& f) {
  return f.wait_for(100ms) == std::future_status::timeout;
}

TEST(ByteAllowance, GrantsInTheOrderAskedAndCutsALargeNeedToTheWhole) {
  ByteAllowance a(10);
  std::optional<ByteAllowance::Share> first = a.take(8);
  ASSERT_TRUE(first);
  EXPECT_EQ(a.available(), 2);

  auto large = takeLater(a, 5);
  ASSERT_TRUE(stillWaiting(large));
  // Two bytes are free, but the large share asked first: nothing passes it.
  auto small = takeLater(a, 1);
  EXPECT_TRUE(stillWaiting(small));
  EXPECT_FALSE(a.tryTake(1));

  first->release();
  std::optional<ByteAllowance::Share> l = large.get(), s = small.get();
  ASSERT_TRUE(l && s);
  EXPECT_EQ(l->bytes(), 5);
  EXPECT_EQ(a.available(), 4);
  l.reset();
  s.reset();
  EXPECT_EQ(a.available(), 10);

  // More than the whole: it gets the whole, so it runs, and runs alone.
  std::optional<ByteAllowance::Share> whole = a.take(1000);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bytes(), 10);
  auto next = takeLater(a, 1);
  EXPECT_TRUE(stillWaiting(next));
  ByteAllowance::Share moved = std::move(*whole);
  whole.reset();
  EXPECT_TRUE(stillWaiting(next)) << "a moved share still holds its bytes";
  moved = ByteAllowance::Share();
  EXPECT_TRUE(next.get());
}

TEST(ByteAllowance, AWaiterThatGivesUpLeavesTheLine) {
  ByteAllowance a(10);
  std::optional<ByteAllowance::Share> held = a.take(10);
  std::atomic<bool> leave{false};
  auto quitter = takeLater(a, 6, [&] { return leave.load(); });
  ASSERT_TRUE(stillWaiting(quitter));
  auto behind = takeLater(a, 4);
  ASSERT_TRUE(stillWaiting(behind));
  leave = true;
  EXPECT_FALSE(quitter.get());
  // Still held: the one behind waits for room, no longer for the one that left.
  EXPECT_TRUE(stillWaiting(behind));
  held->shrink(4);
  std::optional<ByteAllowance::Share> b = behind.get();
  EXPECT_TRUE(b);
  EXPECT_EQ(a.available(), 0);
}

TEST(ByteAllowance, GrowingNeverWaits) {
  ByteAllowance a(10);
  ByteAllowance::Share s;
  EXPECT_TRUE(a.tryGrow(s, 4));
  EXPECT_TRUE(a.tryGrow(s, 6));
  EXPECT_FALSE(a.tryGrow(s, 1));
  EXPECT_EQ(s.bytes(), 10);
  s.shrink(3);
  EXPECT_EQ(a.available(), 3);
  ByteAllowance other(5);
  EXPECT_FALSE(other.tryGrow(s, 1)) << "a share belongs to one allowance";
  s.shrink(100);
  EXPECT_EQ(s.bytes(), 0);
  EXPECT_EQ(a.available(), 10);
}

}  // namespace
}  // namespace zm
