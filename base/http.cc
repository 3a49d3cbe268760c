/*
 * Implements the HTTP model of base/http.h: header lists whose names match without regard to case,
 * percent and form decoding, query lookup, capped body reading under a process-wide memory
 * allowance for large bodies, and a Response that tracks its head, length and failures over a
 * ResponseSink. A handler's body read goes through readBody. For a large body, readBody first
 * takes a share of the allowance and sets a read deadline, then readUpTo pulls chunks through
 * Request::read from the BodySource. A Response sends its head at most once. After a failed sink
 * call, broken_ makes each later write or sendFile return false without reaching the sink.
 */
#include "base/http.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"

namespace zm::http {

// The scan runs in arrival order, so the first of several fields wins; get cannot tell an absent
// field from an empty one, which is what has() is for.
std::string Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFoldAscii(k, name)) return v;
  return "";
}

bool Headers::has(std::string_view name) const {
  for (const auto& f : fields_)
    if (equalFoldAscii(f.first, name)) return true;
  return false;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (equalFoldAscii(k, name)) out.push_back(v);
  return out;
}

// Removing and then appending moves the field to the end, so set changes where that name sits in
// the arrival order.
void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

// Drops every field of the name in one pass and keeps the order of the rest.
void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFoldAscii(f.first, name); });
}

namespace {

// Decodes in one pass. A '%' needs two hex digits after it, so a trailing "%4" or a "%zz" fails
// and leaves `out` partly filled. For example, "a%2Fb" gives "a/b", and with plusIsSpace "a+b"
// gives "a b".
bool unescape(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int h = hexDigitValue(in[i + 1]), l = hexDigitValue(in[i + 2]);
      if (h < 0 || l < 0) return false;
      // The high digit comes first: "%2F" gives 2*16 + 15 = 47, the byte '/'.
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Path bytes that an escaped path keeps as they are.
bool keepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Each byte that is not kept becomes '%' followed by its high and then its low nibble in hex: a
// space, 0x20, becomes "%20".
std::string escapeURLPath(std::string_view p) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    if (keepInPath(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool formDecode(std::string_view in, std::string& out) { return unescape(in, out, true); }
bool pathDecode(std::string_view in, std::string& out) { return unescape(in, out, false); }

// Splits on '&' and returns the first pair whose decoded key equals name. A pair with a bad escape
// in its key or value is skipped, and the search goes on. A pair without '=' matches with an empty
// value.
std::string queryValue(std::string_view rawQuery, std::string_view name, bool* found) {
  size_t pos = 0;
  // Using <= lets a query that ends in '&' reach its empty last pair, which is skipped; pos = end
  // + 1 going past the size ends the loop, including for an empty query.
  while (pos <= rawQuery.size()) {
    size_t end = rawQuery.find_first_of("&", pos);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view pair = rawQuery.substr(pos, end - pos);
    pos = end + 1;
    if (pair.empty()) continue;
    // A pair holding ";" is dropped, as standard form decoding does.
    if (pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string key, value;
    if (!formDecode(k, key)) continue;
    if (key != name) continue;
    if (!formDecode(v, value)) continue;
    if (found) *found = true;
    return value;
  }
  if (found) *found = false;
  return "";
}

std::string Request::query(std::string_view name) const { return queryValue(rawQuery, name); }

long Request::read(char* buf, size_t n) {
  // With no body source, or a request for zero bytes, this returns 0, which readers take as the
  // end of the body.
  if (!body || n == 0) return 0;
  return body->read(buf, n);
}

namespace {

// Reads body bytes into `out` until the end, or until it holds `cap` bytes when cap >= 0.
bool readUpTo(Request& req, std::string& out, int64_t cap) {
  // A body of announced length is held once at its size, not in a string that doubles its way
  // there (which holds up to three times the body while it copies).
  if (req.contentLength > 0 && cap >= 0) out.reserve(static_cast<size_t>(std::min(req.contentLength, cap)));
  char buf[64 * 1024];
  // With a cap, each read asks for at most the bytes still allowed, so `out` never grows past cap:
  // cap 100000 reads 65536 and then 34464.
  while (cap < 0 || static_cast<int64_t>(out.size()) < cap) {
    size_t want = sizeof buf;
    if (cap >= 0) want = std::min<int64_t>(want, cap - static_cast<int64_t>(out.size()));
    long n = req.read(buf, want);
    // A -1 from the source fails the read but keeps the bytes already appended.
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

namespace {

// Made on first use by bodyAllowance and swapped by setBodyAllowanceForTesting; no instance is
// ever deleted once published.
std::atomic<ByteAllowance*> gBodyAllowance{nullptr};
// The grace in milliseconds that readBody adds to the pace time of its read deadline.
std::atomic<int64_t> gBodyGraceMs{60'000};

// The most bytes that readBody may hold for this request: the announced length within the
// cap, else the cap (one more byte tells a Refuse body over its cap), else everything.
int64_t mostHeld(const Request& req) {
  int64_t most = std::numeric_limits<int64_t>::max();
  switch (req.bodyCap.kind) {
    case BodyCap::Kind::None:
      break;
    case BodyCap::Kind::Prefix:
      most = req.bodyCap.bytes;
      break;
    case BodyCap::Kind::Refuse:
      // A Content-Length already over a Refuse cap holds nothing, since readBody refuses such a
      // body unread; with cap 1000 and no length given, most is 1001.
      most = req.contentLength > req.bodyCap.bytes ? 0 : req.bodyCap.bytes + 1;
      break;
  }
  // A known length bounds the result: a Prefix cap of 1000 with a length of 300 gives 300.
  if (req.contentLength >= 0) most = std::min(most, req.contentLength);
  return most;
}

}  // namespace

ByteAllowance& bodyAllowance() {
  ByteAllowance* a = gBodyAllowance.load();
  if (a == nullptr) {
    // The first one in makes it; a loser's copy goes.
    auto* made = new ByteAllowance(kBodyAllowance);
    // On failure compare_exchange_strong loads the winner into `a`, so the losing thread returns
    // the published instance.
    if (gBodyAllowance.compare_exchange_strong(a, made)) return *made;
    delete made;
  }
  return *a;
}

void setBodyAllowanceForTesting(int64_t bytes) {
  // The one replaced is kept, where the leak checker still sees it: a share still out gives
  // its bytes back to it.
  // (The list is never destroyed: the check runs after static destructors.)
  static std::mutex mu;
  static auto* replaced = new std::vector<ByteAllowance*>();
  ByteAllowance* old = gBodyAllowance.exchange(new ByteAllowance(bytes));
  if (old == nullptr) return;
  // The lock guards only the list of replaced instances; the swap itself is atomic.
  std::lock_guard<std::mutex> lock(mu);
  replaced->push_back(old);
}

void setBodyGraceForTesting(std::chrono::milliseconds grace) { gBodyGraceMs = grace.count(); }

bool Request::readBody(std::string& out) {
  out.clear();
  // Only a body that may hold kLargeBody bytes or more, has a source, and holds no share yet
  // waits; a second readBody call on the same request keeps the share it already holds.
  if (int64_t most = mostHeld(*this); most >= kLargeBody && body != nullptr && !bodyShare) {
    // Waiting happens before a byte is read (the client's bytes stay in its socket), and a
    // client that leaves meanwhile gives its place up.
    bodyShare = bodyAllowance().take(most, [this] { return clientGone(); });
    if (!bodyShare) return false;
    // The pace time is the held bytes at kBodyPace / 1000 = 1048 bytes per millisecond: a known 16
    // MiB length gives 16777216 / 1048 = 16008 ms, on top of the 60000 ms grace. With an unknown
    // length, the size of the granted share is used instead.
    int64_t paceMs = (contentLength >= 0 ? most : bodyShare->bytes()) / (kBodyPace / 1000);
    body->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(gBodyGraceMs.load() + paceMs));
  }
  switch (bodyCap.kind) {
    case BodyCap::Kind::None:
      return readUpTo(*this, out, -1);
    case BodyCap::Kind::Prefix:
      return readUpTo(*this, out, bodyCap.bytes);
    case BodyCap::Kind::Refuse:
      if (contentLength > bodyCap.bytes) return false;
      // Reading cap + 1 bytes tells a body that ends exactly at the cap from one that goes past
      // it: with cap 10, an 11th byte makes the read fail and empties out.
      if (readUpTo(*this, out, bodyCap.bytes + 1) && static_cast<int64_t>(out.size()) <= bodyCap.bytes) return true;
      out.clear();
      return false;
  }
  // Reached only with a Kind value outside the enum.
  return false;
}

void Request::dropBody(std::string& body) {
  // Swapping with an empty string releases the buffer, which clear() need not do; resetting the
  // share then returns its bytes to the allowance.
  std::string().swap(body);
  bodyShare.reset();
}

bool Response::writeHead(int status, int64_t length) {
  // A repeated call only reports whether the stream still works; the length fixed by the first
  // call stays.
  if (headSent_) return !broken_;
  headSent_ = true;
  // 1xx, 204 and 304 replies carry no body.
  if (status == 204 || status == 304 || (status >= 100 && status < 200)) length = 0;
  length_ = length;
  // For HEAD the real length still goes to the sink, which is told that no body follows.
  if (!sink_->writeHead(status, headers_, length, headRequest_)) broken_ = true;
  return !broken_;
}

bool Response::write(std::string_view data) {
  if (!headSent_) writeHead(200, -1);
  if (broken_) return false;
  // For HEAD the bytes are dropped but reported as written, so handlers need not treat HEAD apart.
  if (headRequest_ || data.empty()) return true;
  // A write past the announced length is cut to what remains: with length 10 and 8 written, a
  // 5-byte write sends 2 bytes and returns true, and once all 10 are out each further write
  // returns false.
  if (length_ >= 0 && written_ + static_cast<int64_t>(data.size()) > length_) {
    // Never send more than announced: the connection would lose its framing.
    data = data.substr(0, static_cast<size_t>(std::max<int64_t>(0, length_ - written_)));
    if (data.empty()) return false;
  }
  if (!sink_->writeBody(data.data(), data.size())) {
    broken_ = true;
    return false;
  }
  written_ += static_cast<int64_t>(data.size());
  return true;
}

bool Response::sendFile(int fd, int64_t offset, int64_t len) {
  if (!headSent_) writeHead(200, -1);
  if (broken_) return false;
  // As with write, a HEAD request skips the file bytes but reports them as sent.
  if (headRequest_ || len <= 0) return true;
  if (!sink_->sendFile(fd, offset, len)) {
    broken_ = true;
    return false;
  }
  written_ += len;
  return true;
}

void Response::send(int status, std::string_view body) {
  // Once a head is out, send only appends the body through write and ignores the status; otherwise
  // head and body go out in one writeWhole, with Content-Length equal to the body size.
  if (headSent_) {
    write(body);
    return;
  }
  headSent_ = true;
  bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
  if (bodyless) body = {};
  length_ = static_cast<int64_t>(body.size());
  if (!sink_->writeWhole(status, headers_, body, headRequest_)) {
    broken_ = true;
    return;
  }
  // For HEAD, written_ stays 0, since no body byte left.
  if (!headRequest_) written_ = length_;
}

void writeText(Response& res, int status, std::string_view text) {
  res.headers().set("Content-Type", "text/plain; charset=utf-8");
  res.headers().set("X-Content-Type-Options", "nosniff");
  std::string body(text);
  body.push_back('\n');
  res.send(status, body);
}

void notFound(Response& res) { writeText(res, 404, "404 page not found"); }

void redirect(Response& res, std::string_view location, int status) {
  res.headers().set("Location", location);
  res.headers().set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<a href=\"";
  // The location is HTML-escaped only inside the link body, while the Location header carries it
  // unchanged: a quote in it becomes &#34; in the anchor.
  for (char c : location) {
    switch (c) {
      case '<': body += "&lt;"; break;
      case '>': body += "&gt;"; break;
      case '&': body += "&amp;"; break;
      case '"': body += "&#34;"; break;
      case '\'': body += "&#39;"; break;
      default: body.push_back(c);
    }
  }
  body += "\">";
  // For a status that statusText does not list, the link text is empty.
  body += statusText(status);
  body += "</a>.\n\n";
  res.send(status, body);
}

// Any code not listed gives an empty reason phrase.
const char* statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

}  // namespace zm::http
