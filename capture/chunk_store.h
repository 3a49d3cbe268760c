// The chunk-writing core shared by local recordings and call tracks: the per-file lock table,
// the positional writer, the track file (open, size, streamed copy, flush) and the chunk
// endpoint's common steps once a family has turned its query into a track path.
//
// A chunk is acknowledged only once its bytes and, for a freshly created track, the folder
// entries leading to it are on stable storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/http.h"
#include "core/path_locks.h"

namespace zm {

// A track file of either family.
struct TrackPath {
  std::string abs;  // absolute path
  std::string rel;  // workspace-relative path as replies show it ("projects/r1/tela.webm")
};

// The "offset" query parameter: decimal, optional leading "+" or "-", signed 64-bit.
// nullopt when empty, not a number, out of range or negative.
std::optional<int64_t> parseOffset(std::string_view s);

// Writes at a position of its own, never through the file's offset or append mode.
struct OffsetWriter {
  int f = -1;       // the open track file
  int64_t off = 0;  // where the next byte goes

  struct Outcome {
    size_t n = 0;  // bytes written (all of them unless err != 0)
    int err = 0;   // errno of the failed write, 0 on success
  };
  // Writes data[0..n) at `off` (repeating short positional writes) and advances `off` by the
  // count written.
  Outcome write(const char* data, size_t n);
};

// An open track file; closed when the object goes away.
class TrackFile {
 public:
  TrackFile() = default;

  // Opens `abs` for writing, creating it (0644) and its missing folders (0755) when absent,
  // never truncating it. When this call created the file, every folder from the file's own up
  // to `syncTop` (inclusive) is flushed too, so the new entry survives a power loss.
  static Result<TrackFile> open(const std::string& abs, const std::string& syncTop);

  // The file's current size.
  Result<int64_t> size() const;
  // Copies the request body into the file from `offset` on, in bounded pieces, and returns
  // the number of bytes written. On a failure the bytes already written stay in the file and
  // `*written` (when given) tells how many there were.
  Result<int64_t> copyBody(http::Request& req, int64_t offset, int64_t* written = nullptr);
  // Flushes the file's data to stable storage.
  Result<> sync();

  bool created() const { return created_; }
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  bool created_ = false;
  std::string path_;
};

// Answers one chunk request whose method the router already checked: `track` is the family's
// path result (its error is answered 400), then the offset, lock, file (and folder), gap check,
// streamed copy, flush and reply. The reply goes out before the file is closed and the lock
// released.
void serveChunk(http::Request& req, http::Response& res, const Result<TrackPath>& track);

}  // namespace zm
