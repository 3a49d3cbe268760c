#include "base/json_text.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <system_error>

#include "base/byte_allowance.h"
#include "base/text.h"

namespace zm {
namespace json {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The code unit of the four hex digits at s[i], or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hexDigitValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

bool isHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool byteLess(const std::string& a, const std::string& b) {
  // std::string compares through char_traits<char>, which orders as unsigned bytes (memcmp).
  return a.compare(b) < 0;
}

// ---- Writing ------------------------------------------------------------------------------

void writeString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      char32_t cp;
      size_t n = utf8CharAt(s, i, cp);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // U+2028 / U+2029 end a line in JavaScript source, so script contexts need them escaped.
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Escaped so that JSON text can be embedded in HTML without changing meaning.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Shortest digits that read back as x; fixed notation unless |x| < 1e-6 or |x| >= 1e21.
bool writeDouble(std::string& out, double x) {
  if (!std::isfinite(x)) return false;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (ec != std::errc()) return false;
  std::string_view sci(buf, static_cast<size_t>(end - buf));  // "-d.ddde+XX"
  size_t p = 0;
  bool negative = false;
  if (sci[p] == '-') {
    negative = true;
    ++p;
  }
  size_t epos = sci.find('e');
  std::string digits;
  for (size_t k = p; k < epos; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());

  if (negative) out.push_back('-');
  double ax = std::fabs(x);
  if (ax != 0 && (ax < 1e-6 || ax >= 1e21)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    out += std::to_string(exp < 0 ? -exp : exp);
    return true;
  }
  // The decimal point sits after the first `point` digits.
  long point = exp + 1;
  long n = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
  return true;
}

void newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

bool writeValue(std::string& out, const Json& v, int indent, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return true;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return true;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return true;
    case Json::value_t::number_float:
      return writeDouble(out, v.get<double>());
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return true;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return true;
      }
      out.push_back('[');
      bool first = true;
      for (const Json& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        if (!writeValue(out, e, indent, depth + 1)) return false;
      }
      if (indent >= 0) newline(out, indent, depth);
      out.push_back(']');
      return true;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return true;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, value] : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(out, indent, depth + 1);
        writeString(out, key);
        out += indent >= 0 ? ": " : ":";
        if (!writeValue(out, value, indent, depth + 1)) return false;
      }
      if (indent >= 0) newline(out, indent, depth);
      out.push_back('}');
      return true;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      // Neither comes out of parsing JSON text; there is no JSON spelling for them.
      return false;
  }
  return false;
}

// ---- Reading ------------------------------------------------------------------------------

// Returns `in` with every byte outside a valid UTF-8 sequence replaced by U+FFFD and every \u
// escape of an unpaired surrogate inside a string replaced by \ufffd, so that the strict parser
// reads them as U+FFFD instead of refusing the whole text. Structure is pure ASCII, so the
// replacement never changes how the text is tokenised. `buf` holds the copy when one is needed.
std::string_view sanitize(std::string_view in, std::string& buf) {
  bool dirty = false;
  size_t flushed = 0;
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    if (!dirty) {
      buf.clear();
      buf.reserve(in.size() + 16);
      dirty = true;
    }
    buf.append(in, flushed, at - flushed);
    buf.append(with);
    flushed = at + len;
  };
  bool inString = false;
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c >= 0x80) {
      char32_t cp;
      size_t n = utf8CharAt(in, i, cp);
      if (n == 0) {
        replace(i, 1, "\xEF\xBF\xBD");
        n = 1;
      }
      i += n;
      continue;
    }
    if (c == '"') {
      inString = !inString;
      ++i;
      continue;
    }
    if (!inString || c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= in.size()) break;
    if (in[i + 1] != 'u') {
      i += 2;
      continue;
    }
    int u = hex4(in, i + 2);
    if (u < 0) {  // malformed escape: left for the parser to refuse
      i += 2;
      continue;
    }
    if (isHighSurrogate(u) && i + 12 <= in.size() && in[i + 6] == '\\' && in[i + 7] == 'u' &&
        isLowSurrogate(hex4(in, i + 8))) {
      i += 12;
      continue;
    }
    if (isHighSurrogate(u) || isLowSurrogate(u)) replace(i, 6, "\\ufffd");
    i += 6;
  }
  if (!dirty) return in;
  buf.append(in, flushed, std::string_view::npos);
  return buf;
}

void skipSpace(std::string_view s, size_t& pos) {
  while (pos < s.size() && isSpace(s[pos])) ++pos;
}

// Consumes the string whose opening quote is at s[pos]. When `decoded` is given it receives the
// string's value, with U+FFFD for invalid UTF-8 and unpaired surrogates.
bool scanString(std::string_view s, size_t& pos, std::string* decoded) {
  if (pos >= s.size() || s[pos] != '"') return false;
  size_t i = pos + 1;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      pos = i + 1;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      char32_t cp;
      size_t n = utf8CharAt(s, i, cp);
      if (decoded) {
        if (n == 0) {
          *decoded += "\xEF\xBF\xBD";
        } else {
          decoded->append(s, i, n);
        }
      }
      i += n == 0 ? 1 : n;
      continue;
    }
    if (c != '\\') {
      if (decoded) decoded->push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    char e = s[i + 1];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return false;
    }
    if (simple) {
      if (decoded) decoded->push_back(simple);
      i += 2;
      continue;
    }
    int u = hex4(s, i + 2);
    if (u < 0) return false;
    i += 6;
    uint32_t cp = static_cast<uint32_t>(u);
    if (isHighSurrogate(u)) {
      int low = (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') ? hex4(s, i + 2) : -1;
      if (isLowSurrogate(low)) {
        cp = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) +
             (static_cast<uint32_t>(low) - 0xDC00);
        i += 6;
      } else {
        cp = 0xFFFD;
      }
    } else if (isLowSurrogate(u)) {
      cp = 0xFFFD;
    }
    if (decoded) appendUtf8(*decoded, cp);
  }
  return false;
}

bool scanNumber(std::string_view s, size_t& pos) {
  size_t i = pos;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  pos = i;
  return true;
}

// Consumes one complete value starting at or after s[pos] (leading white space skipped), checking
// its grammar; on success pos is just past its last byte. Fails on malformed text, on text that
// ends before the value does, and on nesting deeper than kMaxNesting. Iterative, so hostile
// nesting cannot exhaust the stack.
bool scanValue(std::string_view s, size_t& pos) {
  std::vector<char> open;  // '{' or '[' of each enclosing container
  auto memberKey = [&] {
    skipSpace(s, pos);
    if (!scanString(s, pos, nullptr)) return false;
    skipSpace(s, pos);
    if (pos >= s.size() || s[pos] != ':') return false;
    ++pos;
    return true;
  };
  for (;;) {
    // A value is expected here.
    skipSpace(s, pos);
    if (pos >= s.size()) return false;
    char c = s[pos];
    if (c == '{' || c == '[') {
      if (open.size() >= kMaxNesting) return false;
      ++pos;
      skipSpace(s, pos);
      char closer = c == '{' ? '}' : ']';
      if (pos < s.size() && s[pos] == closer) {
        ++pos;  // an empty container is a complete value
      } else {
        open.push_back(c);
        if (c == '{' && !memberKey()) return false;
        continue;
      }
    } else if (c == '"') {
      if (!scanString(s, pos, nullptr)) return false;
    } else if (c == '-' || isDigit(c)) {
      if (!scanNumber(s, pos)) return false;
    } else {
      std::string_view rest = s.substr(pos);
      size_t n = rest.starts_with("true") ? 4 : rest.starts_with("null") ? 4
                 : rest.starts_with("false") ? 5 : 0;
      if (n == 0) return false;
      pos += n;
    }
    // A value just ended: close containers until one continues with another member.
    for (;;) {
      if (open.empty()) return true;
      skipSpace(s, pos);
      if (pos >= s.size()) return false;
      char d = s[pos];
      if (d == ',') {
        ++pos;
        if (open.back() == '{' && !memberKey()) return false;
        break;
      }
      if ((d == '}' && open.back() == '{') || (d == ']' && open.back() == '[')) {
        ++pos;
        open.pop_back();
        continue;
      }
      return false;
    }
  }
}

// Builds the decoded value from the parser's events. Members are appended as they arrive, and
// an object's repeated keys are folded when it closes (the first position, the last value, as a
// map assignment would give), so a large object costs O(n log n) instead of a search of the
// members on every insert.
class Builder {
 public:
  explicit Builder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  bool number_integer(Json::number_integer_t n) { return put(Json(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return put(Json(n)); }
  bool number_float(Json::number_float_t x, const std::string&) { return put(Json(x)); }
  bool string(std::string& s) { return put(Json(std::move(s))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(size_t) { return open(Json::object()); }
  bool key(std::string& k) {
    auto& m = open_.back()->get_ref<Json::object_t&>();
    m.emplace_back(std::move(k), nullptr);
    member_ = &m.back().second;
    return true;
  }
  bool end_object() {
    foldRepeatedKeys(open_.back()->get_ref<Json::object_t&>());
    open_.pop_back();
    return true;
  }
  bool start_array(size_t) { return open(Json::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // Places a value where the grammar expects it and returns where it now lives.
  Json* place(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.get_ref<Json::array_t&>().push_back(std::move(v));
      return &parent.get_ref<Json::array_t&>().back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json container) {
    // An enclosing container gets no new element while this one is open, so the pointer holds.
    open_.push_back(place(std::move(container)));
    return true;
  }

  static void foldRepeatedKeys(Json::object_t& obj) {
    // By position: the map's own operator[] looks keys up.
    Json::object_t::Container& m = obj;
    size_t n = m.size();
    if (n < 2) return;
    std::vector<uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0u);
    // Stable: equal keys stay in arrival order, so each run starts with the first and ends with
    // the last of its key.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return byteLess(m[a].first, m[b].first); });
    constexpr uint32_t kDropped = UINT32_MAX;
    std::vector<uint32_t> valueOf(n, kDropped);
    bool repeated = false;
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && m[order[j]].first == m[order[i]].first) ++j;
      repeated = repeated || j - i > 1;
      valueOf[order[i]] = order[j - 1];
      i = j;
    }
    if (!repeated) return;
    Json::object_t folded;
    folded.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (valueOf[i] != kDropped) folded.emplace_back(m[i].first, std::move(m[valueOf[i]].second));
    }
    obj.swap(folded);
  }

  Json& root_;
  std::vector<Json*> open_;
  Json* member_ = nullptr;
};

// A decoded value takes many times its text's size (a 16-byte node for each "0," of an array,
// more while a vector grows), so a few large texts decoded at once would take gigabytes.
// Decoding texts of kLargeText bytes or more shares a process-wide allowance of 16 MiB of text:
// a decode whose share is not free waits for one that runs to end. A text larger than the whole
// allowance decodes alone. Small texts never wait.
constexpr int64_t kLargeText = 1 << 20;

ByteAllowance& decodeAllowance() {
  static ByteAllowance allowance(16 << 20);
  return allowance;
}

// The first value of text, and with `whole` nothing but white space after it.
std::optional<Json> parseValue(std::string_view text, bool whole) {
  std::optional<ByteAllowance::Share> share;
  if (static_cast<int64_t>(text.size()) >= kLargeText) share = decodeAllowance().take(static_cast<int64_t>(text.size()));
  std::string buf;
  std::string_view s = sanitize(text, buf);
  size_t pos = 0;
  skipSpace(s, pos);
  size_t start = pos;
  if (!scanValue(s, pos)) return std::nullopt;
  size_t end = pos;
  if (whole) {
    skipSpace(s, pos);
    if (pos != s.size()) return std::nullopt;
  }
  Json v;
  Builder builder(v);
  if (!Json::sax_parse(s.data() + start, s.data() + end, &builder)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> encode(const Json& v, int indent) {
  std::string out;
  if (!writeValue(out, v, indent, 0)) return std::nullopt;
  return out;
}

Json jmap(std::initializer_list<std::pair<std::string, Json>> members) {
  Json obj = Json::object();
  for (const auto& [key, value] : members) putSorted(obj, key, value);
  return obj;
}

void putSorted(Json& obj, const std::string& key, Json value) {
  if (!obj.is_object()) obj = Json::object();
  auto& m = obj.get_ref<Json::object_t&>();
  for (auto& member : m) {
    if (member.first == key) {
      member.second = std::move(value);
      return;
    }
  }
  // The members' keys are const, so the vector cannot shift them: rebuild it around the new one.
  Json::object_t rebuilt;
  rebuilt.reserve(m.size() + 1);
  bool placed = false;
  for (auto& member : m) {
    if (!placed && byteLess(key, member.first)) {
      rebuilt.emplace_back(key, std::move(value));
      placed = true;
    }
    rebuilt.emplace_back(member.first, std::move(member.second));
  }
  if (!placed) rebuilt.emplace_back(key, std::move(value));
  m.swap(rebuilt);
}

Json asAny(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return Json(v.get<double>());
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& e : v) out.push_back(asAny(e));
      return out;
    }
    case Json::value_t::object: {
      const auto& m = v.get_ref<const Json::object_t&>();
      std::vector<const Json::object_t::value_type*> sorted;
      sorted.reserve(m.size());
      for (const auto& member : m) sorted.push_back(&member);
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](auto* a, auto* b) { return byteLess(a->first, b->first); });
      Json out = Json::object();
      auto& om = out.get_ref<Json::object_t&>();
      om.reserve(sorted.size());
      for (const auto* member : sorted) om.emplace_back(member->first, asAny(member->second));
      return out;
    }
    default:
      return v;
  }
}

std::optional<Json> parseFirst(std::string_view text) { return parseValue(text, false); }

std::optional<Json> parseWhole(std::string_view text) { return parseValue(text, true); }

std::optional<std::string_view> rawMember(std::string_view objectText, std::string_view key) {
  std::string_view s = objectText;
  size_t pos = 0;
  skipSpace(s, pos);
  if (pos >= s.size() || s[pos] != '{') return std::nullopt;
  ++pos;
  skipSpace(s, pos);
  std::optional<std::string_view> exact, folded;
  if (pos < s.size() && s[pos] == '}') return std::nullopt;
  for (;;) {
    skipSpace(s, pos);
    std::string name;
    if (!scanString(s, pos, &name)) return std::nullopt;
    skipSpace(s, pos);
    if (pos >= s.size() || s[pos] != ':') return std::nullopt;
    ++pos;
    skipSpace(s, pos);
    size_t start = pos;
    if (!scanValue(s, pos)) return std::nullopt;
    std::string_view value = s.substr(start, pos - start);
    if (name == key) {
      exact = value;
    } else if (equalFoldAscii(name, key)) {
      folded = value;
    }
    skipSpace(s, pos);
    if (pos >= s.size()) return std::nullopt;
    if (s[pos] == '}') break;
    if (s[pos] != ',') return std::nullopt;
    ++pos;
  }
  return exact ? exact : folded;
}

// ---- Fields -------------------------------------------------------------------------------

namespace {

// The value of the last member named exactly `key`, else of the last one whose name equals it
// without regard to ASCII case; nullptr when none. A null value is returned as it is.
const Json* findMember(const Json* obj, std::string_view key) {
  if (obj == nullptr) return nullptr;
  const Json* exact = nullptr;
  const Json* folded = nullptr;
  for (const auto& [name, value] : obj->get_ref<const Json::object_t&>()) {
    if (name == key) {
      exact = &value;
    } else if (equalFoldAscii(name, key)) {
      folded = &value;
    }
  }
  return exact ? exact : folded;
}

}  // namespace

Fields::Fields(const Json& v) {
  if (v.is_object()) {
    obj_ = &v;
  } else if (!v.is_null()) {
    ok_ = false;
  }
}

const Json* Fields::member(std::string_view key) const {
  const Json* found = findMember(obj_, key);
  if (found && found->is_null()) return nullptr;
  return found;
}

Fields& Fields::str(std::string_view key, std::string& out) {
  if (const Json* v = member(key)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      ok_ = false;
    }
  }
  return *this;
}

Fields& Fields::i64(std::string_view key, int64_t& out) {
  if (const Json* v = member(key)) {
    if (v->is_number_unsigned()) {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) {
        ok_ = false;
      } else {
        out = static_cast<int64_t>(u);
      }
    } else if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else {
      ok_ = false;
    }
  }
  return *this;
}

Fields& Fields::i32(std::string_view key, int& out) {
  if (const Json* v = member(key)) {
    bool fits = false;
    if (v->is_number_unsigned()) {
      fits = v->get<uint64_t>() <= static_cast<uint64_t>(INT_MAX);
    } else if (v->is_number_integer()) {
      int64_t i = v->get<int64_t>();
      fits = i >= INT_MIN && i <= INT_MAX;
    }
    if (fits) {
      out = v->get<int>();
    } else {
      ok_ = false;
    }
  }
  return *this;
}

Fields& Fields::f64(std::string_view key, double& out) {
  if (const Json* v = member(key)) {
    if (v->is_number()) {
      out = v->get<double>();
    } else {
      ok_ = false;
    }
  }
  return *this;
}

Fields& Fields::boolean(std::string_view key, bool& out) {
  if (const Json* v = member(key)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      ok_ = false;
    }
  }
  return *this;
}

Fields& Fields::strList(std::string_view key, std::vector<std::string>& out) {
  const Json* v = member(key);
  if (v == nullptr) return *this;
  if (!v->is_array()) {
    ok_ = false;
    return *this;
  }
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const Json& e : *v) {
    if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else if (e.is_null()) {
      list.emplace_back();
    } else {
      ok_ = false;
      return *this;
    }
  }
  out = std::move(list);
  return *this;
}

Fields& Fields::any(std::string_view key, Json& out) {
  // A present null is a value like any other here: it replaces whatever `out` held.
  if (const Json* found = findMember(obj_, key)) out = *found;
  return *this;
}

}  // namespace json
}  // namespace zm
