// Beast parses requests; everything else (accepting, writing heads and bodies, deciding when a
// connection can carry another request) is done here on the raw socket, so the bytes on the
// wire stay under our control. Beast headers compile slowly: keep them inside this file.
#include "base/http_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/thread.h"

namespace zm::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

std::atomic<int64_t> gBodyIdleMs{60'000};
// Largest request line plus header fields accepted.
constexpr size_t kHeaderLimit = 64 * 1024;

// A request body left unread by its handler is read and thrown away up to this much, so the
// next request on the connection can be parsed; a larger rest costs a new connection instead.
constexpr int64_t kMaxDrain = 256 * 1024;
// How long a closing connection keeps reading what the client still sends. Closing with unread
// bytes makes the kernel send a reset, which can destroy the reply before the client reads it.
constexpr int kLingerMs = 500;
// Body reads of at least kMinLowWater bytes sleep until that many have arrived (at most
// kMaxLowWater): a 1 MiB chunk then costs a handful of wake-ups instead of one per segment,
// which counts on a busy machine where every wake-up waits for a processor.
constexpr size_t kMinLowWater = 32 * 1024;
constexpr size_t kMaxLowWater = 1024 * 1024;
// After a request that brought a body this large, the memory its handling freed (a decoded
// document, the body itself) goes back to the system at once, so an idle server does not keep
// what a burst of large requests once needed.
constexpr int64_t kReleaseAfterBody = 4 * 1024 * 1024;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until fd is readable or timeoutMs has passed (-1: no limit). Returns false on time-out.
bool waitReadable(int fd, int64_t timeoutMs) {
  int64_t deadline = timeoutMs < 0 ? 0 : nowMs() + timeoutMs;
  for (;;) {
    int wait = -1;
    if (timeoutMs >= 0) wait = static_cast<int>(std::max<int64_t>(0, deadline - nowMs()));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;  // let the read itself report the failure
  }
}

// What has already arrived on fd, up to n bytes, without waiting: as recv with MSG_DONTWAIT.
ssize_t recvArrived(int fd, char* buf, size_t n) {
  ssize_t k;
  do k = ::recv(fd, buf, n, MSG_DONTWAIT);
  while (k < 0 && errno == EINTR);
  return k;
}

// The connected socket as Beast's synchronous read stream. While `idleMs` is set, a read that
// waits longer than that for a byte fails with timed_out.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  void setIdleLimit(int64_t ms) { idleMs_ = ms; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    iovec iov[16];
    int count = 0;
    size_t total = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && count < 16;
         ++it) {
      net::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count].iov_base = b.data();
      iov[count].iov_len = b.size();
      total += b.size();
      ++count;
    }
    ec = {};
    if (total == 0) return 0;
    if (idleMs_ >= 0 && !waitReadable(fd_, idleMs_)) {
      ec = net::error::timed_out;
      return 0;
    }
    for (;;) {
      ssize_t n = ::readv(fd_, iov, count);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  // Beast's stream check names the throwing form too; it is never called.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers);

 private:
  int fd_;
  int64_t idleMs_ = -1;
};

// Writes every byte of iov[0..count) (which it may modify). MSG_NOSIGNAL: a client that went
// away must not kill the process.
bool writeAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool writeAll(int fd, std::string_view s) {
  iovec iov{const_cast<char*>(s.data()), s.size()};
  return writeAll(fd, &iov, 1);
}

// A handler's header text must not be able to end the head early or forge fields.
void appendClean(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// Calls f with each element of a comma-separated header value, trimmed; empty elements are
// skipped.
template <class F>
void forEachToken(std::string_view list, F&& f) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    std::string_view token = trimAscii(list.substr(pos, end - pos));
    if (!token.empty()) f(token);
    pos = end + 1;
  }
}

bool hasToken(std::string_view list, std::string_view token) {
  bool found = false;
  forEachToken(list, [&](std::string_view t) { found = found || equalFoldAscii(t, token); });
  return found;
}

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 15\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 19\r\nConnection: close\r\n\r\n501 Not Implemented";

// True when the Transfer-Encoding fields, all together, name exactly "chunked": the only coding
// this server reads. Any other coding, alone or beside chunked, would leave the body's bytes to
// be read as the next request.
bool onlyChunked(const Headers& h) {
  int chunked = 0, other = 0;
  for (const std::string& v : h.values("Transfer-Encoding"))
    forEachToken(v, [&](std::string_view coding) { ++(equalFoldAscii(coding, "chunked") ? chunked : other); });
  return chunked == 1 && other == 0;
}

// One accepted connection: its requests are read and answered in order on this thread.
class Connection : public BodySource, public ResponseSink {
 public:
  explicit Connection(int fd) : fd_(fd), stream_(fd) {}

  void run(const Handler& handler) {
    // Without room in the buffer every recv reads about 1 KiB, which slows uploads tenfold.
    buf_.reserve(256 * 1024);
    bool linger = false;
    for (;;) {
      Step s = serveOne(handler);
      // Once the reply is out, so that no client waits for it.
      if (ex_.bodyRead >= kReleaseAfterBody) ::malloc_trim(0);
      if (s == Step::Next) continue;
      linger = s == Step::CloseLinger;
      break;
    }
    if (linger) lingerClose();
  }

  long read(char* buf, size_t n) override;
  bool clientGone() override;
  void setReadDeadline(std::chrono::steady_clock::time_point deadline) override;
  bool writeHead(int status, const Headers& headers, int64_t length, bool noBody) override;
  bool writeBody(const char* data, size_t n) override;
  bool sendFile(int fd, int64_t offset, int64_t len) override;
  bool writeWhole(int status, const Headers& headers, std::string_view body, bool noBody) override;

 private:
  enum class Step { Next, CloseLinger, CloseNow };

  Step serveOne(const Handler& handler);
  // The status line and header fields of the reply; records how its body is framed.
  std::string buildHead(int status, const Headers& headers, int64_t length, bool noBody);
  bool bodyDone() const { return ex_.rawBody ? ex_.rawLeft == 0 : parser_->is_done(); }
  long readRaw(char* buf, size_t n);
  // How long a body read may wait for bytes: the idle limit, or less before a read deadline.
  int64_t waitLimitMs() const;
  bool pastDeadline() const { return ex_.deadlineMs >= 0 && nowMs() >= ex_.deadlineMs; }
  void setLowWater(int bytes);
  bool finishBody();
  bool writeChunkHead(size_t n);
  void lingerClose();

  Fd fd_;  // closed with the connection
  SocketStream stream_;
  boost::beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;

  // The state of one request and its reply, reset as a whole before each request.
  struct Exchange {
    bool http10 = false;
    bool keepAlive = false;
    bool expectContinue = false;
    bool continueSent = false;
    bool bodyBroken = false;
    int64_t contentLength = 0;
    int64_t bodyRead = 0;
    // A body framed by Content-Length is read past the parser: what the head's read left in
    // buf_ first, then straight from the socket into the handler's buffer, never beyond the
    // body's end (the next request's bytes stay in the socket for the parser).
    bool rawBody = false;
    int64_t rawLeft = 0;
    bool firstTake = true;  // no read of this body has gone to the socket yet
    int64_t deadlineMs = -1;  // reads fail from then on (steady clock); -1: none

    // The reply.
    bool headSent = false;
    bool writeBroken = false;
    bool chunked = false;
    bool bodyless = false;
    bool closeAfter = false;
    int64_t declared = -1;
    int64_t sent = 0;
  };
  Exchange ex_;
  // The socket's receive low-water mark: how many bytes must have arrived before a read wakes
  // up. Raised while a large body is read so that the thread wakes once per piece of the
  // caller's buffer rather than once per segment; 1 otherwise. It belongs to the socket, not
  // to one request.
  int lowWater_ = 1;
};

Connection::Step Connection::serveOne(const Handler& handler) {
  setLowWater(1);
  parser_.emplace();
  parser_->body_limit(boost::none);
  parser_->header_limit(kHeaderLimit);
  error_code ec;
  bhttp::read_header(stream_, buf_, *parser_, ec);
  if (ec) {
    // A client that hangs up between requests, or mid-way, is no malformed request.
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) {
      return Step::CloseNow;
    }
    writeAll(fd_.get(), kBadRequest);
    return Step::CloseLinger;
  }

  auto& msg = parser_->get();
  // Beast checks its limit only while a header is still incomplete, so one that arrives whole
  // in a single read passed whatever its size; the limit must not depend on how the bytes
  // happened to arrive.
  size_t headerBytes = msg.method_string().size() + msg.target().size() + 12;
  for (const auto& f : msg) headerBytes += f.name_string().size() + f.value().size() + 4;
  if (headerBytes > kHeaderLimit) {
    writeAll(fd_.get(), kBadRequest);
    return Step::CloseLinger;
  }
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  size_t q = req.target.find('?');
  req.rawPath = req.target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
  if (!pathDecode(req.rawPath, req.path)) {
    writeAll(fd_.get(), kBadRequest);
    return Step::CloseLinger;
  }
  for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
  // Two Host fields leave it open which one names the server; the guard must not pick one.
  if (req.headers.values("Host").size() > 1) {
    writeAll(fd_.get(), kBadRequest);
    return Step::CloseLinger;
  }
  if (req.headers.has("Transfer-Encoding") && !onlyChunked(req.headers)) {
    writeAll(fd_.get(), kNotImplemented);
    return Step::CloseLinger;
  }
  if (parser_->chunked()) {
    req.contentLength = -1;
  } else if (auto cl = parser_->content_length()) {
    req.contentLength = static_cast<int64_t>(*cl);
  } else {
    req.contentLength = 0;
  }
  req.body = this;

  ex_ = {};
  ex_.http10 = msg.version() < 11;
  ex_.keepAlive = parser_->keep_alive();
  ex_.expectContinue = !ex_.http10 && equalFoldAscii(req.headers.get("Expect"), "100-continue");
  ex_.contentLength = req.contentLength;
  ex_.rawBody = req.contentLength >= 0;
  ex_.rawLeft = ex_.rawBody ? req.contentLength : 0;

  Response res(this, req.method == "HEAD");
  try {
    handler(req, res);
  } catch (const std::exception& e) {
    logf("http: handler threw serving %s: %s", cleanLogText(req.target).c_str(), cleanLogText(e.what()).c_str());
    return Step::CloseNow;
  } catch (...) {
    logf("http: handler threw serving %s", cleanLogText(req.target).c_str());
    return Step::CloseNow;
  }

  if (!res.headSent()) res.writeHead(200, 0);
  if (ex_.writeBroken) return Step::CloseNow;
  if (ex_.chunked) {
    if (!writeAll(fd_.get(), "0\r\n\r\n")) return Step::CloseNow;
  }
  // A reply shorter than its Content-Length can only be ended by closing.
  if (!ex_.bodyless && ex_.declared >= 0 && ex_.sent < ex_.declared) return Step::CloseLinger;
  if (!finishBody()) ex_.closeAfter = true;
  if (ex_.closeAfter || !ex_.keepAlive) return Step::CloseLinger;
  return Step::Next;
}

// Reads and drops the body the handler left, when that is cheap. False: the connection cannot
// carry another request.
bool Connection::finishBody() {
  if (ex_.bodyBroken) return false;
  if (bodyDone()) return true;
  // The client may still be waiting for "100 Continue" before it sends anything.
  if (ex_.expectContinue && !ex_.continueSent) return false;
  if (ex_.contentLength >= 0 && ex_.contentLength - ex_.bodyRead > kMaxDrain) return false;
  char tmp[16 * 1024];
  int64_t drained = 0;
  while (!bodyDone() && drained <= kMaxDrain) {
    long n = read(tmp, sizeof tmp);
    if (n < 0) return false;
    if (n == 0) break;
    drained += n;
  }
  return bodyDone();
}

void Connection::setLowWater(int bytes) {
  if (bytes == lowWater_) return;
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) lowWater_ = bytes;
}

long Connection::readRaw(char* buf, size_t n) {
  n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), ex_.rawLeft));
  size_t got = 0;
  ssize_t early = 0;
  if (buf_.size() > 0) {
    got = std::min(n, buf_.size());
    memcpy(buf, buf_.data().data(), got);
    buf_.consume(got);
  } else if (std::exchange(ex_.firstTake, false) && (early = recvArrived(fd_.get(), buf, n)) > 0) {
    // The first read of a body from the socket takes what has already arrived without waiting:
    // a small body is often whole by now, and then costs one system call instead of three, and
    // the low-water mark needs no reset before the next head. (Each call counts: on a virtual
    // machine, entering the kernel is far dearer than on bare metal.) Nothing yet, or a
    // failure, goes the waiting way below, which meets the failure again.
    got = static_cast<size_t>(early);
  } else {
    // Large reads wait for a whole piece. Small ones, and the last bytes of a body, take
    // whatever comes; a piece still incomplete after the idle limit is read as it is, as long
    // as some bytes came meanwhile.
    setLowWater(n >= kMinLowWater ? static_cast<int>(std::min<size_t>(n, kMaxLowWater)) : 1);
    if (!waitReadable(fd_.get(), waitLimitMs())) {
      int avail = 0;
      if (lowWater_ <= 1 || pastDeadline() || ::ioctl(fd_.get(), FIONREAD, &avail) != 0 || avail <= 0) {
        ex_.bodyBroken = true;
        return -1;
      }
      setLowWater(1);
    }
    // Never a blocking read here: a blocking read waits for the low-water mark too, and poll may
    // call the socket readable below it (for one, when the receive buffer is under pressure), so
    // a slow client could hold the read far past the idle limit. Take what has arrived.
    for (;;) {
      ssize_t k = recvArrived(fd_.get(), buf, n);
      if (k > 0) {
        got = static_cast<size_t>(k);
        break;
      }
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        setLowWater(1);
        if (waitReadable(fd_.get(), waitLimitMs())) continue;
      }
      // The client hung up, went silent past the idle limit, or the connection failed before
      // the body ended.
      ex_.bodyBroken = true;
      return -1;
    }
  }
  ex_.rawLeft -= static_cast<int64_t>(got);
  ex_.bodyRead += static_cast<int64_t>(got);
  return static_cast<long>(got);
}

long Connection::read(char* buf, size_t n) {
  if (n == 0) return 0;
  if (ex_.bodyBroken) return -1;
  if (bodyDone()) return 0;
  if (pastDeadline()) {
    ex_.bodyBroken = true;
    return -1;
  }
  // Sent only once the handler wants the body, and never after the reply has begun.
  if (ex_.expectContinue && !ex_.continueSent && !ex_.headSent) {
    ex_.continueSent = true;
    if (!writeAll(fd_.get(), "HTTP/1.1 100 Continue\r\n\r\n")) {
      ex_.bodyBroken = true;
      ex_.writeBroken = true;
      return -1;
    }
  }
  if (ex_.rawBody) return readRaw(buf, n);
  stream_.setIdleLimit(waitLimitMs());
  long result = 0;
  for (;;) {
    auto& body = parser_->get().body();
    body.data = buf;
    body.size = n;
    body.more = true;
    error_code ec;
    bhttp::read_some(stream_, buf_, *parser_, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = n - body.size;
    body.data = nullptr;
    body.size = 0;
    ex_.bodyRead += static_cast<int64_t>(got);
    if (ec) {
      ex_.bodyBroken = true;
      result = got > 0 ? static_cast<long>(got) : -1;
      break;
    }
    if (got > 0 || parser_->is_done()) {
      result = static_cast<long>(got);
      break;
    }
  }
  stream_.setIdleLimit(-1);
  return result;
}

int64_t Connection::waitLimitMs() const {
  int64_t idle = gBodyIdleMs.load();
  if (ex_.deadlineMs < 0) return idle;
  return std::clamp<int64_t>(ex_.deadlineMs - nowMs(), 0, idle);
}

void Connection::setReadDeadline(std::chrono::steady_clock::time_point deadline) {
  ex_.deadlineMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()).count();
}

bool Connection::clientGone() {
  if (ex_.writeBroken) return true;
  pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
  int r;
  do r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  if (p.revents & (POLLERR | POLLHUP)) return true;
  if (p.revents & POLLRDHUP) {
    // A client that sent its whole request and only then closed its sending side still reads
    // the reply: while its body is unread (waiting for the body allowance), it has left only
    // when the rest of the body can no longer arrive.
    int avail = 0;
    if (bodyDone() || !ex_.rawBody || ::ioctl(fd_.get(), FIONREAD, &avail) != 0) return true;
    return static_cast<int64_t>(buf_.size()) + avail < ex_.rawLeft;
  }
  // Readable bytes are body still unread or the next request: only an end of stream says gone.
  if (!(p.revents & POLLIN) || !bodyDone()) return false;
  char c;
  ssize_t k;
  do k = ::recv(fd_.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  while (k < 0 && errno == EINTR);
  return k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool Connection::writeHead(int status, const Headers& headers, int64_t length, bool noBody) {
  if (ex_.headSent) return !ex_.writeBroken;
  std::string head = buildHead(status, headers, length, noBody);
  if (!writeAll(fd_.get(), head)) ex_.writeBroken = true;
  return !ex_.writeBroken;
}

bool Connection::writeWhole(int status, const Headers& headers, std::string_view body, bool noBody) {
  if (ex_.headSent) return writeBody(body.data(), body.size());
  std::string head = buildHead(status, headers, static_cast<int64_t>(body.size()), noBody);
  size_t n = ex_.bodyless ? 0 : body.size();
  iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), n}};
  if (!writeAll(fd_.get(), iov, n > 0 ? 2 : 1)) {
    ex_.writeBroken = true;
    return false;
  }
  ex_.sent += static_cast<int64_t>(n);
  return true;
}

std::string Connection::buildHead(int status, const Headers& headers, int64_t length, bool noBody) {
  ex_.headSent = true;
  bool statusHasBody = !(status == 204 || status == 304 || (status >= 100 && status < 200));
  ex_.bodyless = noBody || !statusHasBody;
  ex_.declared = length;

  const char* reason = statusText(status);
  char line[64];
  if (*reason) {
    snprintf(line, sizeof line, "HTTP/1.1 %03d %s\r\n", status, reason);
  } else {
    snprintf(line, sizeof line, "HTTP/1.1 %03d status code %d\r\n", status, status);
  }
  std::string head = line;
  bool hasDate = false;
  for (const auto& [name, value] : headers.fields()) {
    if (equalFoldAscii(name, "Transfer-Encoding")) continue;
    // The length passed in is the one that frames the body; a HEAD reply may still name one.
    if (equalFoldAscii(name, "Content-Length") && !(noBody && length < 0 && statusHasBody)) continue;
    if (equalFoldAscii(name, "Connection")) {
      if (hasToken(value, "close")) ex_.closeAfter = true;
      continue;
    }
    if (equalFoldAscii(name, "Date")) hasDate = true;
    appendClean(head, name);
    head += ": ";
    appendClean(head, value);
    head += "\r\n";
  }
  if (!hasDate) head += "Date: " + httpDate(time(nullptr)) + "\r\n";
  if (statusHasBody) {
    if (length >= 0) {
      head += "Content-Length: " + std::to_string(length) + "\r\n";
    } else if (!noBody) {
      // An HTTP/1.0 client knows no chunking: the end of the body is the end of the connection.
      if (ex_.http10) {
        ex_.closeAfter = true;
      } else {
        ex_.chunked = true;
        head += "Transfer-Encoding: chunked\r\n";
      }
    }
  }
  if (!ex_.keepAlive) ex_.closeAfter = true;
  if (ex_.bodyBroken) ex_.closeAfter = true;
  if (!bodyDone()) {
    if (ex_.expectContinue && !ex_.continueSent) ex_.closeAfter = true;
    if (ex_.contentLength >= 0 && ex_.contentLength - ex_.bodyRead > kMaxDrain) ex_.closeAfter = true;
  }
  if (ex_.closeAfter) {
    if (!ex_.http10) head += "Connection: close\r\n";
  } else if (ex_.http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

bool Connection::writeChunkHead(size_t n) {
  char hex[24];
  int k = snprintf(hex, sizeof hex, "%zx\r\n", n);
  if (!writeAll(fd_.get(), std::string_view(hex, static_cast<size_t>(k)))) ex_.writeBroken = true;
  return !ex_.writeBroken;
}

bool Connection::writeBody(const char* data, size_t n) {
  if (ex_.writeBroken) return false;
  if (ex_.bodyless || n == 0) return true;
  bool ok;
  if (ex_.chunked) {
    // One chunk in one system call, so every write reaches the client as it is made.
    char hex[24];
    int k = snprintf(hex, sizeof hex, "%zx\r\n", n);
    iovec iov[3] = {{hex, static_cast<size_t>(k)}, {const_cast<char*>(data), n}, {const_cast<char*>("\r\n"), 2}};
    ok = writeAll(fd_.get(), iov, 3);
  } else {
    iovec iov{const_cast<char*>(data), n};
    ok = writeAll(fd_.get(), &iov, 1);
  }
  if (!ok) {
    ex_.writeBroken = true;
    return false;
  }
  ex_.sent += static_cast<int64_t>(n);
  return true;
}

bool Connection::sendFile(int fd, int64_t offset, int64_t len) {
  if (ex_.writeBroken) return false;
  if (ex_.bodyless || len <= 0) return true;
  if (ex_.chunked && !writeChunkHead(static_cast<size_t>(len))) return false;
  off_t off = offset;
  int64_t left = len;
  bool useSendfile = true;
  while (left > 0) {
    if (useSendfile) {
      ssize_t n = ::sendfile(fd_.get(), fd, &off, static_cast<size_t>(std::min<int64_t>(left, 1 << 30)));
      if (n > 0) {
        left -= n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
        useSendfile = false;
        continue;
      }
      // n == 0: the file ended early; the reply can no longer keep its framing.
      ex_.writeBroken = true;
      return false;
    }
    char tmp[64 * 1024];
    ssize_t n = ::pread(fd, tmp, static_cast<size_t>(std::min<int64_t>(left, sizeof tmp)), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !writeAll(fd_.get(), std::string_view(tmp, static_cast<size_t>(n)))) {
      ex_.writeBroken = true;
      return false;
    }
    off += n;
    left -= n;
  }
  if (ex_.chunked && !writeAll(fd_.get(), "\r\n")) {
    ex_.writeBroken = true;
    return false;
  }
  ex_.sent += len;
  return true;
}

void Connection::lingerClose() {
  setLowWater(1);
  ::shutdown(fd_.get(), SHUT_WR);
  int64_t deadline = nowMs() + kLingerMs;
  char tmp[16 * 1024];
  for (;;) {
    int64_t left = deadline - nowMs();
    if (left <= 0 || !waitReadable(fd_.get(), left)) return;
    ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
    if (n == 0) return;
    if (n < 0 && errno != EINTR) return;
  }
}

bool isTemporaryAcceptError(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Server::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::string address;  // "host:port" for error texts
  int port = 0;
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::condition_variable cv;
  bool serving = false;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  close();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return !impl_->serving; });
  error_code ec;
  impl_->acceptor.close(ec);
}

Result<std::unique_ptr<Server>> Server::listen(const std::string& host, int port) {
  auto impl = std::make_unique<Impl>();
  std::string hostPart = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string prefix = "listen tcp " + hostPart + ":" + std::to_string(port) + ": ";
  if (port < 0 || port > 65535) return fail(prefix + "invalid port");

  error_code ec;
  tcp::endpoint ep;
  net::ip::address addr = net::ip::make_address(host, ec);
  if (!ec) {
    ep = tcp::endpoint(addr, static_cast<unsigned short>(port));
  } else {
    tcp::resolver resolver(impl->ioc);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return fail(prefix + ec.message());
    if (results.empty()) return fail(prefix + "no address for host");
    ep = results.begin()->endpoint();
  }

  // Created close-on-exec so that no child process (browser, ffmpeg) inherits the listener.
  Fd sock(::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (sock.get() < 0) return fail(prefix + error_code(errno, boost::system::system_category()).message());
  impl->acceptor.assign(ep.protocol(), sock.get(), ec);
  if (ec) return fail(prefix + ec.message());
  sock.release();  // the acceptor owns and closes it from here
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(prefix + ec.message());
  tcp::endpoint local = impl->acceptor.local_endpoint(ec);
  if (ec) return fail(prefix + ec.message());
  impl->port = local.port();
  impl->address = hostPart + ":" + std::to_string(impl->port);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::port() const { return impl_->port; }

void Server::close() {
  if (impl_->closed.exchange(true)) return;
  // shutdown, unlike close, wakes a thread blocked in accept on this socket.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
}

Error Server::serve(Handler handler) {
  // glibc raises its mmap threshold each time a large block is freed, up to 32 MiB, after which
  // the large buffers of later requests come from heaps it keeps for good. A fixed threshold
  // keeps blocks of 4 MiB and more (large bodies, their decoded values) mapped on their own and
  // returned to the system when freed.
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = true;
  }
  auto shared = std::make_shared<const Handler>(std::move(handler));
  int lfd = impl_->acceptor.native_handle();
  int backoffMs = 0;
  Error result;
  for (;;) {
    if (impl_->closed) {
      result = Error{"http: Server closed"};
      break;
    }
    Fd accepted(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
    int fd = accepted.get();
    if (fd < 0) {
      int err = errno;
      if (impl_->closed) continue;
      if (isTemporaryAcceptError(err)) {
        // Running out of descriptors passes when connections end: wait and retry, as a
        // server that gave up here would stop answering for good.
        backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
        if (err != EINTR && err != ECONNABORTED && err != EAGAIN) {
          logf("http: Accept error: %s; retrying in %dms", strerror(err), backoffMs);
          std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
        }
        continue;
      }
      result = Error{osErrorText("accept tcp " + impl_->address, err)};
      break;
    }
    backoffMs = 0;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Result<> started = startConnectionThread([fd, shared] {
      try {
        Connection conn(fd);
        conn.run(*shared);
      } catch (const std::exception& e) {
        // Only allocation can throw here; the descriptor was closed with the connection.
        logf("http: connection failed: %s", e.what());
      }
    });
    if (started) {
      accepted.release();  // the connection closes it
    } else {
      logf("http: cannot start a connection thread: %s", started.error().text.c_str());
    }
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->serving = false;
  }
  impl_->cv.notify_all();
  return result;
}

void setBodyIdleLimitForTesting(std::chrono::milliseconds limit) { gBodyIdleMs = limit.count(); }

}  // namespace zm::http
