// Small file-system and path helpers shared by every layer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zm {

// Lexical cleaning of a slash-separated path: no "." segments, no doubled or final "/", each
// ".." removes the segment before it; a rooted path never climbs above "/", a relative one
// keeps its leading ".."; the empty path is ".".
std::string cleanSlashPath(std::string_view p);

// The last element of a "/" path: trailing slashes are dropped, "" gives ".", a path of
// slashes only gives "/". A backslash is an ordinary byte here.
std::string baseName(std::string_view path);

// The whole content of a file.
Result<std::string> readWholeFile(const std::string& path);

// The whole content of the regular file at `path` (links followed) when it holds at most
// `maxBytes`. The open never waits, so a FIFO or a device is refused, not read: anything but a
// regular file fails with "<path>: não é um arquivo comum", a larger one with "<path>: arquivo
// grande demais", and an open or read failure with the system's text.
Result<std::string> readRegularFile(const std::string& path, int64_t maxBytes = INT64_MAX);

// The names in the folder `dir` ("." and ".." left out), sorted by bytes; an error when the
// folder cannot be opened. A listing that fails part-way gives the names read before the failure.
Result<std::vector<std::string>> sortedFolderNames(const std::string& dir);

// Writes every byte of `data` to fd, going on after short writes and EINTR. The error is
// osErrorText(what, cause): "write: No space left on device" by default; a caller that names
// the file passes its own `what` ("" leaves the bare system text). A write that takes no byte
// fails as EIO.
Result<> writeAll(int fd, std::string_view data, const std::string& what = "write");

// Creates `path` and its missing parents (mkdir -p), each new folder with `mode`. An existing
// folder is fine, also one that another process makes at the same moment; an existing
// non-folder is an error ("mkdir <path>: Not a directory"), as is any other failed mkdir.
Result<> makeDirs(const std::string& path, mode_t mode = 0755);

// Renames `from` (a file or a folder) to `to` unless something exists at `to` (a dangling link or
// an empty folder included). Returns 0, or the errno (EEXIST when taken).
int renameNoReplace(const std::string& from, const std::string& to);

// The size of the regular file at `path` (links followed), or -1 when there is none: a folder or
// any other kind of entry is no file here. With `out`, the file's stat record too.
int64_t regularFileSize(const std::string& path, struct stat* out = nullptr);

// The size of whatever entry is at `path` (links followed), a folder's own size included; -1
// when its status cannot be read.
int64_t entrySize(const std::string& path);

// Whether an entry exists at `path` (links followed) and is not a folder.
bool existsNotFolder(const std::string& path);

// The system temporary folder: TMPDIR when set and not empty, else /tmp.
std::string tempDir();

// Where this process keeps its request-scoped temporary files (multipart spills, scratch
// folders): the folder given to setWorkTempDir, else tempDir().
std::string workTempDir();
// Sets that folder (an existing one), once at start-up; "" goes back to tempDir().
void setWorkTempDir(std::string dir);

// Everything before the last "/" of `path`: "." when it has none, "/" when that slash is the
// first byte. No cleaning: "a/b/" gives "a/b".
std::string parentOf(std::string_view path);

// The absolute path with every link, "." and ".." resolved; nullopt when it cannot be resolved
// (nothing there, a folder on the way that cannot be searched).
std::optional<std::string> realPathOf(const std::string& path);

// True when the absolute, clean `path` lies strictly inside `folder`: "/a/b" inside "/a" and
// inside "/"; "/a" is not inside itself, "/ab" not inside "/a". Compares text only: give it real
// paths (realPathOf) when links must not lead out.
bool strictlyInside(std::string_view path, std::string_view folder);

// A descriptor closed when it goes out of scope (or is replaced); -1 holds none. A move hands
// the descriptor over and leaves -1 behind.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes the descriptor now and leaves -1 behind: 0, or the errno of a failed close (the
  // descriptor is gone either way), for a writer whose data may only fail to land at close.
  int close() {
    if (fd_ < 0) return 0;
    int rc = ::close(release());
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Writes the file at `path` anew: opened write-only with O_CREAT | O_TRUNC | O_CLOEXEC plus
// `openFlags` (O_NOFOLLOW, say), made with `mode` when missing; `fill` writes the content to the
// descriptor, which is then closed. The error is "open <path>: <system text>", what `fill`
// returned, or, when `fill` succeeded, "close <path>: <system text>". A failure leaves whatever
// was written in place.
Result<> writeFileWith(const std::string& path, mode_t mode, const std::function<Result<>(int fd)>& fill,
                       int openFlags = 0);

// Writes `bytes` as the whole content of `path`, as writeFileWith does; a failed write is
// "write <path>: <system text>".
Result<> writeSmallFile(const std::string& path, std::string_view bytes, mode_t mode = 0666);

// True when the open files `a` and `b` hold the same bytes. Read with pread, so neither file's
// offset moves; false when either cannot be read to its end.
bool sameContent(int a, int b);

}  // namespace zm
