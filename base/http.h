// The server-side HTTP model that every handler sees: a request whose body is read as a stream,
// and a response that is either sent whole (with a length) or streamed. The transport (Beast,
// or an in-memory one in tests) sits behind BodySource and ResponseSink.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/byte_allowance.h"

namespace zm::http {

// Header fields in arrival order; names match without regard to case.
class Headers {
 public:
  // First value of `name`, or "" when absent.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> values(std::string_view name) const;
  // Replaces every field of `name` by one field with `value`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Where a request body comes from.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes into buf. Returns the count (> 0), 0 at the end of the body, or -1 when
  // the body cannot be read any further (connection broken, or no byte arrived for 60 s).
  virtual long read(char* buf, size_t n) = 0;
  // True once the client has closed the connection (its sending side included) or the
  // connection broke; asks without waiting and takes no byte of a request that follows. For a
  // handler that works long after reading its request, so it can stop work nobody awaits.
  virtual bool clientGone() { return false; }
  // From `deadline` on, a read that would have to wait fails as a broken body (-1), so a body
  // that holds part of the shared body allowance cannot keep it by trickling.
  virtual void setReadDeadline(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
};

inline constexpr int64_t kKiB = 1024;
inline constexpr int64_t kMiB = 1024 * kKiB;

// How much of its body a route's handler reads whole; set where the route is registered.
struct BodyCap {
  enum class Kind {
    None,    // the whole body
    Refuse,  // a body longer than `bytes` is refused whole
    Prefix,  // only the first `bytes` bytes are read, the rest stays unread
  };
  Kind kind = Kind::None;
  int64_t bytes = 0;

  // For bodies the endpoint takes whole: a longer one is refused before any byte is read when
  // its Content-Length says so, else as soon as the cap is passed.
  static constexpr BodyCap refuseOver(int64_t n) { return {Kind::Refuse, n}; }
  // For endpoints that read a leading part: a JSON value that does not end within it is
  // unreadable, and bytes after it are never looked at.
  static constexpr BodyCap firstBytes(int64_t n) { return {Kind::Prefix, n}; }
};

class Request {
 public:
  std::string method;    // as sent: "GET", "POST", ...
  std::string target;    // the raw request-target: "/files/a%20b?x=1"
  std::string path;      // the target's path, percent-decoded once: "/files/a b"
  std::string rawPath;   // the target's path as sent
  std::string rawQuery;  // after "?", as sent, without the "?"
  Headers headers;
  int64_t contentLength = -1;  // -1 when unknown (chunked) ; 0 for no body
  BodySource* body = nullptr;
  // The route's limit on a body read whole (set by the router). See readBody.
  BodyCap bodyCap;

  // First value of query parameter `name`, form-decoded ("+" is a space); "" when absent.
  std::string query(std::string_view name) const;

  // Reads up to n body bytes; see BodySource::read. Returns 0 when there is no body.
  long read(char* buf, size_t n);
  // See BodySource::clientGone; false when there is no connection behind the request.
  bool clientGone() const { return body != nullptr && body->clientGone(); }

  // Reads the body into `out` under the route's bodyCap. Returns false when the transport
  // failed (`out` then holds what was read) or, for a Refuse cap, when the body is longer than
  // the cap (`out` empty; no more than cap + 1 bytes are ever held).
  // A body that may hold kLargeBody bytes or more first waits for its share of a process-wide
  // allowance (kBodyAllowance; a larger body takes all of it and is read alone), before any of
  // its bytes is read or a "100 Continue" sent: the memory of large bodies held at once stays
  // bounded whatever the number of connections. It then must arrive at kBodyPace bytes a
  // second after a grace of the idle limit (60 s), or it fails as a broken body. A client that
  // leaves while waiting ends the wait (false, `out` empty). The share is kept until
  // dropBody or the end of the request.
  bool readBody(std::string& out);
  // Frees the memory of a body read by readBody and gives its share of the allowance back.
  void dropBody(std::string& body);

  // Taken by readBody for a large body; see there.
  std::optional<ByteAllowance::Share> bodyShare;
};

// Bodies read whole that may hold this much or more take a share of the body allowance.
inline constexpr int64_t kLargeBody = 64 * 1024;
// The bytes of large bodies that requests hold at once, across the process.
inline constexpr int64_t kBodyAllowance = 64 * 1024 * 1024;
// The pace a large body holding its share must keep after its grace (loopback clients send a
// 16 MiB document in well under a second).
inline constexpr int64_t kBodyPace = 1024 * 1024;
// The allowance shared by large bodies (kBodyAllowance bytes).
ByteAllowance& bodyAllowance();
// Makes the body allowance `bytes` large for the rest of the process; for tests, before any
// large body is read.
void setBodyAllowanceForTesting(int64_t bytes);
// The grace before the pace counts (the idle limit of the transport by default).
void setBodyGraceForTesting(std::chrono::milliseconds grace);

// Where a response goes.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Sends the status line and headers. length >= 0 announces Content-Length; -1 streams
  // the body with chunked encoding. `noBody`: the request was HEAD, so no body bytes follow
  // whatever the length says.
  virtual bool writeHead(int status, const Headers& headers, int64_t length, bool noBody) = 0;
  // Sends body bytes; each call reaches the client at once.
  virtual bool writeBody(const char* data, size_t n) = 0;
  // Sends len bytes of fd from offset (sendfile where the transport can).
  virtual bool sendFile(int fd, int64_t offset, int64_t len) = 0;
  // Sends a whole reply whose body is ready: head and body (when there is one) leave together,
  // so a small reply costs the client one packet and the server one system call.
  virtual bool writeWhole(int status, const Headers& headers, std::string_view body, bool noBody) {
    if (!writeHead(status, headers, static_cast<int64_t>(body.size()), noBody)) return false;
    return noBody || body.empty() || writeBody(body.data(), body.size());
  }
};

class Response {
 public:
  Response(ResponseSink* sink, bool headRequest) : sink_(sink), headRequest_(headRequest) {}

  Headers& headers() { return headers_; }

  // Sends status and headers. length >= 0 fixes Content-Length; -1 streams the body. Only the
  // first call counts. For a HEAD request the body writes that follow are dropped.
  bool writeHead(int status, int64_t length = -1);
  // Writes body bytes, sending a 200 streamed head first when none was sent.
  bool write(std::string_view data);
  bool sendFile(int fd, int64_t offset, int64_t len);
  // A whole reply: status, Content-Length and body.
  void send(int status, std::string_view body);

  bool headSent() const { return headSent_; }
  // True for a HEAD request: a handler can skip producing a body that would be dropped.
  bool isHead() const { return headRequest_; }

 private:
  ResponseSink* sink_;
  bool headRequest_;
  Headers headers_;
  bool headSent_ = false;
  bool broken_ = false;  // a write to the client failed; later writes are dropped
  int64_t length_ = -1;
  int64_t written_ = 0;
};

using Handler = std::function<void(Request&, Response&)>;

// A plain-text reply: Content-Type "text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff", body `text` plus a newline.
void writeText(Response& res, int status, std::string_view text);

// 404 with "404 page not found".
void notFound(Response& res);

// A 301 redirect to `location` (sent as given; relative locations are allowed).
void redirect(Response& res, std::string_view location, int status = 301);

// The reason phrase of a status code ("Not Found").
const char* statusText(int status);

// Query strings and form values: "+" is a space, "%XX" a byte. Returns false on a bad escape.
bool formDecode(std::string_view in, std::string& out);
// Percent-decoding of a path ("+" stays). Returns false on a bad escape.
bool pathDecode(std::string_view in, std::string& out);
// Percent-encoding of a path for a Location or a link: letters, digits and -_.~$&+,/:;=@ stay
// as they are, every other byte becomes "%XX" (upper-case hex), so a decoded "?", "#", "%" or
// space can never change what the client asks for next.
std::string escapeURLPath(std::string_view p);
// First value of `name` in a raw query string, form-decoded; "" when absent. `found`, when
// given, tells an absent name from an empty value.
std::string queryValue(std::string_view rawQuery, std::string_view name, bool* found = nullptr);

}  // namespace zm::http
