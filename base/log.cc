/*
 * Writes timestamped lines to stderr and builds their text: printf-style formatting, replacement
 * of control characters, and error strings from errno values. Each line is fully assembled before
 * the lock is taken, and a single function-local mutex serialises only the write.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace zm {

namespace {
std::mutex& logMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

void logLine(std::string_view text) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  // The stamp is 20 characters for a four-digit year, which fits the 32-byte buffer. The returned
  // length n excludes the terminator.
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(text);
  line.push_back('\n');
  // Only the write is locked; the timestamp and copying run concurrently.
  std::lock_guard<std::mutex> lock(logMutex());
  (void)writeAll(STDERR_FILENO, line);  // nowhere left to report a failed log write
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The sizing call consumes ap, so the real formatting pass needs its own copy.
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s;
  // A formatting error or an empty result leaves s empty, and a line holding only the stamp is
  // still written.
  if (n > 0) {
    // One extra byte for the terminator vsnprintf writes, trimmed off again below.
    s.resize(static_cast<size_t>(n) + 1);
    vsnprintf(s.data(), s.size(), fmt, ap2);
    s.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  logLine(s);
}

std::string cleanLogText(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    // Tab, CR, LF and DEL all become single spaces, so the length is unchanged.
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return out;
}

std::string osErrorText(const std::string& what, int err) {
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  if (what.empty()) return msg;
  return what + ": " + msg;
}

}  // namespace zm
