#include "base/text.h"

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

}  // namespace zm
