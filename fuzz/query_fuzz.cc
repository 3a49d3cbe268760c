// Query and path decoding: a value encoded the way browsers encode form values comes back out
// of any query around it; an escaped path decodes to itself and holds nothing that could change
// what the client asks for next; the path and form decoders agree wherever "+" is absent.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/http.h"
#include "fuzz/fuzz_input.h"

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// application/x-www-form-urlencoded as a browser writes it; `plus` picks "+" or "%20" for spaces.
std::string formEncode(std::string_view s, bool plus) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zm::fuzz::Input in(data, size);
  bool plus = in.byte() & 1;
  std::string name(in.until('\n'));
  std::string value(in.until('\n'));
  std::string junk(in.rest());  // raw query text placed before the pair
  if (name.empty()) name = "k";

  // The pair comes back whole, whatever raw pairs precede it, unless one of them already
  // carries the same name with a good value.
  std::string encoded = formEncode(name, plus) + "=" + formEncode(value, plus);
  std::string query = junk.empty() ? encoded : junk + "&" + encoded;
  bool found = false;
  std::string got = zm::http::queryValue(query, name, &found);
  FUZZ_CHECK(found);
  bool junkHasName = false;
  zm::http::queryValue(junk, name, &junkHasName);
  if (!junkHasName) FUZZ_CHECK(got == value);
  std::string alone = zm::http::queryValue(encoded, name, &found);
  FUZZ_CHECK(found && alone == value);

  // Raw text as a query: whatever comes back was decodable, and a missing name is "".
  bool rawFound = false;
  std::string raw = zm::http::queryValue(junk, name, &rawFound);
  if (!rawFound) FUZZ_CHECK(raw.empty());

  // An escaped path decodes to itself and keeps no byte that ends a path or starts a query.
  std::string all = name + value + junk;
  std::string esc = zm::http::escapeURLPath(all);
  for (char c : esc) {
    unsigned char u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u > 0x20 && u < 0x7f && c != '?' && c != '#' && c != '\\' && c != '"');
  }
  std::string back;
  FUZZ_CHECK(zm::http::pathDecode(esc, back));
  FUZZ_CHECK(back == all);

  // The two decoders differ only on "+".
  if (junk.find('+') == std::string::npos) {
    std::string a, b;
    bool okA = zm::http::pathDecode(junk, a), okB = zm::http::formDecode(junk, b);
    FUZZ_CHECK(okA == okB);
    if (okA) FUZZ_CHECK(a == b);
  }
  return 0;
}
