#include "core/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "core/path_locks.h"

namespace zm {

namespace {

// Writers of one target are serialised so they never share its ".tmp".
PathLocks& atomicWriteLocks() {
  static PathLocks* locks = new PathLocks();  // writers may outlive main
  return *locks;
}

}  // namespace

int syncToDevice(int fd) {
#ifdef __APPLE__
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
  // Some file systems (network, FUSE) refuse F_FULLFSYNC; plain fsync is the best they offer.
#endif
  return fsync(fd) == 0 ? 0 : errno;
}

Result<> syncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(osErrorText("open " + dir, errno));
  int err = syncToDevice(fd);
  ::close(fd);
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

Result<> writeFileAtomic(const std::string& dst, std::string_view data, unsigned mode) {
  PathLocks::Held held = atomicWriteLocks().lock(dst);
  std::string tmp = dst + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(osErrorText("open " + tmp, errno));
  if (Result<> w = writeAll(fd, data, "write " + tmp); !w) {
    ::close(fd);
    return w;
  }
  if (int e = syncToDevice(fd); e != 0) {
    ::close(fd);
    return fail(osErrorText("sync " + tmp, e));
  }
  if (::close(fd) != 0) return fail(osErrorText("close " + tmp, errno));
  if (::rename(tmp.c_str(), dst.c_str()) != 0)
    return fail(osErrorText("rename " + tmp + " " + dst, errno));
  return syncFolder(parentOf(dst));
}

Result<DurableFile> openDurable(const std::string& abs, const std::string& syncTop) {
  DurableFile f;
  // Open without O_CREAT first so that we know whether this call made the file, and with it
  // a folder entry that still has to reach the disk.
  f.fd = ::open(abs.c_str(), O_WRONLY | O_CLOEXEC);
  if (f.fd < 0 && errno == ENOENT) {
    f.fd = ::open(abs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (f.fd >= 0) {
      f.created = true;
    } else if (errno == EEXIST) {
      // Made by another writer at the same moment, or a dangling link: open what is there.
      f.fd = ::open(abs.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    }
  }
  if (f.fd < 0) return fail(osErrorText("open " + abs, errno));
  if (f.created) {
    if (auto r = syncFolderChain(parentOf(abs), syncTop); !r) {
      ::close(f.fd);
      return std::unexpected(r.error());
    }
  }
  return f;
}

}  // namespace zm
