/*
 * Shares out a fixed byte budget. free_ is the unclaimed count and queue_ holds the tickets of
 * waiting takers, both under mu_. take serves the first ticket only. Shares hand bytes back
 * through giveBack from release, shrink or their destructor, and giveBack wakes the waiters to
 * check again.
 */
#include "base/byte_allowance.h"

#include <algorithm>

namespace zm {

ByteAllowance::Share& ByteAllowance::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    // Bytes this share already holds go back before it adopts the other's; the self-move guard
    // keeps it from returning its own.
    release();
    owner_ = o.owner_;
    bytes_ = o.bytes_;
    o.owner_ = nullptr;
  }
  return *this;
}

void ByteAllowance::Share::release() {
  if (owner_ == nullptr) return;
  owner_->giveBack(bytes_);
  owner_ = nullptr;
}

void ByteAllowance::Share::shrink(int64_t bytes) {
  if (owner_ == nullptr || bytes <= 0) return;
  // Shrinking by at least the holding returns it all: holding 10, shrink(100) gives back 10.
  if (bytes >= bytes_) {
    release();
    return;
  }
  bytes_ -= bytes;
  owner_->giveBack(bytes);
}

std::optional<ByteAllowance::Share> ByteAllowance::take(int64_t bytes, const std::function<bool()>& giveUp,
                                                        std::chrono::milliseconds poll) {
  // A need of 1000 on an allowance of 10 becomes 10, so it can be met once everything is free.
  bytes = std::clamp<int64_t>(bytes, 0, total_);
  std::unique_lock lock(mu_);
  // The fast path applies only with nobody queued, otherwise a small request would jump the line.
  if (queue_.empty() && free_ >= bytes) {
    free_ -= bytes;
    return Share(this, bytes);
  }
  const uint64_t ticket = nextTicket_++;
  queue_.push_back(ticket);
  for (;;) {
    if (queue_.front() == ticket && free_ >= bytes) {
      free_ -= bytes;
      queue_.pop_front();
      // The next in line may fit in what is left.
      changed_.notify_all();
      return Share(this, bytes);
    }
    if (giveUp) {
      changed_.wait_for(lock, poll);
      // Rechecks after the wait so giveUp is not asked once the turn has come.
      if (queue_.front() == ticket && free_ >= bytes) continue;
      // giveUp runs without the lock, so it may be slow or use the allowance itself.
      lock.unlock();
      bool stop = giveUp();
      lock.lock();
      if (stop) {
        // Removing a middle ticket may make the next one first; the notify lets it check.
        queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
        changed_.notify_all();
        return std::nullopt;
      }
    } else {
      changed_.wait(lock);
    }
  }
}

std::optional<ByteAllowance::Share> ByteAllowance::tryTake(int64_t bytes) {
  bytes = std::max<int64_t>(bytes, 0);
  std::lock_guard lock(mu_);
  if (!queue_.empty() || free_ < bytes) return std::nullopt;
  free_ -= bytes;
  return Share(this, bytes);
}

bool ByteAllowance::tryGrow(Share& share, int64_t bytes) {
  if (share.owner_ != nullptr && share.owner_ != this) return false;
  std::optional<Share> more = tryTake(bytes);
  if (!more) return false;
  // Detaching `more` stops its destructor giving the bytes back; they are merged into `share`
  // instead, and bytes() reads 0 for an empty share.
  more->owner_ = nullptr;
  share.bytes_ = share.bytes() + bytes;
  share.owner_ = this;
  return true;
}

int64_t ByteAllowance::available() const {
  std::lock_guard lock(mu_);
  return free_;
}

void ByteAllowance::giveBack(int64_t bytes) {
  {
    std::lock_guard lock(mu_);
    free_ += bytes;
  }
  // Waiters are woken after the lock is released, so they do not wake only to block on it.
  changed_.notify_all();
}

}  // namespace zm
