// A lock per file path, for writers that must not interleave on one file. Entries exist only
// while someone holds or waits for them, so the table stays as small as the number of files in
// use at once, whatever paths clients send.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace zm {

class PathLocks {
  struct Entry;

 public:
  // Holds one path's lock until destroyed (or moved from).
  class Held {
   public:
    Held(Held&& o) noexcept;
    Held& operator=(Held&& o) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    friend class PathLocks;
    Held(PathLocks* table, std::string path, Entry* entry) : table_(table), path_(std::move(path)), entry_(entry) {}
    void release();
    PathLocks* table_ = nullptr;
    std::string path_;
    Entry* entry_ = nullptr;
  };

  PathLocks() = default;
  PathLocks(const PathLocks&) = delete;
  PathLocks& operator=(const PathLocks&) = delete;

  // Waits until no one else holds `path`, then holds it. Paths are compared as bytes.
  Held lock(const std::string& path);
  // Holds `path` when it is free right now, else nullopt.
  std::optional<Held> tryLock(const std::string& path);
  // As lock, but gives up (nullopt) once `stop` says so: a waiter that was canceled does not
  // wait for the holder to finish. `stop` is asked about every 50 ms while waiting.
  std::optional<Held> lockUnless(const std::string& path, const std::function<bool()>& stop);

  // Paths held or waited for at this moment.
  size_t size() const;

 private:
  // One path's lock: a flag under a mutex, so that a waiter can also wake to look at its stop.
  struct Entry {
    std::mutex mu;
    std::condition_variable freed;
    bool held = false;  // guarded by mu
    int users = 0;  // holders and waiters, counted under the table's lock
  };
  Entry* join(const std::string& path);
  void leave(const std::string& path);

  mutable std::mutex tableMu_;
  std::unordered_map<std::string, std::unique_ptr<Entry>> table_;
};

// Holds `absPath` in the process-wide table of track locks. Chunk writes and finishes of both
// capture families take it, and so does every store that replaces a track file (a project save,
// a render's store, a camera or call import, writeFileAtomic whatever the file), so an
// acknowledged chunk is in the file at its path
// and never in one that a store has just unlinked. Paths are absolute workspace paths built the
// way the workspace resolver builds them.
PathLocks::Held travaArquivo(const std::string& absPath);

}  // namespace zm
