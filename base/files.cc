/*
 * Path text helpers, whole-file readers and writers, a folder lister, a rename that never
 * replaces, mkdir -p, the process-wide work-temp setting, stat wrappers and a byte-by-byte file
 * comparison. Both readers open the file and go through readToEnd, which enforces the byte cap
 * while reading. writeSmallFile goes through writeFileWith, which owns the descriptor through Fd
 * and reports a close error only when the fill succeeded. The work-temp folder is the only shared
 * state, and one mutex guards it.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace zm {

// Segments are gathered and then joined. For example, "a/../../b" pops "a", keeps the second ".."
// because the path is relative and nothing is left to pop, and gives "../b"; "/../x" drops the
// ".." and gives "/x".
std::string cleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The `<=` lets a segment that ends at the end of the string be read. Once i reaches p.size(),
  // find gives npos, the segment is empty and is skipped, and i passes the end.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." on top is never popped, so "../.." stays "../.." instead of cancelling itself.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  // A rooted result is at least "/", so only a relative path that cancels out lands here: "a/.."
  // gives ".".
  if (out.empty()) return std::string(".");
  return out;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

namespace {

// Reads fd to its end; more than `maxBytes` is an error, so a file that grows while it is read
// cannot pass the cap.
Result<std::string> readToEnd(int fd, const std::string& path, int64_t maxBytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osErrorText("read " + path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // The check comes after the append, so `out` can go past maxBytes by at most one buffer before
    // the read fails.
    if (static_cast<int64_t>(out.size()) > maxBytes) return fail(path + ": arquivo grande demais");
  }
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(osErrorText("open " + path, errno));
  // INT64_MAX puts no real cap on the size.
  return readToEnd(fd.get(), path, INT64_MAX);
}

Result<std::string> readRegularFile(const std::string& path, int64_t maxBytes) {
  // O_NONBLOCK keeps the open of a FIFO with no writer from blocking. The fstat on the descriptor
  // checks the same file that is then read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return fail(osErrorText("open " + path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(osErrorText("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return fail(path + ": não é um arquivo comum");
  // This rejects a file that is already too large before any read; readToEnd still catches one
  // that grows afterwards.
  if (st.st_size > maxBytes) return fail(path + ": arquivo grande demais");
  return readToEnd(fd.get(), path, maxBytes);
}

Result<std::vector<std::string>> sortedFolderNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(osErrorText("open " + dir, errno));
  std::vector<std::string> names;
  // A null entry ends the loop both at the end and on an error.
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Result<> writeAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    // A write that takes nothing would repeat forever; the system names no cause for it.
    if (w <= 0) return fail(osErrorText(what, w < 0 ? errno : EIO));
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

Result<> writeFileWith(const std::string& path, mode_t mode, const std::function<Result<>(int fd)>& fill,
                       int openFlags) {
  // O_TRUNC empties an existing file before `fill` runs.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | openFlags, mode));
  if (fd.get() < 0) return fail(osErrorText("open " + path, errno));
  Result<> filled = fill(fd.get());
  // A write error says more than the close that follows it.
  if (int err = fd.close(); err != 0 && filled) return fail(osErrorText("close " + path, err));
  return filled;
}

Result<> writeSmallFile(const std::string& path, std::string_view bytes, mode_t mode) {
  // The lambda holds `bytes` and `path` by reference; writeFileWith calls it before returning,
  // while both are still alive.
  return writeFileWith(path, mode, [&](int fd) { return writeAll(fd, bytes, "write " + path); });
}

int renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Any other error, EEXIST included, is the answer; only the two errors for an unsupported flag
  // lead to the fallback.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE. A file: a hard link fails on an existing name just as
  // well. A folder: claim the name with an empty folder, which a rename may then replace.
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) {
    // The mkdir fails with EEXIST when anything is at `to`, and a folder may be renamed onto the
    // empty placeholder.
    if (::mkdir(to.c_str(), 0700) != 0) return errno;
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    int err = errno;
    ::rmdir(to.c_str());
    return err;
  }
  // The old name goes only after the new one exists, so the file always has a name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

Result<> makeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  // stat follows links, so a link to a folder counts as an existing folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(osErrorText("mkdir " + path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  // `slash > 0` ends the recursion at the root: for "/a" no parent is made, and "a/b/c" makes "a",
  // then "a/b", then "a/b/c".
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = makeDirs(path.substr(0, slash), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another request or process may have made it in the meantime.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(osErrorText("mkdir " + path, e));
  }
  return {};
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  if (t && *t) return t;
  return "/tmp";
}

namespace {

std::mutex workTempMu;
// The string is allocated and never freed, so no destructor runs at exit while requests still read
// it.
std::string& workTempSetting() {
  static std::string* dir = new std::string();  // read by requests that may outlive main
  return *dir;
}

}  // namespace

std::string workTempDir() {
  std::lock_guard lock(workTempMu);
  // The copy is taken under the lock, so a later setWorkTempDir cannot change what the caller
  // holds.
  std::string dir = workTempSetting();
  return dir.empty() ? tempDir() : dir;
}

void setWorkTempDir(std::string dir) {
  std::lock_guard lock(workTempMu);
  workTempSetting() = std::move(dir);
}

std::string parentOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // For example, "a" gives ".", "/a" gives "/", and "a/b" gives "a".
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::optional<std::string> realPathOf(const std::string& path) {
  // With a null buffer, realpath allocates the result; it is copied and freed here.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out = real;
  free(real);
  return out;
}

bool strictlyInside(std::string_view path, std::string_view folder) {
  // The root needs its own case: the general test would ask for a second "/" after "/".
  if (folder == "/") return path.size() > 1 && path[0] == '/';
  // For "/a/b" in "/a", the byte after the prefix is "/", so it is inside; "/ab" has "b" there, so
  // it is not.
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

int64_t regularFileSize(const std::string& path, struct stat* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  if (out) *out = st;
  return static_cast<int64_t>(st.st_size);
}

int64_t entrySize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool existsNotFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

namespace {

// Reads from `at` until `n` bytes or the end of the file; -1 on a read error.
ssize_t preadFull(int fd, char* buf, size_t n, off_t at) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

bool sameContent(int a, int b) {
  struct stat sa, sb;
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return false;
  // Sizes settle the answer early only when both are regular files; pipes and other kinds are
  // compared by reading.
  if (S_ISREG(sa.st_mode) && S_ISREG(sb.st_mode) && sa.st_size != sb.st_size) return false;
  constexpr size_t kBlock = 256 * 1024;
  std::vector<char> bufA(kBlock), bufB(kBlock);
  for (off_t at = 0;;) {
    ssize_t na = preadFull(a, bufA.data(), kBlock, at);
    ssize_t nb = preadFull(b, bufB.data(), kBlock, at);
    // A differing count covers both a length mismatch and a read failure on b alone.
    if (na < 0 || na != nb) return false;
    // Both reads reached the end together after equal blocks, so the contents match.
    if (na == 0) return true;
    if (std::memcmp(bufA.data(), bufB.data(), static_cast<size_t>(na)) != 0) return false;
    at += na;
  }
}

}  // namespace zm
