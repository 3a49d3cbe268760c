/*
 * Keeps one Entry per path in a map under tableMu_. join creates the Entry and leave erases it
 * once no holder or waiter counts it. The Entry's held flag, under its own mutex, is the real
 * lock, and a Held clears it when destroyed. Every caller joins before touching an Entry and
 * leaves last, so its pointer stays valid.
 */
#include "core/path_locks.h"

#include <chrono>

namespace zm {

PathLocks::Held::Held(Held&& o) noexcept : table_(o.table_), path_(std::move(o.path_)), entry_(o.entry_) {
  // Nulling the source's pointers turns its destructor into a no-op, so the lock is released only
  // once.
  o.table_ = nullptr;
  o.entry_ = nullptr;
}

PathLocks::Held& PathLocks::Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    release();
    table_ = o.table_;
    path_ = std::move(o.path_);
    entry_ = o.entry_;
    o.table_ = nullptr;
    o.entry_ = nullptr;
  }
  return *this;
}

PathLocks::Held::~Held() { release(); }

void PathLocks::Held::release() {
  if (!entry_) return;
  {
    std::lock_guard<std::mutex> g(entry_->mu);
    entry_->held = false;
  }
  // Every waiter looks: one that was stopped meanwhile leaves without taking it.
  entry_->freed.notify_all();
  // Leaving after notify_all keeps this holder counted until then, so the Entry cannot be erased
  // while it is being notified.
  table_->leave(path_);
  entry_ = nullptr;
  table_ = nullptr;
}

PathLocks::Entry* PathLocks::join(const std::string& path) {
  std::lock_guard<std::mutex> g(tableMu_);
  std::unique_ptr<Entry>& slot = table_[path];
  if (!slot) slot = std::make_unique<Entry>();
  slot->users++;
  return slot.get();
}

void PathLocks::leave(const std::string& path) {
  std::lock_guard<std::mutex> g(tableMu_);
  auto it = table_.find(path);
  if (it != table_.end() && --it->second->users == 0) table_.erase(it);
}

PathLocks::Held PathLocks::lock(const std::string& path) {
  Entry* e = join(path);
  std::unique_lock<std::mutex> g(e->mu);
  e->freed.wait(g, [e] { return !e->held; });
  e->held = true;
  return Held(this, path, e);
}

std::optional<PathLocks::Held> PathLocks::tryLock(const std::string& path) {
  Entry* e = join(path);
  {
    std::lock_guard<std::mutex> g(e->mu);
    if (!e->held) {
      e->held = true;
      return Held(this, path, e);
    }
  }
  // Undoes the join, since a failed attempt keeps nothing.
  leave(path);
  return std::nullopt;
}

std::optional<PathLocks::Held> PathLocks::lockUnless(const std::string& path, const std::function<bool()>& stop) {
  Entry* e = join(path);
  {
    std::unique_lock<std::mutex> g(e->mu);
    for (;;) {
      if (stop && stop()) break;
      // The 50 ms timeout wakes the waiter to ask stop again even when no release comes, and stop
      // is asked once more after waking, so a cancel that came meanwhile still wins.
      if (e->freed.wait_for(g, std::chrono::milliseconds(50), [e] { return !e->held; })) {
        if (stop && stop()) break;
        e->held = true;
        return Held(this, path, e);
      }
    }
  }
  leave(path);
  return std::nullopt;
}

size_t PathLocks::size() const {
  std::lock_guard<std::mutex> g(tableMu_);
  return table_.size();
}

PathLocks::Held travaArquivo(const std::string& absPath) {
  static PathLocks* table = new PathLocks();  // writers may outlive main
  return table->lock(absPath);
}

}  // namespace zm
