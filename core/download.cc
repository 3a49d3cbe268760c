#include "core/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "core/layout.h"

namespace zm {

// ---- DownloadProgress ----

DownloadProgress::State DownloadProgress::get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return s_;
}

bool DownloadProgress::begin() {
  std::lock_guard<std::mutex> lock(mu_);
  if (s_.running) return false;
  s_ = State{};
  s_.running = true;
  return true;
}

void DownloadProgress::setTotal(int64_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  s_.total = total;
}

void DownloadProgress::add(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  s_.done += n;
}

void DownloadProgress::finish(std::string err) {
  std::lock_guard<std::mutex> lock(mu_);
  s_.running = false;
  s_.err = std::move(err);
}

// ---- the transfer ----

int64_t declaredLength(const http::Headers& h) {
  if (h.has("Transfer-Encoding")) return -1;
  std::string v = h.get("Content-Length");
  if (v.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  long long n = strtoll(v.c_str(), &end, 10);
  if (errno != 0 || end == v.c_str() || *end != '\0' || n < 0) return -1;
  return n;
}

Result<> downloadToPart(http::Client& client, const DownloadSpec& spec) {
  const std::string part = spec.target + std::string(layout::kPartSuffix);
  int fd = -1;
  auto failWith = [&](std::string text, ErrorKind kind) -> Result<> {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(part.c_str());  // a missing part file is no error
    return fail(std::move(text), kind);
  };

  bool gotHead = false;
  int64_t declared = -1;
  std::optional<Error> ownFailure;  // a failure of ours that aborted the transfer

  http::ClientRequest req;
  req.url = spec.url;
  req.onHead = [&](int st, const http::Headers& h) {
    gotHead = true;
    if (st != 200) return false;  // the status line makes the message; the body is never read
    declared = declaredLength(h);
    if (spec.progress) spec.progress->setTotal(declared);
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, spec.mode);
    if (fd < 0) {
      ownFailure = Error{osErrorText("", errno), ErrorKind::CreateFile};
      return false;
    }
    return true;
  };
  req.onBody = [&](const char* data, size_t n) {
    // Written first, counted after: "done" never runs ahead of the bytes on disk.
    if (Result<> w = writeAll(fd, std::string_view(data, n), ""); !w) {
      ownFailure = Error{w.error().text, ErrorKind::Interrupted};
      return false;
    }
    if (spec.progress) spec.progress->add(static_cast<int64_t>(n));
    return true;
  };

  Result<http::ClientResponse> reply = client.send(req);
  if (ownFailure) return failWith(ownFailure->text, ownFailure->kind);
  if (!reply) return failWith(reply.error().text, gotHead ? ErrorKind::Interrupted : ErrorKind::Connect);
  if (reply->status != 200) return failWith(reply->statusLine, ErrorKind::HttpStatus);
  if (fd < 0) return failWith(osErrorText("", EBADF), ErrorKind::CreateFile);

  int closed = ::close(fd);
  int closeErr = errno;
  fd = -1;
  if (closed != 0) return failWith(osErrorText("", closeErr), ErrorKind::Interrupted);

  if (spec.checkLength && declared > 0) {
    struct stat st;
    if (::stat(part.c_str(), &st) != 0 || st.st_size != declared)
      return failWith("declared " + std::to_string(declared) + " bytes", ErrorKind::Incomplete);
  }
  if (spec.check) {
    if (Result<> c = spec.check(part); !c) return failWith(c.error().text, ErrorKind::Rejected);
  }
  if (::rename(part.c_str(), spec.target.c_str()) != 0)
    return failWith(osErrorText("rename " + part + " " + spec.target, errno), ErrorKind::Install);
  return {};
}

}  // namespace zm
