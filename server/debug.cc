#include "server/debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/http_json.h"
#include "base/json_text.h"
#include "base/log.h"
#include "server/feedback.h"
#include "server/workspace.h"

namespace zm {

namespace {

bool readWholeFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return n == 0;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out.push_back(' ');
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out.push_back(' ');
      i++;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void handleDebugSelftest(http::Request&, http::Response& res) {
  const char* runEnv = getenv("ZV_SELFTEST");
  const char* projEnv = getenv("ZV_SELFTEST_PROJ");
  bool run = runEnv && *runEnv;
  std::string proj = projEnv ? projEnv : "";
  std::string marker;
  if (readWholeFile(root() + "/.zv-selftest", marker)) {
    run = true;
    std::string named = trimWhite(marker);
    if (!named.empty()) proj = named;
  }
  writeJSON(res, json::jmap({{"proj", proj}, {"run", run}}));
}

void handleDebugPlaystat(http::Request& req, http::Response& res) {
  std::string body;
  (void)req.readBody(body, 4096);  // a broken body counts as what arrived
  // Client text: one report must stay one log line and one file line.
  std::string text = oneLine(trimWhite(body));
  logf("[playstat] %s", text.c_str());
  std::string path = root() + "/.playstat.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    text.push_back('\n');
    // One write per report, so concurrent reports never interleave within a line.
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
  }
  res.writeHead(204, 0);
}

}  // namespace zm
