/*
 * Keeps the workspace root in a function-local static string and builds the shared helpers on it.
 * safeRel maps client paths under the root, and inToolFolder checks the first component of such a
 * cleaned path. writeFileAtomic writes a temporary sibling and renames it while holding one of 64
 * hash-chosen locks. lookBin searches PATH then fixed folders, and tail keeps a string's last
 * bytes.
 */
#include "server/workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <vector>

#include "base/files.h"

namespace zm {

namespace {
std::string& rootStorage() {
  static std::string r;
  return r;
}

// Writers of one target are serialised so they never share its ".tmp". A fixed set of locks
// chosen by the path's hash keeps memory bounded however many files are written; two targets
// that share a lock merely wait for each other.
std::mutex& lockFor(const std::string& path) {
  static std::mutex locks[64];
  return locks[std::hash<std::string>{}(path) % 64];
}
}  // namespace

const std::string& root() { return rootStorage(); }
void setRoot(std::string dir) { rootStorage() = std::move(dir); }

WorkspacePath safeRelIn(const std::string& base, std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  std::string cleaned = cleanSlashPath("/" + s);
  WorkspacePath out;
  std::string rel = cleaned.substr(1);
  // Example: base "/ws/root" and p "../../etc/x" clean to "/etc/x", giving rel "etc/x" and abs
  // "/ws/root/etc/x"; a base of "/" avoids a doubled slash.
  std::string abs = rel.empty() ? base : (base == "/" ? "/" + rel : base + "/" + rel);
  // The third clause is needed because for base "/" the prefix "//" never matches an abs such as
  // "/a".
  if (abs == base || abs.compare(0, base.size() + 1, base + "/") == 0 ||
      (base == "/" && abs.size() > 1)) {
    out.abs = abs;
    out.rel = rel;
    out.ok = true;
  }
  return out;
}

WorkspacePath safeRel(std::string_view p) { return safeRelIn(root(), p); }

bool inToolFolder(std::string_view rel) {
  // With no "/", find gives npos and the whole path is the first component; an empty rel matches
  // no tool.
  std::string_view first = rel.substr(0, rel.find('/'));
  for (std::string_view tool : {".vexa-ffmpeg", ".whisper", ".vexa-fonts"}) {
    if (first.size() != tool.size()) continue;
    bool same = true;
    for (size_t i = 0; i < tool.size() && same; i++) {
      char c = first[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == tool[i];
    }
    if (same) return true;
  }
  return false;
}

Result<> writeFileAtomic(const std::string& dst, std::string_view data, unsigned mode) {
  std::lock_guard<std::mutex> g(lockFor(dst));
  std::string tmp = dst + ".tmp";
  // A stale ".tmp" (or a link planted under that name) is replaced, never written through.
  ::unlink(tmp.c_str());
  // O_EXCL makes the open fail rather than reuse anything, a link included, that reappears at the
  // tmp name after the unlink.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(osErrorText("open " + tmp, errno));
  if (Result<> w = writeAll(fd, data, "write " + tmp); !w) {
    ::close(fd);
    return w;
  }
  // Syncing before the rename puts the bytes on disk before dst's name switches to them.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(osErrorText("sync " + tmp, e));
  }
  if (::close(fd) != 0) return fail(osErrorText("close " + tmp, errno));
  // On a failed rename the ".tmp" stays behind with the whole data and dst is left as it was.
  if (::rename(tmp.c_str(), dst.c_str()) != 0)
    return fail(osErrorText("rename " + tmp + " " + dst, errno));
  return {};
}

std::string lookBin(std::string_view name) {
  if (name.empty()) return "";
  const char* pathEnv = getenv("PATH");
  std::string path = pathEnv ? pathEnv : "";
  size_t i = 0;
  // The bound is <= so an entry after the last ":" is still visited; an empty PATH yields one
  // empty entry, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    i = j + 1;
    if (dir.empty() || dir[0] != '/') continue;  // relative entries never count
    std::string cand = dir + "/" + std::string(name);
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) return cand;
  }
  // These folders accept a non-folder entry even without any execute bit.
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) {
    std::string cand = std::string(dir) + "/" + std::string(name);
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return cand;
  }
  return "";
}

std::string tail(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(s.size() - n));
}

}  // namespace zm
