/*
 * Streams an HTTP reply into a part file next to a target and renames it into place, keeping a
 * mutex-guarded progress record that a front end starts and polls. In downloadToPart, the
 * request's onHead and onBody callbacks write into locals captured by reference (gotHead, whole,
 * declared, size, ownFailure, the part file's descriptor), and the code after client.send reads
 * them to pick the outcome. startManagedDownload calls begin before the detached thread starts,
 * and that thread calls finish, so only one run of a record is live at a time.
 */
#include "core/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "base/http_json.h"
#include "base/thread.h"
#include "core/work_files.h"

namespace zm {

// ---- DownloadProgress ----

DownloadProgress::State DownloadProgress::get() const {
  // Returns a copy taken under the lock, so all four fields come from one moment.
  std::lock_guard<std::mutex> lock(mu_);
  return s_;
}

bool DownloadProgress::begin() {
  std::lock_guard<std::mutex> lock(mu_);
  if (s_.running) return false;
  // Resetting to State{} clears the previous run's done, total and err before the new run counts.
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
  // Any Transfer-Encoding value wins over a Content-Length that is also present.
  if (h.has("Transfer-Encoding")) return -1;
  std::string v = h.get("Content-Length");
  if (v.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  long long n = strtoll(v.c_str(), &end, 10);
  // "12x" stops at 'x' and "99999999999999999999" sets ERANGE, so both give -1, as does a negative
  // length.
  if (errno != 0 || end == v.c_str() || *end != '\0' || n < 0) return -1;
  return n;
}

namespace {

// The first byte position of a Content-Range "bytes A-B/T", or -1.
int64_t rangeStart(const http::Headers& h) {
  std::string v = h.get("Content-Range");
  if (v.rfind("bytes ", 0) != 0) return -1;
  char* end = nullptr;
  errno = 0;
  long long n = strtoll(v.c_str() + 6, &end, 10);
  if (errno != 0 || end == v.c_str() + 6 || *end != '-' || n < 0) return -1;
  return n;
}

}  // namespace

Result<> downloadToPart(http::Client& client, const DownloadSpec& spec) {
  const std::string part = partName(spec.target);
  Fd fd;
  int64_t have = 0;  // bytes already in the part file when resuming
  if (spec.resume) {
    struct stat st;
    // Only an existing regular file counts, so a missing part file or a folder leaves have at 0
    // and the whole body is asked for.
    if (::stat(part.c_str(), &st) == 0 && S_ISREG(st.st_mode)) have = st.st_size;
  }
  auto failWith = [&](std::string text, ErrorKind kind) -> Result<> {
    // Closes the part file before it is unlinked or handed back.
    fd.reset();
    // A resumable part file stays for the next attempt unless it is known to be wrong.
    if (!spec.resume || kind == ErrorKind::Incomplete || kind == ErrorKind::Rejected)
      ::unlink(part.c_str());  // a missing part file is no error
    return fail(std::move(text), kind);
  };

  bool gotHead = false;
  bool whole = false;  // a 416 to a resumed request: the part file holds everything
  int64_t declared = -1;
  int64_t size = 0;  // bytes in the part file
  // A callback records its own cause here, and the code after send checks it first so that cause
  // wins over whatever the client reports after the callback returns false.
  std::optional<Error> ownFailure;  // a failure of ours that aborted the transfer

  http::ClientRequest req;
  req.url = spec.url;
  req.stallLimit = spec.stallLimit;
  if (spec.stop) req.keepGoing = [&spec] { return !spec.stop(); };
  // With have 1000 the range is "1000-"; with 0 no range is sent.
  if (have > 0) req.range = std::to_string(have) + "-";
  req.onHead = [&](int st, const http::Headers& h) {
    gotHead = true;
    // A 416 reads no body and skips the status, close and length checks, so the part file goes to
    // the check and the rename as it is.
    if (spec.resume && st == 416) {
      whole = true;
      return false;
    }
    bool partial = spec.resume && st == 206;
    if (st != 200 && !partial) return false;  // the status line makes the message; the body is never read
    declared = declaredLength(h);
    if (spec.progress) spec.progress->setTotal(declared);
    // Appends only when the server resumes exactly where the part file ends: with have 1000,
    // "bytes 1000-1999/2000" appends, but "bytes 0-1999/2000" does not.
    bool append = partial && rangeStart(h) == have;
    // The file is opened, with O_TRUNC unless appending, before the misplaced-206 test below, so
    // that case also empties the part file and the next attempt starts from zero.
    fd.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), spec.mode));
    if (fd.get() < 0) {
      ownFailure = Error{osErrorText("", errno), ErrorKind::CreateFile};
      return false;
    }
    if (partial && !append) {
      ownFailure = Error{"resposta parcial fora do lugar (Content-Range: " + h.get("Content-Range") + ")",
                         ErrorKind::Interrupted};
      return false;
    }
    // size counts the whole part file, so maxBytes limits the total, not just this reply.
    size = append ? have : 0;
    return true;
  };
  req.onBody = [&](const char* data, size_t n) {
    // With maxBytes 100, size 90 and a 20-byte block, 110 > 100 fails before anything is written.
    if (spec.maxBytes > 0 && size + static_cast<int64_t>(n) > spec.maxBytes) {
      ownFailure = Error{"o servidor mandou mais que os " + std::to_string(spec.maxBytes) + " bytes esperados",
                         ErrorKind::Incomplete};
      return false;
    }
    // Written first, counted after: "done" never runs ahead of the bytes on disk.
    if (Result<> w = writeAll(fd.get(), std::string_view(data, n), ""); !w) {
      ownFailure = Error{w.error().text, ErrorKind::Interrupted};
      return false;
    }
    size += static_cast<int64_t>(n);
    if (spec.progress) spec.progress->add(static_cast<int64_t>(n));
    return true;
  };

  Result<http::ClientResponse> reply = client.send(req);
  if (ownFailure) return failWith(ownFailure->text, ownFailure->kind);
  // gotHead separates a failure before any head (Connect) from one after it (Interrupted).
  if (!reply) return failWith(reply.error().text, gotHead ? ErrorKind::Interrupted : ErrorKind::Connect);
  if (!whole) {
    // A bad status only made onHead return false without setting ownFailure, so it is reported
    // here with the code copied into the error.
    bool accepted = reply->status == 200 || (spec.resume && reply->status == 206);
    if (!accepted) {
      Result<> r = failWith(reply->statusLine, ErrorKind::HttpStatus);
      r.error().status = reply->status;
      return r;
    }
    if (fd.get() < 0) return failWith(osErrorText("", EBADF), ErrorKind::CreateFile);

    // A failed close counts as an interrupted transfer, since the bytes on disk may not be whole.
    if (int closeErr = fd.close(); closeErr != 0) return failWith(osErrorText("", closeErr), ErrorKind::Interrupted);

    // A declared length of 0 or -1 is never compared.
    if (spec.checkLength && declared > 0) {
      struct stat st;
      if (::stat(part.c_str(), &st) != 0 || st.st_size != declared)
        return failWith("declared " + std::to_string(declared) + " bytes", ErrorKind::Incomplete);
    }
  }
  if (spec.check) {
    if (Result<> c = spec.check(part); !c) return failWith(c.error().text, ErrorKind::Rejected);
  }
  if (::rename(part.c_str(), spec.target.c_str()) != 0)
    return failWith(osErrorText("rename " + part + " " + spec.target, errno), ErrorKind::Install);
  return {};
}

// ---- downloads the front end starts and polls ----

Json startManagedDownload(DownloadProgress& dl, std::move_only_function<Result<>()> run) {
  // When begin fails, a run is already going and the caller gets the same started answer.
  if (dl.begin()) {
    // The thread keeps dl by reference, so the record must outlive the run.
    Result<> started = startDetached([&dl, run = std::move(run)]() mutable {
      Result<> r = run();
      dl.finish(r ? std::string() : r.error().text);
    });
    if (!started) {
      // Nobody would ever end this download: end it here, so a retry can start one.
      std::string msg = "Não consegui iniciar o download: " + started.error().text;
      dl.finish(msg);
      return failureReply(msg);
    }
  }
  return json::jmap({{"downloading", true}, {"ok", true}});
}

Json managedDownloadStatus(const DownloadProgress& dl, const std::function<Json()>& own) {
  DownloadProgress::State s = dl.get();
  Json out = own();
  json::putSorted(out, "done", s.done);
  json::putSorted(out, "downloading", s.running);
  json::putSorted(out, "error", s.err);
  json::putSorted(out, "total", s.total);
  return out;
}

}  // namespace zm
