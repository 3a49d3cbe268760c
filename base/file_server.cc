/*
 * Serves files from disk over HTTP, adding the content type, Last-Modified, conditional-request
 * and byte-range handling on top of the Request/Response types. fileServer maps a request path
 * under its root to a file path and hands it to serveAt. serveAt opens the path, applies the
 * folder and trailing-slash redirects, swaps a folder for its index.html when one exists, and
 * otherwise lists the folder. Files go on to serveContent, which sets headers, runs
 * checkPreconditions, picks a content type by extension or by sniffing, then parses Range and
 * sends the whole file, one slice, or a multipart/byteranges body with an exact length.
 */
#include "base/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace zm::http {
namespace {

// How many leading bytes decide a sniffed content type.
constexpr size_t kSniffLen = 512;

// One row of the extension table: `ext` includes the leading dot and is lower case, since
// typeByExtension lowers the name's extension before comparing.
struct TypeEntry {
  const char* ext;
  const char* type;
};

// Searched in order and the first exact match wins, so each extension needs only one row.
const TypeEntry kTypes[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".wasm", "application/wasm"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".mov", "video/quicktime"},
    {".m4a", "audio/mp4"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".txt", "text/plain; charset=utf-8"},
    {".xml", "text/xml; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
    {".md", "text/markdown; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
};

// Array position is the value DateScanner::name returns, so Sunday is 0, matching the order of
// tm_wday.
const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
// Array position becomes the month passed to makeTime, which is 0-based like tm_mon: "Jan" is 0
// and "Dec" is 11.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ---- Dates ------------------------------------------------------------------------------------

// A small reader for the fixed date layouts that HTTP clients send.
class DateScanner {
 public:
  explicit DateScanner(std::string_view s) : s_(s) {}

  // Matches case-sensitively, and the cursor moves only when the whole literal matched.
  bool literal(std::string_view lit) {
    if (s_.substr(i_, lit.size()) != lit) return false;
    i_ += lit.size();
    return true;
  }
  // One of `names` (matched without regard to case); its index goes to `out`.
  bool name(const char* const* names, int count, int& out) {
    // Tries the names in array order and takes the first one that fits at the cursor; none of the
    // day or month names is a prefix of another, so order does not change the result.
    for (int k = 0; k < count; ++k) {
      std::string_view n = names[k];
      if (s_.size() - i_ >= n.size() && equalFoldAscii(s_.substr(i_, n.size()), n)) {
        i_ += n.size();
        out = k;
        return true;
      }
    }
    return false;
  }
  // Between minDigits and maxDigits decimal digits.
  bool number(int minDigits, int maxDigits, int& out) {
    // Stops at the first non-digit or after maxDigits digits. When fewer than minDigits were read
    // it returns false with the cursor already moved; every layout parses with a fresh scanner, so
    // nothing has to be rewound. Example: number(2, 2) on "6 " reads one digit and fails.
    int n = 0, v = 0;
    while (n < maxDigits && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + (s_[i_] - '0');
      ++i_;
      ++n;
    }
    out = v;
    return n >= minDigits;
  }
  // A zone abbreviation ("GMT", "UTC", "EST"...). Every zone counts as UTC: an unknown
  // abbreviation carries no offset anyway.
  bool zone() {
    // Counts upper-case ASCII letters from the cursor; only a run of 3 or 4 is taken, so "GMT"
    // passes while "Z" or a lower-case "gmt" fails.
    size_t n = 0;
    while (i_ + n < s_.size() && s_[i_ + n] >= 'A' && s_[i_ + n] <= 'Z') ++n;
    if (n < 3 || n > 4) return false;
    i_ += n;
    return true;
  }
  // Each layout ends with done(), so trailing bytes after a well-formed date reject it.
  bool done() const { return i_ == s_.size(); }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` is 0-based, so 1 is February, which gets 29 days in a leap year.
int daysIn(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && isLeap(year) ? 29 : kDays[month];
}

// Checks the calendar itself, so "31 Feb" yields nullopt rather than rolling over into March.
// Hours, minutes and seconds need no lower bound because number() only reads digits. timegm reads
// the fields as UTC.
std::optional<time_t> makeTime(int year, int month, int day, int hour, int min, int sec) {
  if (month < 0 || month > 11 || day < 1 || day > daysIn(month, year) || hour > 23 || min > 59 ||
      sec > 59)
    return std::nullopt;
  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return timegm(&tm);
}

// The three date layouts HTTP/1.1 recipients must accept: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime
// ("Sun Nov  6 08:49:37 1994").
std::optional<time_t> parseHttpDate(std::string_view s) {
  // The weekday goes into `wd` only so the layout can be matched; it is never compared with the
  // date.
  int wd, mon, day, year, hour, min, sec;
  {
    DateScanner d(s);
    if (d.name(kShortDays, 7, wd) && d.literal(", ") && d.number(2, 2, day) && d.literal(" ") &&
        d.name(kMonths, 12, mon) && d.literal(" ") && d.number(4, 4, year) && d.literal(" ") &&
        d.number(1, 2, hour) && d.literal(":") && d.number(2, 2, min) && d.literal(":") &&
        d.number(2, 2, sec) && d.literal(" GMT") && d.done())
      return makeTime(year, mon, day, hour, min, sec);
  }
  {
    DateScanner d(s);
    // The RFC 850 layout carries a two-digit year: 69 and above are read as 19xx, lower values as
    // 20xx, so "94" becomes 1994 and "23" becomes 2023.
    if (d.name(kLongDays, 7, wd) && d.literal(", ") && d.number(2, 2, day) && d.literal("-") &&
        d.name(kMonths, 12, mon) && d.literal("-") && d.number(2, 2, year) && d.literal(" ") &&
        d.number(1, 2, hour) && d.literal(":") && d.number(2, 2, min) && d.literal(":") &&
        d.number(2, 2, sec) && d.literal(" ") && d.zone() && d.done())
      return makeTime(year >= 69 ? 1900 + year : 2000 + year, mon, day, hour, min, sec);
  }
  {
    DateScanner d(s);
    // The asctime layout has no zone and is read as UTC like the others. After the month, one
    // optional extra space is consumed, so "Nov  6" and "Nov 14" both parse.
    if (d.name(kShortDays, 7, wd) && d.literal(" ") && d.name(kMonths, 12, mon) &&
        d.literal(" ")) {
      d.literal(" ");  // a one-digit day is padded with a space
      if (d.number(1, 2, day) && d.literal(" ") && d.number(1, 2, hour) && d.literal(":") &&
          d.number(2, 2, min) && d.literal(":") && d.number(2, 2, sec) && d.literal(" ") &&
          d.number(4, 4, year) && d.done())
        return makeTime(year, mon, day, hour, min, sec);
    }
  }
  // A date in none of the three layouts gives nullopt, and every caller then treats the header as
  // absent.
  return std::nullopt;
}

// ---- Conditional requests -----------------------------------------------------------------------

enum class Cond { kNone, kTrue, kFalse };

// Reads one entity tag (`"x"` or `W/"x"`) from the front of s; "" when s does not start with one.
std::string_view scanETag(std::string_view s, std::string_view* rest) {
  // The returned view covers the whole tag, including any "W/" prefix and both quotes; `rest`
  // receives what follows the closing quote.
  s = trimAscii(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  // At least two bytes must remain after the optional "W/" and the first must be a quote, so a
  // bare "W/" or a single quote is not a tag.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      if (rest) *rest = s.substr(i + 1);
      return s.substr(0, i + 1);
    }
    // Bytes inside the quotes may be any byte except control bytes, space, DEL and '"'; anything
    // else makes the whole tag invalid.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// Walks an If-Match / If-None-Match list. Nothing served here carries an entity tag, so only
// "*" can match; a malformed list ends the walk.
bool listHasStar(std::string_view v) {
  // Empty elements between commas are skipped. Example: "\"v1\", *" skips the tag, then the comma,
  // then finds the star and returns true.
  for (;;) {
    v = trimAscii(v);
    if (v.empty()) return false;
    if (v[0] == ',') {
      v.remove_prefix(1);
      continue;
    }
    if (v[0] == '*') return true;
    std::string_view rest;
    // Anything that is neither a comma, a star nor a well-formed tag ends the walk with false,
    // even when a star follows it.
    if (scanETag(v, &rest).empty()) return false;
    v = rest;
  }
}

bool isGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// kTrue only when the list holds "*"; any list of tags fails, because no tag can match here.
Cond checkIfMatch(const Request& req) {
  std::string im = req.headers.get("If-Match");
  if (im.empty()) return Cond::kNone;
  return listHasStar(im) ? Cond::kTrue : Cond::kFalse;
}

// Reversed from If-Match: a "*" means the condition is false, and a list of tags that cannot match
// means it is true.
Cond checkIfNoneMatch(const Request& req) {
  std::string inm = req.headers.get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  return listHasStar(inm) ? Cond::kFalse : Cond::kTrue;
}

// Skipped when the modification time is unknown (0) or the date does not parse. It holds when the
// file is no newer than the given date, so an equal time passes.
Cond checkIfUnmodifiedSince(const Request& req, time_t mtime) {
  std::string v = req.headers.get("If-Unmodified-Since");
  if (v.empty() || mtime == 0) return Cond::kNone;
  std::optional<time_t> t = parseHttpDate(v);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kTrue : Cond::kFalse;
}

// Applies only to GET and HEAD. A file not newer than the date gives kFalse, which the callers
// turn into 304; an equal time counts as not modified.
Cond checkIfModifiedSince(const Request& req, time_t mtime) {
  if (!isGetOrHead(req)) return Cond::kNone;
  std::string v = req.headers.get("If-Modified-Since");
  if (v.empty() || mtime == 0) return Cond::kNone;
  std::optional<time_t> t = parseHttpDate(v);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kFalse : Cond::kTrue;
}

// kTrue only when the date equals the modification time exactly; any other outcome makes the
// caller drop the Range header and send the whole file.
Cond checkIfRange(const Request& req, time_t mtime) {
  if (!isGetOrHead(req)) return Cond::kNone;
  std::string v = req.headers.get("If-Range");
  if (v.empty()) return Cond::kNone;
  if (!scanETag(v, nullptr).empty()) return Cond::kFalse;  // no entity tag here to match
  if (mtime == 0) return Cond::kFalse;
  std::optional<time_t> t = parseHttpDate(v);
  return t && *t == mtime ? Cond::kTrue : Cond::kFalse;
}

void writeNotModified(Response& res) {
  // A 304 describes no representation, so the headers that would describe one go.
  res.headers().remove("Content-Type");
  res.headers().remove("Content-Length");
  res.headers().remove("Content-Encoding");
  // The 304 is sent with a length of 0.
  res.writeHead(304, 0);
}

// Applies the preconditions in the order RFC 9110 section 13.2.2 gives. Returns true when the
// reply is already sent; otherwise `range` is the Range header still to honour ("" for none).
bool checkPreconditions(const Request& req, Response& res, time_t mtime, std::string& range) {
  // If-Unmodified-Since is looked at only when there is no If-Match header, so a passing
  // "If-Match: *" overrides an older If-Unmodified-Since.
  Cond c = checkIfMatch(req);
  if (c == Cond::kNone) c = checkIfUnmodifiedSince(req, mtime);
  if (c == Cond::kFalse) {
    res.writeHead(412, 0);
    return true;
  }
  // If-Modified-Since is consulted only when If-None-Match is absent: a present but unmatched
  // If-None-Match (kTrue) wins over any date.
  switch (checkIfNoneMatch(req)) {
    case Cond::kFalse:
      if (isGetOrHead(req)) {
        writeNotModified(res);
      } else {
        res.writeHead(412, 0);
      }
      return true;
    case Cond::kNone:
      if (checkIfModifiedSince(req, mtime) == Cond::kFalse) {
        writeNotModified(res);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  // When If-Range fails, the range is cleared rather than rejected, so the client gets the whole
  // current file.
  range = req.headers.get("Range");
  if (!range.empty() && checkIfRange(req, mtime) == Cond::kFalse) range.clear();
  return false;
}

// ---- Ranges -----------------------------------------------------------------------------------

struct ByteRange {
  // `length` is at least 1 for every range that parseOneRange produces.
  int64_t start = 0;
  int64_t length = 0;

  // The last byte is start + length - 1. Example: start 23, length 3, size 26 gives "bytes
  // 23-25/26".
  std::string contentRange(int64_t size) const {
    char buf[96];
    snprintf(buf, sizeof buf, "bytes %lld-%lld/%lld", static_cast<long long>(start),
             static_cast<long long>(start + length - 1), static_cast<long long>(size));
    return buf;
  }
};

enum class RangeError { kNone, kInvalid, kNoOverlap };

// A decimal integer with an optional sign, as the range syntax of other servers accepts.
bool parseInt64(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  // A negative value may reach 2^63 because INT64_MIN has no positive counterpart.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Rejects the digit that would take v past the limit before multiplying, so v never wraps.
    // Example: "99999999999999999999" fails and the Range header becomes invalid.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // Negation is done in unsigned arithmetic and then converted, so 2^63 becomes INT64_MIN.
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// One element of a Range header ("a-b", "a-", "-n"). Returns false when malformed; a start at or
// past the end sets *noOverlap and yields no range.
bool parseOneRange(std::string_view ra, int64_t size, std::vector<ByteRange>& out,
                   bool* noOverlap) {
  // Only the first '-' splits the element, so "-1-2" leaves "1-2" as the end, which does not
  // parse.
  size_t dash = ra.find('-');
  if (dash == std::string_view::npos) return false;
  std::string_view start = trimAscii(ra.substr(0, dash)), end = trimAscii(ra.substr(dash + 1));
  ByteRange r;
  if (start.empty()) {
    // "-n": the last n bytes.
    int64_t n;
    // A second sign as in "--1" is rejected here, since parseInt64 on its own would accept "-1".
    if (end.empty() || end[0] == '-' || !parseInt64(end, n) || n < 0) return false;
    // A suffix longer than the file is clamped to the whole file: "-100" on 26 bytes becomes 0-25.
    if (n > size) n = size;
    // No last bytes at all (a zero suffix, or any suffix of an empty file) selects nothing:
    // answering it with a range would send "bytes size-(size-1)/size".
    if (n == 0) {
      *noOverlap = true;
      return true;
    }
    // Example: "-3" on 26 bytes gives start 23, length 3.
    r.start = size - n;
    r.length = size - r.start;
  } else {
    int64_t i;
    if (!parseInt64(start, i) || i < 0) return false;
    // A start at or past the end selects nothing. Every start does so on an empty file, which is
    // how "bytes=0-" reaches serveContent's size-0 case.
    if (i >= size) {
      *noOverlap = true;
      return true;
    }
    r.start = i;
    if (end.empty()) {
      r.length = size - r.start;
    } else {
      int64_t e;
      if (!parseInt64(end, e) || r.start > e) return false;
      // An end past the file is clamped: "24-100" on 26 bytes gives start 24, length 2.
      if (e >= size) e = size - 1;
      r.length = e - r.start + 1;
    }
  }
  out.push_back(r);
  return true;
}

// `out` keeps the ranges in the order they were asked for; overlaps and duplicates are not merged.
RangeError parseRange(std::string_view s, int64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeError::kNone;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeError::kInvalid;
  s.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  for (;;) {
    size_t comma = s.find(',');
    // Empty elements are skipped, so "bytes=,0-0," yields one range and "bytes=" yields none,
    // which serves the whole file.
    std::string_view ra = trimAscii(s.substr(0, comma));
    // A single malformed element rejects the whole header, including ranges already parsed.
    if (!ra.empty() && !parseOneRange(ra, size, out, &noOverlap)) {
      out.clear();
      return RangeError::kInvalid;
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // Non-overlapping elements are simply dropped when any other element overlaps: "30-40, 1-1" on
  // 26 bytes yields one range.
  if (noOverlap && out.empty()) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

// Thirty random bytes become 60 lower-case hex characters, so every boundary has the same length.
std::string randomBoundary() {
  unsigned char bytes[30];
  size_t got = 0;
  while (got < sizeof bytes) {
    // Retried when a signal interrupts it; any other error or a zero return ends the loop.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // A short read refills all thirty bytes from std::random_device rather than mixing in what
  // getrandom returned; each call's result is cut down to its low byte.
  if (got < sizeof bytes) {
    std::random_device rd;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Reads up to n bytes from offset 0 without moving the descriptor.
std::string readHead(int fd, size_t n) {
  // `got` doubles as the file offset, so every read continues where the last one stopped; a return
  // of 0 at end of file ends the loop early.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, out.data() + got, n - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  // Shortened to the bytes actually read, so a 5-byte file gives a 5-byte string.
  out.resize(got);
  return out;
}

// ---- Sniffing ---------------------------------------------------------------------------------

bool isSniffSpace(unsigned char c) {
  // Only these five bytes count as the leading white space that sniffing skips before looking for
  // markup.
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Control bytes other than tab, LF, FF, CR and ESC mark the data as binary.
bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// An HTML tag opener (upper case in `sig`, matched without regard to case) followed by a
// space or ">".
bool matchesHtml(std::string_view data, std::string_view sig) {
  // One byte past the signature must exist, so "<html" at the very end of the data does not match.
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    char want = sig[i];
    char got = data[i];
    // Clearing bit 0x20 turns an ASCII lower-case letter into upper case, and this is done only
    // where the signature holds a letter, so "<HtMl>" matches "<HTML".
    if (want >= 'A' && want <= 'Z') got = static_cast<char>(got & 0xDF);
    if (got != want) return false;
  }
  // Example: "<pre>" fails the "<P" signature because the next byte is 'r'.
  char next = data[sig.size()];
  return next == ' ' || next == '>';
}

// `sig` with '?' standing for any byte.
bool matchesMasked(std::string_view data, std::string_view sig) {
  // Data shorter than the signature never matches.
  if (data.size() < sig.size()) return false;
  for (size_t i = 0; i < sig.size(); ++i)
    if (sig[i] != '?' && data[i] != sig[i]) return false;
  return true;
}

// ---- Folders and paths ------------------------------------------------------------------------

std::string cleanPath(std::string_view p) { return cleanSlashPath(p); }

// A relative URL reference for path p. A colon in the first segment would read as a scheme
// ("a:b" → "./a:b"), and "?", "#", "%" or a space would change what the client asks for.
std::string relativeRef(std::string_view p) {
  // Example: "c:d" becomes "./c:d"; "sub/" has no colon and stays as it is. When the name has no
  // '/', find returns npos, which is above any colon position.
  std::string out = escapeURLPath(p);
  size_t colon = out.find(':');
  if (colon != std::string::npos && out.find('/') > colon) out.insert(0, "./");
  return out;
}

// Escapes the five bytes that can end an attribute or open markup; all other bytes, including
// non-ASCII, pass through unchanged.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Redirects relative to the request URL, because the prefix under which the handler is
// mounted is not known here. The query goes along.
void localRedirect(const Request& req, Response& res, std::string location) {
  // The raw query is appended unchanged: "sub/" with query "x=1&y" becomes "sub/?x=1&y".
  if (!req.rawQuery.empty()) {
    location.push_back('?');
    location += req.rawQuery;
  }
  redirect(res, location, 301);
}

// ENOTDIR comes from a file used as a folder ("a.txt/more"), so it is also a 404; every errno not
// named here gives 500.
void writeOpenError(Response& res, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    notFound(res);
  } else if (err == EACCES || err == EPERM) {
    writeText(res, 403, "403 Forbidden");
  } else {
    writeText(res, 500, "500 Internal Server Error");
  }
}

// `dir` comes from d_type, or from fstatat without following links when the file system leaves the
// type unknown.
struct DirEntry {
  std::string name;
  bool dir = false;
};

bool readDirEntries(int fd, std::vector<DirEntry>& out) {
  // fdopendir takes over the descriptor it is given, so it gets a duplicate and the caller's
  // descriptor stays open and owned by its Fd.
  Fd dfd(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (dfd.get() < 0) return false;
  DIR* d = fdopendir(dfd.get());
  if (!d) return false;
  dfd.release();  // the DIR owns it now; closedir closes it
  // The duplicate shares its file offset with the original, so the stream is rewound before
  // reading to list from the first entry.
  rewinddir(d);
  bool ok = true;
  for (;;) {
    // readdir returns null both at the end and on failure; errno is cleared first so that only a
    // set errno counts as failure.
    errno = 0;
    struct dirent* e = readdir(d);
    if (!e) {
      ok = errno == 0;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_DIR};
    // When the type is unknown, an entry that cannot be stat'ed is listed as a file.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      entry.dir = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  closedir(d);
  return ok;
}

// On a read failure nothing is listed; entries gathered so far are discarded in favour of a 500.
void writeDirList(Response& res, int fd) {
  std::vector<DirEntry> entries;
  if (!readDirEntries(fd, entries)) {
    writeText(res, 500, "Error reading directory");
    return;
  }
  // Sorted by byte value, so "<b>&.txt" comes before "a b.txt" and "c:d" before "sub/".
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::string body = "<pre>\n";
  for (const DirEntry& e : entries) {
    std::string name = e.name;
    // The trailing '/' goes into both the link and the text, so following a folder link lands on
    // the folder path directly, without a redirect.
    if (e.dir) name.push_back('/');
    body += "<a href=\"";
    body += relativeRef(name);
    body += "\">";
    body += htmlEscape(name);
    body += "</a>\n";
  }
  body += "</pre>\n";
  res.headers().set("Content-Type", "text/html; charset=utf-8");
  res.send(200, body);
}

// Serves fsPath for a request whose (mount-relative) URL path is `url`.
void serveAt(Request& req, Response& res, std::string_view url, const std::string& fsPath,
             bool redirects, bool workspace = false) {
  // Decided on the URL alone, before the file system is consulted, so even a missing
  // ".../index.html" is redirected.
  if (redirects && url.ends_with("/index.html")) {
    localRedirect(req, res, "./");
    return;
  }
  // No file name holds a NUL: such a path names nothing, and must not reach open() cut short.
  if (fsPath.find('\0') != std::string::npos) {
    notFound(res);
    return;
  }
  // O_NONBLOCK: a FIFO in the tree must not hang the request in open().
  Fd f(::open(fsPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // Open failures are mapped by errno: missing gives 404, forbidden 403, and anything else, such
  // as a symlink that points at itself, 500.
  if (f.get() < 0) {
    writeOpenError(res, errno);
    return;
  }
  struct stat st;
  if (fstat(f.get(), &st) != 0) {
    writeOpenError(res, errno);
    return;
  }
  // Redirects use the mount-relative URL, while the file system decides whether it is a folder.
  bool isDir = S_ISDIR(st.st_mode);
  if (redirects) {
    if (isDir) {
      // Example: URL "/sub" naming a folder redirects to "sub/", relative to the request URL.
      if (url.empty() || url.back() != '/') {
        localRedirect(req, res, relativeRef(baseName(url) + "/"));
        return;
      }
    } else if (!url.empty() && url.back() == '/') {
      std::string base = baseName(url);
      if (base == "/" || base == ".") {
        writeText(res, 500, "http: attempting to traverse a non-directory");
        return;
      }
      localRedirect(req, res, "../" + escapeURLPath(base));
      return;
    }
  }
  std::string name = baseName(fsPath);
  if (isDir) {
    // Trailing slashes are trimmed first so the index path gets exactly one slash before
    // "index.html".
    std::string index = fsPath;
    while (!index.empty() && index.back() == '/') index.pop_back();
    index += "/index.html";
    Fd idx(::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat ist;
    // A folder named index.html does not count, and neither does an index that cannot be opened;
    // in both cases the folder itself is listed.
    if (idx.get() >= 0 && fstat(idx.get(), &ist) == 0 && !S_ISDIR(ist.st_mode)) {
      f.reset(idx.release());
      st = ist;
      isDir = false;
      name = "index.html";
    }
  }
  // Only whole seconds are used because HTTP dates carry no fraction, which keeps
  // If-Modified-Since comparisons exact.
  time_t mtime = st.st_mtim.tv_sec;
  if (isDir) {
    // A listing honours only If-Modified-Since; If-Match, If-None-Match and Range do not apply to
    // it.
    if (checkIfModifiedSince(req, mtime) == Cond::kFalse) {
      writeNotModified(res);
      return;
    }
    // A time of 0 means unknown, so no Last-Modified is sent for it.
    if (mtime != 0) res.headers().set("Last-Modified", httpDate(mtime));
    writeDirList(res, f.get());
    return;
  }
  serveContent(req, res, name, f.get(), mtime, static_cast<int64_t>(st.st_size), workspace);
}

// Media and pictures play or show inside the front end's own pages and are left as they are.
bool isMediaType(std::string_view type) {
  return type.starts_with("video/") || type.starts_with("audio/") ||
         (type.starts_with("image/") && !isActiveDocumentType(type));
}

// Sent in this order, an SVG reply gets both headers: it is an active document, and the active
// check in isMediaType keeps it from being treated as a picture.
void guardWorkspaceReply(Response& res, std::string_view contentType) {
  if (isActiveDocumentType(contentType)) res.headers().set("Content-Security-Policy", "sandbox");
  if (!isMediaType(lowerAscii(contentType))) res.headers().set("X-Content-Type-Options", "nosniff");
}

}  // namespace

// Example: "Image/SVG+XML; charset=x" loses its parameters, is lowered to "image/svg+xml", and
// matches through the "+xml" suffix.
bool isActiveDocumentType(std::string_view contentType) {
  // The text before any ';' is compared; trailing spaces and tabs are trimmed from it, while
  // leading white space is kept.
  std::string type = lowerAscii(contentType.substr(0, contentType.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  return type == "text/html" || type == "text/xml" || type == "application/xml" ||
         type == "text/xsl" || type.ends_with("+xml");
}

std::string typeByExtension(std::string_view name) {
  // Looks for the last '.' or '/'; when it is a '/', the final path segment has no extension.
  // Examples: "dir.html/file" and "noext" give "", "x.tar.gz" looks up ".gz", and ".webm" counts
  // as an extension.
  size_t dot = name.find_last_of("./");
  if (dot == std::string_view::npos || name[dot] != '.') return "";
  std::string ext = lowerAscii(name.substr(dot));
  for (const TypeEntry& t : kTypes)
    if (ext == t.ext) return t.type;
  return "";
}

// HTML and XML are looked for after leading white space, while PDF and the binary signatures must
// start at the first byte.
std::string sniffContentType(std::string_view data) {
  // Only the first kSniffLen bytes count, so a control byte at position 512 or later leaves the
  // data as plain text.
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t ws = 0;
  while (ws < data.size() && isSniffSpace(static_cast<unsigned char>(data[ws]))) ++ws;
  std::string_view text = data.substr(ws);

  static const char* const kHtml[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME",
                                      "<H1", "<DIV", "<FONT", "<TABLE", "<A", "<STYLE",
                                      "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (const char* sig : kHtml)
    if (matchesHtml(text, sig)) return "text/html; charset=utf-8";
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";

  using namespace std::string_view_literals;
  struct Magic {
    std::string_view sig;
    const char* type;
  };
  static const Magic kMagic[] = {
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"RIFF????WEBPVP"sv, "image/webp"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"ID3"sv, "audio/mpeg"},
      {"OggS\x00"sv, "application/ogg"},
      {"RIFF????WAVE"sv, "audio/wav"},
      {"????ftyp"sv, "video/mp4"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
  };
  // The first matching signature in table order wins; '?' in a signature accepts any byte.
  for (const Magic& m : kMagic)
    if (matchesMasked(data, m.sig)) return m.type;

  // No signature matched, so the text is plain text unless it holds a binary control byte.
  for (char c : text)
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

void serveContent(Request& req, Response& res, std::string_view name, int fd, time_t mtime,
                  int64_t size, bool workspace) {
  // Set before the preconditions so that 304 and 412 replies carry Last-Modified too.
  if (mtime != 0) res.headers().set("Last-Modified", httpDate(mtime));
  std::string rangeHeader;
  // When this returns true a 304 or 412 has already been written; `rangeHeader` is otherwise the
  // Range header still to honour, or "" when If-Range failed.
  if (checkPreconditions(req, res, mtime, rangeHeader)) return;

  std::string ctype;
  // A Content-Type set by the caller is kept and used for the multipart parts, and the name and
  // bytes are not looked at.
  if (res.headers().has("Content-Type")) {
    ctype = res.headers().get("Content-Type");
  } else {
    ctype = typeByExtension(name);
    if (ctype.empty()) ctype = sniffContentType(readHead(fd, kSniffLen));
    res.headers().set("Content-Type", ctype);
  }
  // The guard headers go on before the size and range checks, so 416 and 500 replies carry them as
  // well.
  if (workspace) guardWorkspaceReply(res, ctype);
  if (size < 0) {
    writeText(res, 500, "negative content size computed");
    return;
  }

  std::vector<ByteRange> ranges;
  // Range is parsed for every method; only If-Range and If-Modified-Since are limited to GET and
  // HEAD.
  switch (parseRange(rangeHeader, size, ranges)) {
    case RangeError::kNone:
      break;
    case RangeError::kNoOverlap:
      // Clients that always send a Range get the (empty) file rather than an error.
      if (size == 0) break;
      res.headers().set("Content-Range", "bytes */" + std::to_string(size));
      writeText(res, 416, "invalid range: failed to overlap");
      return;
    case RangeError::kInvalid:
      writeText(res, 416, "invalid range");
      return;
  }
  // Example: "0-15,5-20,10-25" on 26 bytes sums to 48, which is more than 26, so the whole file is
  // sent with 200.
  int64_t sum = 0;
  for (const ByteRange& r : ranges) sum += r.length;
  // More bytes asked for than the file holds: overlapping ranges, a client error or an attempt
  // to amplify the reply. The whole file is cheaper.
  if (sum > size) ranges.clear();

  // Set only once the range is accepted, so 416 replies go out without it.
  res.headers().set("Accept-Ranges", "bytes");
  if (ranges.size() == 1) {
    const ByteRange& r = ranges[0];
    res.headers().set("Content-Range", r.contentRange(size));
    // A false return from writeHead ends the reply before any body is sent.
    if (!res.writeHead(206, r.length)) return;
    res.sendFile(fd, r.start, r.length);
    return;
  }
  if (ranges.empty()) {
    if (!res.writeHead(200, size)) return;
    res.sendFile(fd, 0, size);
    return;
  }

  // Several ranges: a multipart/byteranges body whose exact length is known up front.
  std::string boundary = randomBoundary();
  std::vector<std::string> heads;
  int64_t total = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    // Every part after the first begins with the CRLF that ends the previous part's data, so the
    // data bytes themselves never carry a trailing newline.
    std::string h = i ? "\r\n--" : "--";
    h += boundary;
    h += "\r\nContent-Range: " + ranges[i].contentRange(size);
    h += "\r\nContent-Type: " + ctype + "\r\n\r\n";
    // The total counts each part's header block plus its data length, so the announced length is
    // known before any file byte is read.
    total += static_cast<int64_t>(h.size()) + ranges[i].length;
    heads.push_back(std::move(h));
  }
  // The closing delimiter adds "--" after the boundary; its bytes are counted like the part
  // headers.
  std::string tail = "\r\n--" + boundary + "--\r\n";
  total += static_cast<int64_t>(tail.size());
  // Replaces the file's type on the reply; the file's own type is in `ctype` and appears in each
  // part header.
  res.headers().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  // Each write after the head stops the reply at its first failure, and the tail goes out only
  // when every part was sent.
  if (!res.writeHead(206, total)) return;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!res.write(heads[i])) return;
    if (!res.sendFile(fd, ranges[i].start, ranges[i].length)) return;
  }
  res.write(tail);
}

// The request's own path is taken as the URL, so redirects are computed from it while `path`
// chooses the file.
void serveFile(Request& req, Response& res, const std::string& path, bool redirects) {
  serveAt(req, res, req.path, path, redirects);
}

// Redirects are off, so a folder path without a trailing slash still serves its index or listing.
void serveWorkspaceFile(Request& req, Response& res, const std::string& path) {
  serveAt(req, res, req.path, path, false, true);
}

// Normalizes the root once: an empty dir becomes ".", trailing slashes go, and "/" becomes "" so
// that joining it with a path that starts with "/" does not produce "//".
Handler fileServer(std::string dir, std::string stripPrefix) {
  std::string root = dir.empty() ? "." : std::move(dir);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();
  return [root = std::move(root), prefix = std::move(stripPrefix)](Request& req, Response& res) {
    std::string url = req.path;
    if (!prefix.empty()) {
      // A request whose path does not begin with the prefix gets a 404 instead of reaching the
      // disk.
      if (!url.starts_with(prefix)) {
        notFound(res);
        return;
      }
      url.erase(0, prefix.size());
    }
    // The URL is made absolute before cleanPath so that ".." resolves against the root:
    // "/../a.txt" serves the root's a.txt.
    if (url.empty() || url[0] != '/') url.insert(0, "/");
    serveAt(req, res, url, root + cleanPath(url), true);
  };
}

}  // namespace zm::http
