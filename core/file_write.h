// Writing files so that a crash or power loss leaves either the old content or the new, never a
// mixture: the atomic replace of a whole file, the durable creation of a file that is then
// written in place, and the folder flushes both need.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zm {

// Flushes fd's data and metadata to the device (fsync; F_FULLFSYNC on macOS, where fsync
// stops at the drive's cache). Returns 0 or the errno of the failure.
int syncToDevice(int fd);

// Flushes a folder's entries to stable storage, so that a file just created or renamed in it
// survives a power loss.
Result<> syncFolder(const std::string& dir);

// Flushes every folder from `dir` up to `top` (both included): a fresh file's entry, and the
// entries of folders just created above it.
Result<> syncFolderChain(std::string dir, const std::string& top);

// Writes `data` to "<dst>.tmp", flushes it, renames it over dst and flushes the folder. Writers
// of one target are serialised, so the target always holds one writer's whole content. The
// folder must exist. A stale ".tmp" (or a link planted under that name) is replaced, never
// written through; after a failure the ".tmp" may stay behind.
Result<> writeFileAtomic(const std::string& dst, std::string_view data, unsigned mode = 0644);

// A file opened for writing in place by openDurable.
struct DurableFile {
  int fd = -1;           // owned by the caller
  bool created = false;  // this call made the file (its folder entry has been flushed)
};

// Opens `abs` for writing (never truncating), creating it with mode 0644 when missing. A file
// this call creates has its folder chain up to `syncTop` flushed before it is handed over, so a
// later flush of the file alone makes its content durable.
Result<DurableFile> openDurable(const std::string& abs, const std::string& syncTop);

}  // namespace zm
