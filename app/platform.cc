/*
 * Opens a URL in the desktop browser and finds the running executable's path, choosing the method
 * per platform at compile time. On macOS the path lookup returns "".
 */
#include "app/platform.h"

#include <unistd.h>

#include <climits>
#include <memory>
#include <thread>

#include "base/process.h"

namespace zm {

void openBrowser(const std::string& url) {
#ifdef __APPLE__
  std::string opener = "open";
#else
  std::string opener = lookBin("xdg-open");
  if (opener.empty()) return;
#endif
  Result<std::unique_ptr<Child>> child = Child::start(Command{opener, {url}, "", {}}, StdioPlan{Stdio::Null, Stdio::Null, Stdio::Null});
  if (!child) return;
  // The detached thread takes the child and waits on it, so the opener is reaped without blocking
  // the caller.
  std::thread([c = std::move(*child)]() mutable { c->wait(); }).detach();
}

std::string executablePath() {
#ifdef __APPLE__
  return "";
#else
  char buf[PATH_MAX];
  // readlink adds no terminator, so its returned length n sizes the string; one byte of the buffer
  // is held back, and a failure or zero length gives "".
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
#endif
}

}  // namespace zm
