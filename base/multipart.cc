/*
 * Parses a multipart/form-data request body into a Form of text fields and file parts.
 * parseMultipart takes the boundary from Content-Type and runs a Parser, which reads the body
 * through a buffered Stream. For each part, nextPart skips to its boundary line, readHeaders
 * gathers its header block, and readBody streams its data into a sink up to the next delimiter.
 * Text values stay in memory against a text budget. File data stays in memory while it fits the
 * file budget and the process-wide allowance; otherwise it goes to a temporary file, which the
 * Form unlinks when destroyed. FilePart reads either kind back.
 */
#include "base/multipart.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace zm::http {
namespace {

// Text fields may use this much beyond the caller's budget, and every field costs a fixed
// overhead on top of its bytes, so that many tiny fields cannot exhaust memory either.
constexpr int64_t kTextAllowance = int64_t{10} << 20;
constexpr int64_t kFieldOverhead = 200;
constexpr int64_t kFileOverhead = 100;
// kMaxParts counts every part of a body, and kMaxHeaders counts the header lines of one part.
// kMaxHeaderBytes caps one part's header block.
constexpr int kMaxParts = 1000;
constexpr int kMaxHeaders = 10000;
constexpr int64_t kMaxHeaderBytes = int64_t{10} << 20;
// Longest line allowed where a boundary line is expected.
constexpr size_t kMaxBoundaryLine = 4096;
constexpr size_t kReadChunk = 64 * 1024;
// Copy size used by FilePart::writeTo for spilled data.
constexpr size_t kCopyBuffer = 1 << 20;

const char kNotMultipart[] = "request Content-Type isn't multipart/form-data";
const char kTooLarge[] = "multipart: message too large";
const char kUnexpectedEof[] = "unexpected EOF";
const char kNextPartEof[] = "multipart: NextPart: EOF";

// ---- Media types (Content-Type, Content-Disposition) ------------------------------------------

bool isTSpecial(char c) { return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr && c != '\0'; }

// Printable ASCII other than space and the specials: "a-b.c" is one token, and "a=b" stops at '='.
bool isTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

// rest receives whatever follows the token, so an empty return leaves rest equal to v.
std::string_view consumeToken(std::string_view v, std::string_view* rest) {
  size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) ++n;
  *rest = v.substr(n);
  return v.substr(0, n);
}

// A token or a quoted string. A backslash escapes only a special character: browsers that send
// a Windows path ("C:\dir\a.txt") do not escape their backslashes. `ok` is false when nothing
// could be read.
std::string consumeValue(std::string_view v, std::string_view* rest, bool* ok) {
  *ok = false;
  *rest = v;
  if (v.empty()) return "";
  if (v[0] != '"') {
    std::string_view r;
    std::string_view tok = consumeToken(v, &r);
    if (tok.empty()) return "";
    *ok = true;
    *rest = r;
    return std::string(tok);
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      *ok = true;
      *rest = v.substr(i + 1);
      return out;
    }
    // "a\"b" yields a"b, while in "C:\dir" the backslash is kept because 'd' is not a special.
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      out.push_back(v[++i]);
      continue;
    }
    // A raw line break inside quotes, or a missing closing quote, fails the value.
    if (c == '\r' || c == '\n') return "";
    out.push_back(c);
  }
  return "";
}

bool percentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Every '%' needs two hex digits after it; "%4" at the end, or "%zz", fails the whole value.
    if (i + 2 >= s.size()) return false;
    int h = hexDigitValue(s[i + 1]), l = hexDigitValue(s[i + 2]);
    if (h < 0 || l < 0) return false;
    out.push_back(static_cast<char>(h * 16 + l));
    i += 2;
  }
  return true;
}

// RFC 2231 extended value: charset'language'percent-encoded.
bool decodeExtended(std::string_view v, std::string& out) {
  // "utf-8'en'a%20b" gives "a b". The language part is ignored, and any charset other than utf-8
  // or us-ascii fails.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string charset = lowerAscii(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  return percentDecode(v.substr(q2 + 1), out);
}

using Params = std::vector<std::pair<std::string, std::string>>;

const std::string* findParam(const Params& p, std::string_view key) {
  for (const auto& [k, v] : p)
    if (k == key) return &v;
  return nullptr;
}

// Parses "type/subtype; key=value; ..." (or a disposition such as "form-data; name=x").
// Returns false on a malformed value; `type` is lower case, parameter names too, and
// RFC 2231 forms (name*=, name*0=...) are folded into the plain name.
bool parseMediaType(std::string_view v, std::string& type, Params& params) {
  params.clear();
  // Without a ';', semi is npos, base is the whole string, and the parameter loop below never
  // runs.
  size_t semi = v.find(';');
  std::string_view base = v.substr(0, semi);
  type = lowerAscii(trimAscii(base));
  {
    // The type must be a single token or token/token with nothing after it, so "text/" and "a b"
    // are rejected.
    std::string_view rest;
    std::string_view t = consumeToken(type, &rest);
    if (t.empty()) return false;
    if (!rest.empty()) {
      if (rest[0] != '/') return false;
      std::string_view sub = consumeToken(rest.substr(1), &rest);
      if (sub.empty() || !rest.empty()) return false;
    }
  }
  Params raw;
  v.remove_prefix(base.size());
  // Each round reads one "; key=value". v advances only when a pair was read, so leftovers end up
  // in the check below.
  while (!v.empty()) {
    v = trimAsciiLeft(v);
    if (v.empty()) break;
    std::string_view r = v;
    bool good = false;
    std::string key, value;
    if (r.starts_with(';')) {
      r = trimAsciiLeft(r.substr(1));
      key = lowerAscii(consumeToken(r, &r));
      if (!key.empty()) {
        r = trimAsciiLeft(r);
        if (r.starts_with('=')) {
          r = trimAsciiLeft(r.substr(1));
          value = consumeValue(r, &r, &good);
        }
      }
    }
    if (!good) {
      if (trimAscii(v) == ";") break;  // a trailing semicolon is harmless
      return false;
    }
    // Repeating a key with the same value is ignored, but a different value rejects the whole
    // header.
    if (const std::string* old = findParam(raw, key)) {
      if (*old != value) return false;
    } else {
      raw.emplace_back(std::move(key), std::move(value));
    }
    v = r;
  }
  // Plain parameters first, then the extended and continued forms, which take precedence.
  for (const auto& [k, val] : raw)
    if (k.find('*') == std::string::npos) params.emplace_back(k, val);
  auto setParam = [&](const std::string& k, std::string val) {
    for (auto& p : params)
      if (p.first == k) {
        p.second = std::move(val);
        return;
      }
    params.emplace_back(k, std::move(val));
  };
  std::vector<std::string> starred;
  // Each starred base name is handled once. For example, filename*0 and filename*1 both lead to
  // "filename".
  for (const auto& [k, val] : raw) {
    size_t star = k.find('*');
    if (star == std::string::npos) continue;
    std::string baseName = k.substr(0, star);
    bool seen = false;
    for (const auto& s : starred) seen = seen || s == baseName;
    if (seen) continue;
    starred.push_back(baseName);
    // A single name*= value takes precedence over numbered pieces. If it cannot be decoded, the
    // plain name=value (if any) stays.
    if (const std::string* single = findParam(raw, baseName + "*")) {
      std::string dec;
      if (decodeExtended(*single, dec)) setParam(baseName, std::move(dec));
      continue;
    }
    std::string joined;
    bool valid = false;
    // For title*0="ab"; title*1*=%41 the result is "abA". Only piece 0 carries the charset prefix.
    // Counting stops at the first missing index, so *0 and *2 yield only *0.
    for (int n = 0;; ++n) {
      std::string piece = baseName + "*" + std::to_string(n);
      if (const std::string* plain = findParam(raw, piece)) {
        valid = true;
        joined += *plain;
        continue;
      }
      const std::string* enc = findParam(raw, piece + "*");
      if (!enc) break;
      valid = true;
      std::string dec;
      // A piece that cannot be decoded is dropped, and the rest are still joined.
      if (n == 0 ? decodeExtended(*enc, dec) : percentDecode(*enc, dec)) joined += dec;
    }
    if (valid) setParam(baseName, std::move(joined));
  }
  return true;
}

// ---- The body as a buffered stream ------------------------------------------------------------

class Stream {
 public:
  explicit Stream(Request& req) : req_(req) {}

  // The window holds the unconsumed bytes [begin_, end_). Any view from avail() goes stale after
  // more(), which moves and may reallocate the buffer.
  std::string_view avail() const {
    return std::string_view(buf_.data() + begin_, end_ - begin_);
  }
  void consume(size_t n) {
    begin_ += n;
    // Resetting to zero when empty lets the next more() skip the memmove.
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Appends body bytes after avail(). False at the end of the body or when it can no longer
  // be read; avail() stays as it was.
  bool more() {
    if (done_) return false;
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // Ensures at least 64 KiB of free space after end_ for each read.
    if (buf_.size() - end_ < kReadChunk) buf_.resize(end_ + kReadChunk);
    long n = req_.read(buf_.data() + end_, buf_.size() - end_);
    if (n <= 0) {
      // After the first zero or negative read, no further reads are attempted.
      done_ = true;
      return false;
    }
    end_ += static_cast<size_t>(n);
    return true;
  }

  enum class Line { kOk, kEnd, kTooLong };
  // One line including its "\n". At the end of the body `out` holds what is left (maybe
  // nothing) and kEnd comes back.
  Line readLine(std::string& out, size_t maxLen) {
    // Bytes already searched for '\n' are not searched again after more() appends.
    size_t scanned = 0;
    for (;;) {
      std::string_view a = avail();
      size_t nl = a.find('\n', scanned);
      if (nl != std::string_view::npos) {
        // maxLen counts the newline: with 4096, a 4096-byte line ending in "\n" passes, but 4097
        // bytes are too long.
        if (nl + 1 > maxLen) return Line::kTooLong;
        out.assign(a.substr(0, nl + 1));
        consume(nl + 1);
        return Line::kOk;
      }
      // Without a newline, holding maxLen bytes already means the line cannot fit.
      if (a.size() >= maxLen) return Line::kTooLong;
      scanned = a.size();
      if (!more()) {
        out.assign(avail());
        consume(out.size());
        return Line::kEnd;
      }
    }
  }

 private:
  Request& req_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool done_ = false;
};

// A spill file under construction: removed unless handed over.
struct SpillFile {
  Fd fd;
  std::string path;
  int64_t size = 0;

  SpillFile() = default;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  // The descriptor is closed before the file is unlinked. A path emptied by finish() is left in
  // place.
  ~SpillFile() {
    fd.reset();
    if (!path.empty()) ::unlink(path.c_str());
  }

  Result<> create() {
    std::string dir = workTempDir();
    std::string tmpl = dir + "/multipart-XXXXXX";
    // mkostemp rewrites the X's in tmpl, so tmpl names the real file only on success.
    fd.reset(mkostemp(tmpl.data(), O_CLOEXEC));
    if (fd.get() < 0) return fail(osErrorText("create temporary file in " + dir, errno));
    path = std::move(tmpl);
    return {};
  }
  Result<> write(std::string_view data) {
    if (Result<> w = writeAll(fd.get(), data, "write " + path); !w) return w;
    size += static_cast<int64_t>(data.size());
    return {};
  }
  // Closes the file and gives up its ownership.
  Result<std::string> finish() {
    if (int err = fd.close(); err != 0) return fail(osErrorText("close " + path, err));
    // Emptying path hands the file to the caller, so the destructor no longer removes it.
    return std::exchange(path, std::string());
  }
};

// One "Content-Type: text/plain" header costs 400 + 12 + 10 + 200 = 622.
int64_t headerCost(const Headers& h) {
  int64_t size = 400;
  for (const auto& [k, v] : h.fields())
    size += static_cast<int64_t>(k.size() + v.size()) + kFieldOverhead;
  return size;
}

// A single allowance of kFormMemoryAllowance bytes is shared by every parse in the process.
ByteAllowance& formMemoryAllowance() {
  static ByteAllowance allowance(kFormMemoryAllowance);
  return allowance;
}

class Parser {
 public:
  Parser(Request& req, const std::string& boundary, int64_t budget)
      : in_(req),
        nl_("\r\n"),
        nlDashBoundary_("\r\n--" + boundary),
        dashBoundary_("--" + boundary),
        dashBoundaryDash_("--" + boundary + "--") {
    // A budget of exactly the int64 maximum is lowered by one for files. The text budget saturates
    // instead of overflowing: a 1 MiB budget gives 11 MiB, and a negative budget gives 0.
    fileBudget_ = budget == std::numeric_limits<int64_t>::max() ? budget - 1 : budget;
    if (budget < 0) {
      textBudget_ = 0;
    } else if (budget > std::numeric_limits<int64_t>::max() - kTextAllowance) {
      textBudget_ = std::numeric_limits<int64_t>::max();
    } else {
      textBudget_ = budget + kTextAllowance;
    }
  }

  Result<Form> run() {
    Form form;
    int parts = 0;
    for (;;) {
      Result<bool> next = nextPart();
      if (!next) return std::unexpected(next.error());
      if (!*next) break;
      // Parts without a usable name also count toward this limit.
      if (++parts > kMaxParts) return fail(kTooLarge);
      Headers h;
      if (Result<> r = readHeaders(h); !r) return std::unexpected(r.error());

      std::string disposition;
      Params params;
      // A malformed disposition is treated as having no parameters, so the part is drained and
      // dropped.
      if (!parseMediaType(h.get("Content-Disposition"), disposition, params)) params.clear();
      const std::string* name = disposition == "form-data" ? findParam(params, "name") : nullptr;
      if (!name || name->empty()) {
        if (Result<> r = readBody([](std::string_view) -> Result<> { return {}; }); !r)
          return std::unexpected(r.error());
        continue;
      }
      // The name is charged before its value is read, so a stream of named empty fields still runs
      // out.
      textBudget_ -= static_cast<int64_t>(name->size()) + kFieldOverhead;
      if (textBudget_ < 0) return fail(kTooLarge);
      const std::string* filename = findParam(params, "filename");

      if (!filename || filename->empty()) {
        std::string value;
        Result<> r = readBody([&](std::string_view chunk) -> Result<> {
          // The whole value so far is compared with what is left; the value itself is subtracted
          // only after it is complete.
          if (static_cast<int64_t>(value.size() + chunk.size()) > textBudget_)
            return fail(kTooLarge);
          value.append(chunk);
          return {};
        });
        if (!r) return std::unexpected(r.error());
        textBudget_ -= static_cast<int64_t>(value.size());
        form.textFields.emplace(*name, std::move(value));
        continue;
      }

      // File parts pay for their header block too, even when their data later spills.
      textBudget_ -= headerCost(h) + kFieldOverhead + kFileOverhead;
      if (textBudget_ < 0) return fail(kTooLarge);
      FilePart part;
      part.field = *name;
      part.filename = *filename;
      part.contentType = h.get("Content-Type");
      SpillFile spill;
      // The part stays in memory while it fits what is left of the budget; past that, what
      // was held goes to a temporary file and the rest streams after it.
      Result<> r = readBody([&](std::string_view chunk) -> Result<> {
        // No spill file yet means the part is still held in memory.
        if (spill.fd.get() < 0) {
          // A chunk stays in memory only if it fits the file budget and the shared allowance,
          // charged to form.memory, accepts it. With a 1 MiB budget and 64 KiB chunks, the 17th
          // chunk moves everything to disk.
          if (static_cast<int64_t>(part.data.size() + chunk.size()) <= fileBudget_ &&
              formMemoryAllowance().tryGrow(form.memory, static_cast<int64_t>(chunk.size()))) {
            part.data.append(chunk);
            return {};
          }
          if (Result<> c = spill.create(); !c) return c;
          if (Result<> w = spill.write(part.data); !w) return w;
          // The held bytes are returned to the allowance once they are on disk.
          form.memory.shrink(static_cast<int64_t>(part.data.size()));
          // Swapping with an empty string releases the capacity, which clear() would keep.
          std::string().swap(part.data);
        }
        return spill.write(chunk);
      });
      if (!r) return std::unexpected(r.error());
      // A spilled part charges neither budget for its data.
      if (spill.fd.get() >= 0) {
        part.size = spill.size;
        Result<std::string> path = spill.finish();
        if (!path) return std::unexpected(path.error());
        part.spillPath = std::move(*path);
      } else {
        part.size = static_cast<int64_t>(part.data.size());
        // In-memory file bytes reduce both budgets, so later parts have less room.
        fileBudget_ -= part.size;
        textBudget_ -= part.size;
      }
      form.fileParts.push_back(std::move(part));
    }
    return form;
  }

 private:
  static std::string_view skipLinearSpace(std::string_view s) {
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
    return s;
  }

  bool isBoundaryLine(std::string_view line) {
    if (!line.starts_with(dashBoundary_)) return false;
    std::string_view rest = skipLinearSpace(line.substr(dashBoundary_.size()));
    // Some clients end their lines with a bare "\n"; the first boundary line tells.
    if (partsRead_ == 0 && rest == "\n") {
      nl_ = "\n";
      // Dropping the '\r' makes scan search for "\n--boundary" in bare-LF bodies.
      nlDashBoundary_.erase(0, 1);
    }
    return rest == nl_;
  }

  bool isFinalBoundary(std::string_view line) const {
    if (!line.starts_with(dashBoundaryDash_)) return false;
    std::string_view rest = skipLinearSpace(line.substr(dashBoundaryDash_.size()));
    // An empty rest accepts a final boundary that ends the body without a newline.
    return rest.empty() || rest == nl_;
  }

  // Moves past the next boundary line. True when a part follows, false after the final
  // boundary. Anything before the first boundary is preamble and skipped.
  Result<bool> nextPart() {
    // After part data, the delimiter's own newline arrives as a line by itself, and the next line
    // must be a boundary. Any other line fails here.
    bool expectNewPart = false;
    std::string line;
    for (;;) {
      Stream::Line st = in_.readLine(line, kMaxBoundaryLine);
      if (st == Stream::Line::kTooLong) return fail("multipart: NextPart: line too long");
      if (st == Stream::Line::kEnd) {
        // A body that ends on the final boundary without a newline is still a clean end.
        if (isFinalBoundary(line)) return false;
        return fail(kNextPartEof);
      }
      if (isBoundaryLine(line)) {
        ++partsRead_;
        return true;
      }
      if (isFinalBoundary(line)) return false;
      if (expectNewPart) return fail("multipart: expecting a new Part");
      // Before the first boundary, every line is preamble and skipped.
      if (partsRead_ == 0) continue;
      if (line == nl_) {
        expectNewPart = true;
        continue;
      }
      return fail("multipart: unexpected line between parts");
    }
  }

  // The part's header block, up to and including its blank line.
  Result<> readHeaders(Headers& h) {
    // Each line may use only what is left of this allowance, so the limit covers the whole block
    // and not each line separately.
    int64_t allowance = std::min(textBudget_, kMaxHeaderBytes);
    int64_t used = 0;
    std::vector<std::string> lines;
    std::string line;
    for (;;) {
      size_t maxLen = static_cast<size_t>(std::max<int64_t>(allowance - used, 0));
      Stream::Line st = in_.readLine(line, maxLen);
      if (st == Stream::Line::kTooLong) return fail(kTooLarge);
      if (st == Stream::Line::kEnd) return fail(kNextPartEof);
      used += static_cast<int64_t>(line.size());
      // An kOk line always ends in '\n'; a '\r' before it is optional.
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) break;
      // A line starting with space or tab continues the previous header, joined with one space.
      if (line[0] == ' ' || line[0] == '\t') {
        if (lines.empty()) return fail("multipart: malformed MIME header initial line");
        lines.back() += ' ';
        lines.back() += trimAscii(line);
        continue;
      }
      if (lines.size() >= static_cast<size_t>(kMaxHeaders)) return fail(kTooLarge);
      lines.push_back(std::move(line));
    }
    // Headers are parsed only after the block is complete, so continuation lines are already
    // joined.
    for (const std::string& l : lines) {
      size_t colon = l.find(':');
      if (colon == std::string::npos) return fail("multipart: malformed MIME header line");
      std::string_view key = std::string_view(l).substr(0, colon);
      for (char c : key)
        if (!isTokenChar(c)) return fail("multipart: malformed MIME header line");
      // An empty name is no header; let it pass rather than refuse the upload.
      if (key.empty()) continue;
      std::string_view value = std::string_view(l).substr(colon + 1);
      auto blank = [](char c) { return c == ' ' || c == '\t'; };
      while (!value.empty() && blank(value.front())) value.remove_prefix(1);
      while (!value.empty() && blank(value.back())) value.remove_suffix(1);
      h.add(key, value);
    }
    return {};
  }

  // How a boundary prefix found in the data ends: 1 it is a boundary, -1 it is data, 0 more
  // bytes are needed to tell.
  static int matchAfterPrefix(std::string_view buf, size_t prefixLen, bool atEnd) {
    if (buf.size() == prefixLen) return atEnd ? 1 : 0;
    char c = buf[prefixLen];
    // With boundary "xyz", the data "--xyz\r", "--xyz " and "--xyz--" are boundaries, while
    // "--xyzQ" and "--xyz-Q" are data.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
    if (c == '-') {
      // A lone '-' at the end of the body cannot begin "--", so it is data.
      if (buf.size() == prefixLen + 1) return atEnd ? -1 : 0;
      if (buf[prefixLen + 1] == '-') return 1;
    }
    return -1;
  }

  enum class Stop { kNo, kBoundary, kEnd };
  struct Scan {
    size_t n;  // bytes of part data at the front of the buffer
    Stop stop;
  };

  // Finds how much of buf is part data. A tail that may be the start of a boundary is held
  // back until more bytes arrive.
  Scan scan(std::string_view buf, int64_t total, bool atEnd) const {
    Stop endOrNo = atEnd ? Stop::kEnd : Stop::kNo;
    // The header block's blank line also serves as the delimiter's newline, so an empty part can
    // begin directly with "--boundary".
    if (total == 0) {
      // An empty part may end at once, before any newline.
      if (buf.starts_with(dashBoundary_)) {
        switch (matchAfterPrefix(buf, dashBoundary_.size(), atEnd)) {
          case -1: return {dashBoundary_.size(), Stop::kNo};
          case 0: return {0, Stop::kNo};
          default: return {0, Stop::kBoundary};
        }
      }
      // A buffer that is still just a beginning of "--boundary" is held entirely.
      if (std::string_view(dashBoundary_).starts_with(buf)) return {0, endOrNo};
    }
    size_t i = buf.find(nlDashBoundary_);
    if (i != std::string_view::npos) {
      switch (matchAfterPrefix(buf.substr(i), nlDashBoundary_.size(), atEnd)) {
        case -1: return {i + nlDashBoundary_.size(), Stop::kNo};
        case 0: return {i, Stop::kNo};
        default: return {i, Stop::kBoundary};
      }
    }
    if (std::string_view(nlDashBoundary_).starts_with(buf)) return {0, endOrNo};
    // Only the last candidate start needs checking, because an earlier one would already have been
    // found whole.
    size_t j = buf.rfind(nlDashBoundary_[0]);
    if (j != std::string_view::npos && std::string_view(nlDashBoundary_).starts_with(buf.substr(j)))
      return {j, Stop::kNo};
    return {buf.size(), endOrNo};
  }

  // Streams the part's data to sink, leaving the stream at the delimiter that ends it.
  template <class Sink>
  Result<> readBody(Sink&& sink) {
    int64_t total = 0;
    bool atEnd = false;
    for (;;) {
      std::string_view buf = in_.avail();
      Scan s = scan(buf, total, atEnd);
      if (s.n > 0) {
        if (Result<> r = sink(buf.substr(0, s.n)); !r) return r;
        in_.consume(s.n);
        total += static_cast<int64_t>(s.n);
      }
      if (s.stop == Stop::kBoundary) return {};
      if (s.stop == Stop::kEnd) return fail(kUnexpectedEof);
      // Zero bytes with no stop means more data is needed. A second empty scan after the end of
      // the body is an error.
      if (s.n == 0) {
        if (atEnd) return fail(kUnexpectedEof);
        if (!in_.more()) atEnd = true;
      }
    }
  }

  Stream in_;
  std::string nl_;
  std::string nlDashBoundary_;
  std::string dashBoundary_;
  std::string dashBoundaryDash_;
  int partsRead_ = 0;
  int64_t fileBudget_ = 0;
  int64_t textBudget_ = 0;
};

}  // namespace

// ---- FilePart ---------------------------------------------------------------------------------

Result<int> FilePart::open() const {
  if (!inMemory()) {
    Fd fd(::open(spillPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(osErrorText("open " + spillPath, errno));
    // Ownership of the descriptor passes to the caller.
    return fd.release();  // the caller's from here
  }
  // In-memory data is copied into an anonymous memory file, so callers always get a descriptor.
  Fd fd(memfd_create("multipart", MFD_CLOEXEC));
  if (fd.get() < 0) return fail(osErrorText("memfd_create", errno));
  if (Result<> w = writeAll(fd.get(), data, "write memfd"); !w) return std::unexpected(w.error());
  // The file is rewound so that the caller reads from the first byte.
  if (lseek(fd.get(), 0, SEEK_SET) != 0) return fail(osErrorText("write memfd", errno));
  return fd.release();
}

Result<std::string> FilePart::head(size_t n) const {
  if (inMemory()) return data.substr(0, n);
  Result<int> opened = open();
  if (!opened) return std::unexpected(opened.error());
  Fd fd(*opened);
  // Reads at most min(n, size) bytes, treating a negative size as 0. It returns fewer if the file
  // ends early.
  std::string out(std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(size, 0))), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::read(fd.get(), out.data() + got, out.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(osErrorText("read " + spillPath, errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

Result<> FilePart::writeTo(int fd) const {
  if (inMemory()) return writeAll(fd, data);
  Result<int> opened = open();
  if (!opened) return std::unexpected(opened.error());
  Fd in(*opened);
  std::vector<char> buf(kCopyBuffer);
  // The result holds the first read or write error, or success after a clean end of file.
  Result<> result;
  for (;;) {
    ssize_t r = ::read(in.get(), buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      result = fail(osErrorText("read " + spillPath, errno));
      break;
    }
    if (r == 0) break;
    result = writeAll(fd, std::string_view(buf.data(), static_cast<size_t>(r)));
    if (!result) break;
  }
  return result;
}

// ---- Form -------------------------------------------------------------------------------------

Form::Form(Form&& o) noexcept
    : textFields(std::move(o.textFields)), fileParts(std::move(o.fileParts)), memory(std::move(o.memory)) {
  // The source is cleared so that its destructor finds no spill paths to unlink.
  o.textFields.clear();
  o.fileParts.clear();
}

Form& Form::operator=(Form&& o) noexcept {
  if (this != &o) {
    // This object's own spill files are removed before it takes over the other's.
    for (const FilePart& f : fileParts)
      if (!f.spillPath.empty()) ::unlink(f.spillPath.c_str());
    textFields = std::move(o.textFields);
    fileParts = std::move(o.fileParts);
    memory = std::move(o.memory);
    o.textFields.clear();
    o.fileParts.clear();
  }
  return *this;
}

Form::~Form() {
  for (const FilePart& f : fileParts)
    if (!f.spillPath.empty()) ::unlink(f.spillPath.c_str());
}

std::string Form::value(std::string_view name, bool* found) const {
  // The first of equal keys is the first that arrived: insertion keeps arrival order.
  auto it = textFields.lower_bound(name);
  bool hit = it != textFields.end() && it->first == name;
  // found may be null when the caller only wants the value.
  if (found) *found = hit;
  return hit ? it->second : std::string();
}

std::vector<std::string> Form::values(std::string_view name) const {
  std::vector<std::string> out;
  // Returns every value with this name, in stored order.
  auto [lo, hi] = textFields.equal_range(name);
  for (auto it = lo; it != hi; ++it) out.push_back(it->second);
  return out;
}

// Returns the first file part with this field name, or null.
const FilePart* Form::file(std::string_view name) const {
  for (const FilePart& f : fileParts)
    if (f.field == name) return &f;
  return nullptr;
}

std::vector<const FilePart*> Form::files(std::string_view name) const {
  std::vector<const FilePart*> out;
  for (const FilePart& f : fileParts)
    if (f.field == name) out.push_back(&f);
  return out;
}

Result<Form> parseMultipart(Request& req, int64_t memoryBudget) {
  std::string type;
  Params params;
  if (!parseMediaType(req.headers.get("Content-Type"), type, params) ||
      type != "multipart/form-data")
    return fail(kNotMultipart);
  const std::string* boundary = findParam(params, "boundary");
  if (!boundary || boundary->empty()) return fail(kNotMultipart);
  // The caller's budget is capped at kMaxFileBytesInMemory before the Parser adds its text
  // allowance.
  Parser parser(req, *boundary, std::min(memoryBudget, kMaxFileBytesInMemory));
  return parser.run();
}

}  // namespace zm::http
