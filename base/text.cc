#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <utility>

namespace zm {

namespace {

// Length of the Unicode White_Space character that starts s, else 0.
size_t whiteAtStart(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    if (d == 0x85 || d == 0xA0) return 2;
  }
  if (s.size() >= 3) {
    unsigned char d = static_cast<unsigned char>(s[1]), e = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
    if (c == 0xE2 && d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the White_Space character that ends s, else 0.
size_t whiteAtEnd(std::string_view s) {
  for (size_t k = 1; k <= 3 && k <= s.size(); k++) {
    size_t n = whiteAtStart(s.substr(s.size() - k));
    if (n == k) return k;
  }
  return 0;
}

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a character shows as itself in a log line: not a control, a separator other than the
// ASCII space, an invisible format character, private use or a non-character.
bool showsInLog(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x061C || c == 0x180E || c == 0x1680 || c == 0x3000 || c == 0xFEFF) return false;
  if ((c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F)) return false;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000 || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return false;
  return true;
}

// The short escape of a control character, or nullptr when it has none under `how`.
const char* namedEscape(char32_t c, LogQuoting how) {
  switch (c) {
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
  }
  if (how != LogQuoting::kUnprintable) return nullptr;
  switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\v': return "\\v";
  }
  return nullptr;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  while (size_t n = whiteAtStart(s)) s.remove_prefix(n);
  while (size_t n = whiteAtEnd(s)) s.remove_suffix(n);
  return std::string(s);
}

std::string tail(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(s.size() - n));
}

std::string_view trimAscii(std::string_view s) {
  s = trimAsciiLeft(s);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimAsciiLeft(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  return s;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerByte(a[i]) != lowerByte(b[i])) return false;
  }
  return true;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerByte(c);
  return out;
}

std::string rfc3339UTC(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string httpDate(time_t t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
           kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

size_t utf8CharAt(std::string_view s, size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  if (len == 1) {
    cp = c;
    return 1;
  }
  cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; k++) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (d & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::string quoteForLog(std::string_view s, LogQuoting how) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    size_t len = 1;
    if (c >= 0x80 && how != LogQuoting::kAsciiControls) len = utf8CharAt(s, i, cp);
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      i++;
      continue;
    }
    bool shows = how == LogQuoting::kUnprintable ? showsInLog(cp) : cp >= 0x80 || (cp >= 0x20 && cp != 0x7F);
    if (shows) {
      if (cp == '"' || cp == '\\') out += '\\';
      out.append(s.substr(i, len));
    } else if (const char* named = namedEscape(cp, how)) {
      out += named;
    } else {
      if (cp < 0x80) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      } else if (cp < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      }
      out += buf;
    }
    i += len;
  }
  out += '"';
  return out;
}

namespace {

bool hexByte(char c) { return hexDigitValue(c) >= 0; }

// The bytes after which a "/" starts an absolute path.
bool beforePath(char c) { return asciiSpace(c) || std::string_view("([<=,:'\"`").find(c) != std::string_view::npos; }

// The length of the pointer address at text[i] ("0x" and more than 8 hex digits, a word of its
// own), else 0. `before` is the byte written before it.
size_t addressAt(std::string_view text, size_t i, std::optional<char> before) {
  if (text.substr(i, 2) != "0x" || (before && (std::isalnum(static_cast<unsigned char>(*before)) || *before == '_')))
    return 0;
  size_t j = i + 2;
  while (j < text.size() && hexByte(text[j])) j++;
  if (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) return 0;
  return j - (i + 2) > 8 ? j - i : 0;
}

bool pathStartAt(std::string_view text, size_t i, std::optional<char> before) {
  if (i >= text.size() || text[i] != '/' || (i + 1 < text.size() && text[i + 1] == '/')) return false;
  return !before || beforePath(*before);
}

// Where the absolute path that starts at text[i] ends.
size_t pathEnd(std::string_view text, size_t i) {
  auto endsBefore = [&](size_t j) { return j + 1 >= text.size() || asciiSpace(text[j + 1]); };
  size_t j = i + 1;
  while (j < text.size()) {
    char c = text[j];
    if (c == ' ') {
      // A space inside a folder name: the next word goes on with a "/" of its own.
      size_t w = j + 1;
      while (w < text.size() && !asciiSpace(text[w])) w++;
      std::string_view next = text.substr(j + 1, w - j - 1);
      if (next.empty() || next[0] == '/' || next.find('/') == std::string_view::npos) break;
    } else if (asciiSpace(c) || std::string_view("'\"`)]>,;").find(c) != std::string_view::npos) {
      break;
    } else if ((c == ':' || c == '.') && endsBefore(j)) {
      break;
    } else if (beforePath(c) && pathStartAt(text, j + 1, c)) {
      break;  // another path begins
    }
    j++;
  }
  return j;
}

}  // namespace

std::string withoutMachineDetails(std::string_view text, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  const bool relate = root.size() > 1 && root[0] == '/';
  std::string out;
  out.reserve(text.size());
  // Every decision looks at what was written before, not at what was read: leaving something
  // out never makes what follows look like a path or an address that the reader would keep.
  auto before = [&]() -> std::optional<char> { return out.empty() ? std::nullopt : std::optional<char>(out.back()); };
  size_t i = 0;
  bool fileUrl = false;  // "file://" was just written: a path follows, whatever stands before it
  while (i < text.size()) {
    const bool pathMayStart = std::exchange(fileUrl, false);
    const bool afterScheme = !out.empty() && std::isalpha(static_cast<unsigned char>(out.back()));
    if (text.substr(i, 3) == "://" && afterScheme &&
        equalFoldAscii(std::string_view(out).substr(out.size() - std::min<size_t>(out.size(), 4)), "file")) {
      out += "://";
      i += 3;
      fileUrl = true;
      continue;
    }
    // A network address (a room server's, a track's) names no place on this machine.
    if (text.substr(i, 3) == "://" && afterScheme) {
      size_t end = i;
      while (end < text.size() && !asciiSpace(text[end]) && text[end] != '\'' && text[end] != '"') end++;
      out += text.substr(i, end - i);
      i = end;
      continue;
    }
    if (text.substr(i, 3) == " @ ") {
      if (size_t n = addressAt(text, i + 3, ' ')) {
        i += 3 + n;
        continue;
      }
    }
    if (size_t n = addressAt(text, i, before())) {
      i += n;
      continue;
    }
    if (!pathStartAt(text, i, pathMayStart ? std::nullopt : before())) {
      out += text[i++];
      continue;
    }
    if (relate && text.substr(i).starts_with(root)) {
      // The root matched as it is, spaces and all; what follows it is read as any other text.
      size_t after = i + root.size();
      if (after < text.size() && text[after] == '/') {
        while (after < text.size() && text[after] == '/') after++;
        if (after < text.size() && pathEnd(text, after - 1) > after) {
          i = after;
          continue;
        }
        out += '.';
        i = after;
        continue;
      }
      if (pathEnd(text, after - 1) == after) {  // the root itself
        out += '.';
        i = after;
        continue;
      }
    }
    out += "\u2026";
    i = pathEnd(text, i);
  }
  return out;
}

}  // namespace zm
