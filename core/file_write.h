// Writing files so that a crash or power loss leaves either the old content or the new, never a
// mixture: the atomic replace of a whole file, the durable creation of a file that is then
// written in place, and the folder flushes both need.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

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

// A file written under a temporary name in its target's folder and put in place by a rename
// once it is whole: the file is flushed to the device before the rename and the folder after
// it, so a crash or power loss leaves the old file or the whole new one. The temporary file is
// removed on every path that does not put it in place.
class PendingFile {
 public:
  // The temporary file tempBeside(dst), created with `mode` less the umask. A stale one, or a link
  // planted under that name, is replaced, never written through.
  static Result<PendingFile> beside(const std::string& dst, unsigned mode);
  // A fresh hidden file of a unique name in the existing folder `dir`, with exactly `mode`.
  static Result<PendingFile> in(const std::string& dir, unsigned mode);

  PendingFile(PendingFile&& o) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Flushes the content to the device and closes the file (once; later calls do nothing).
  Result<> finish();
  // Finishes the file, renames it over `dst` (in the same folder) and flushes the folder.
  Result<> replace(const std::string& dst);
  // Finishes the file and renames it to `dst` (in the same folder) unless that name exists, as
  // anything, a dangling link included; then flushes the folder. False, with the file still
  // pending, when the name cannot be had: it exists or is too long for the file system.
  Result<bool> placeIfFree(const std::string& dst);

 private:
  PendingFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::string path_;
  bool placed_ = false;
};

// Writes `data` to tempBeside(dst) and puts it in place as a PendingFile does, holding dst's track
// lock (travaArquivo) throughout: writers of one target are serialised, so the target always
// holds one writer's whole content, and a chunk write in progress on it ends first. The caller
// must not hold that lock already. The folder must exist. After a failure the target is
// untouched and no temporary file is left.
Result<> writeFileAtomic(const std::string& dst, std::string_view data, unsigned mode = 0644);

// A file opened for writing in place by openDurable.
struct DurableFile {
  Fd fd;                 // the open file

  bool created = false;  // this call made the file (its folder entry has been flushed)
};

// Opens `abs` for writing (never truncating), creating it with mode 0644 when missing. A file
// this call creates has its folder chain up to `syncTop` flushed before it is handed over, so a
// later flush of the file alone makes its content durable.
Result<DurableFile> openDurable(const std::string& abs, const std::string& syncTop);

}  // namespace zm
