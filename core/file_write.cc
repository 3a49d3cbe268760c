#include "core/file_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/files.h"
#include "core/path_locks.h"
#include "core/work_files.h"

namespace zm {

int syncToDevice(int fd) {
#ifdef __APPLE__
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
  // Some file systems (network, FUSE) refuse F_FULLFSYNC; plain fsync is the best they offer.
#endif
  return fsync(fd) == 0 ? 0 : errno;
}

Result<> syncFolder(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(osErrorText("open " + dir, errno));
  int err = syncToDevice(fd.get());
  fd.reset();
  if (err != 0) return fail(osErrorText("sync " + dir, err));
  return {};
}

Result<> syncFolderChain(std::string dir, const std::string& top) {
  for (;;) {
    if (auto r = syncFolder(dir); !r) return r;
    if (dir == top || dir.size() <= top.size() || dir == "/") return {};
    dir = parentOf(dir);
  }
}

Result<PendingFile> PendingFile::beside(const std::string& dst, unsigned mode) {
  std::string tmp = tempBeside(dst);
  ::unlink(tmp.c_str());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(osErrorText("open " + tmp, errno));
  return PendingFile(std::move(fd), std::move(tmp));
}

Result<PendingFile> PendingFile::in(const std::string& dir, unsigned mode) {
  std::string tmpl = storeTemplate(dir);
  Fd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(osErrorText("create in " + dir, errno));
  PendingFile f(std::move(fd), std::move(tmpl));
  if (::fchmod(f.fd(), mode) != 0) return fail(osErrorText("chmod " + f.path_, errno));
  return f;
}

PendingFile::PendingFile(PendingFile&& o) noexcept
    : fd_(std::move(o.fd_)), path_(std::move(o.path_)), placed_(o.placed_) {
  o.path_.clear();
}

PendingFile::~PendingFile() {
  fd_.reset();
  if (!path_.empty() && !placed_) ::unlink(path_.c_str());
}

Result<> PendingFile::finish() {
  if (fd_.get() < 0) return {};
  if (int e = syncToDevice(fd_.get()); e != 0) return fail(osErrorText("sync " + path_, e));
  if (int err = fd_.close(); err != 0) return fail(osErrorText("close " + path_, err));
  return {};
}

Result<> PendingFile::replace(const std::string& dst) {
  if (Result<> f = finish(); !f) return f;
  if (::rename(path_.c_str(), dst.c_str()) != 0) return fail(osErrorText("rename " + path_ + " " + dst, errno));
  placed_ = true;
  return syncFolder(parentOf(dst));
}

Result<bool> PendingFile::placeIfFree(const std::string& dst) {
  if (Result<> f = finish(); !f) return std::unexpected(f.error());
  int err = renameNoReplace(path_, dst);
  if (err == EEXIST || err == ENAMETOOLONG) return false;
  if (err != 0) return fail(osErrorText("rename " + path_ + " " + dst, err));
  placed_ = true;
  if (Result<> s = syncFolder(parentOf(dst)); !s) return std::unexpected(s.error());
  return true;
}

Result<> writeFileAtomic(const std::string& dst, std::string_view data, unsigned mode) {
  // The track lock: writers of one target never share its temporary file, and a chunk being written to
  // a track finishes in the file at the track's path before that file is replaced.
  PathLocks::Held held = travaArquivo(dst);
  Result<PendingFile> tmp = PendingFile::beside(dst, mode);
  if (!tmp) return std::unexpected(tmp.error());
  if (Result<> w = writeAll(tmp->fd(), data, "write " + tmp->path()); !w) return w;
  return tmp->replace(dst);
}

Result<DurableFile> openDurable(const std::string& abs, const std::string& syncTop) {
  DurableFile f;
  // Open without O_CREAT first so that we know whether this call made the file, and with it
  // a folder entry that still has to reach the disk.
  f.fd.reset(::open(abs.c_str(), O_WRONLY | O_CLOEXEC));
  if (f.fd.get() < 0 && errno == ENOENT) {
    f.fd.reset(::open(abs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (f.fd.get() >= 0) {
      f.created = true;
    } else if (errno == EEXIST) {
      // Made by another writer at the same moment, or a dangling link: open what is there.
      f.fd.reset(::open(abs.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    }
  }
  if (f.fd.get() < 0) return fail(osErrorText("open " + abs, errno));
  if (f.created) {
    if (auto r = syncFolderChain(parentOf(abs), syncTop); !r) return std::unexpected(r.error());
  }
  return f;
}

}  // namespace zm
