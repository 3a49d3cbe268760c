/*
 * Path helpers: cleanSlashPath rebuilds a path from its segments on a stack, and readWholeFile
 * reads a file in 64 KiB chunks until end of file.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zm {

std::string cleanSlashPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The `<=` lets the segment after the last slash be read; a trailing "/" yields an empty
  // segment, which is skipped.
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // ".." pops a real segment; with nothing to pop, a relative path keeps it (a/../../b gives
      // ../b) and a rooted one drops it (/../x gives /x).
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
  if (out.empty()) return std::string(".");
  return out;
}

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(osErrorText("open " + path, errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved because close may overwrite it before the error text is built.
      int e = errno;
      ::close(fd);
      return fail(osErrorText("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zm
