// The chunk offset as the chunk endpoints read it from the query: accepted exactly when it is
// an optionally signed decimal that fits a signed 64-bit integer and is not negative, and then
// it is that number.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/http.h"
#include "capture/chunk_store.h"
#include "fuzz/fuzz_input.h"

namespace {

std::optional<int64_t> reference(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  std::optional<int64_t> got = zm::parseOffset(s);
  std::optional<int64_t> want = reference(s);
  FUZZ_CHECK(got == want);

  // Through the query: the raw text is form-decoded first.
  if (s.find('&') != std::string_view::npos) return 0;
  zm::http::Request req;
  req.rawQuery = "id=r1&offset=" + std::string(s);
  std::string decoded;
  bool decodable = s.find(';') == std::string_view::npos && zm::http::formDecode(s, decoded);
  std::optional<int64_t> viaQuery = zm::parseOffset(req.query("offset"));
  FUZZ_CHECK(viaQuery == (decodable ? reference(decoded) : std::nullopt));
  return 0;
}
