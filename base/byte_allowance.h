// A number of bytes that threads share: a thread takes a share before it holds that much memory
// and the share goes back when it is done. Used wherever parallel requests could otherwise hold
// gigabytes between them (large request bodies, their decoding, form parts kept in memory).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace zm {

class ByteAllowance {
 public:
  explicit ByteAllowance(int64_t total) : total_(total), free_(total) {}
  ByteAllowance(const ByteAllowance&) = delete;
  ByteAllowance& operator=(const ByteAllowance&) = delete;

  // Bytes taken from an allowance, given back when the share goes away (or at release()).
  // An empty share holds nothing.
  class Share {
   public:
    Share() = default;
    Share(Share&& o) noexcept : owner_(o.owner_), bytes_(o.bytes_) { o.owner_ = nullptr; }
    Share& operator=(Share&& o) noexcept;
    ~Share() { release(); }
    void release();
    // Gives `bytes` of the share back (all of it when it holds less).
    void shrink(int64_t bytes);
    int64_t bytes() const { return owner_ ? bytes_ : 0; }

   private:
    friend class ByteAllowance;
    Share(ByteAllowance* owner, int64_t bytes) : owner_(owner), bytes_(bytes) {}
    ByteAllowance* owner_ = nullptr;
    int64_t bytes_ = 0;
  };

  // Waits for `bytes` (cut to the whole allowance, so a larger need runs alone rather than
  // never) and takes them. Shares are granted in the order they were asked for: a large share
  // is never passed over for good by a stream of small ones. While it waits, `giveUp` is asked
  // every `poll`; when it says true the wait ends without a share (nullopt). A caller must not
  // hold a share of the same allowance while it waits for another: that could wait for ever.
  std::optional<Share> take(int64_t bytes, const std::function<bool()>& giveUp = {},
                            std::chrono::milliseconds poll = std::chrono::milliseconds(100));
  // Takes `bytes` only when they are free now and nobody waits before; never waits.
  std::optional<Share> tryTake(int64_t bytes);
  // The same, adding them to `share` (empty, or a share of this allowance). False, with the
  // share unchanged, when they are not free now.
  bool tryGrow(Share& share, int64_t bytes);

  int64_t total() const { return total_; }
  // What is not taken now (for tests and figures).
  int64_t available() const;

 private:
  void giveBack(int64_t bytes);

  const int64_t total_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int64_t free_;
  // The waiters in arrival order, by ticket; only the first may take.
  std::deque<uint64_t> queue_;
  uint64_t nextTicket_ = 0;
};

}  // namespace zm
