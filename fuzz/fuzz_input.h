// Splits a fuzzer's input into the pieces a harness needs: small numbers first, then strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zm::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size)
      : s_(reinterpret_cast<const char*>(data), size) {}

  // One byte (0 once the input is used up).
  uint8_t byte() {
    if (s_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(s_[0]);
    s_.remove_prefix(1);
    return b;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
  // Bytes up to the next `sep` (the separator is consumed), or the rest.
  std::string_view until(char sep) {
    size_t k = s_.find(sep);
    std::string_view out = s_.substr(0, k);
    s_.remove_prefix(k == std::string_view::npos ? s_.size() : k + 1);
    return out;
  }
  std::string_view rest() {
    std::string_view out = s_;
    s_ = {};
    return out;
  }
  bool empty() const { return s_.empty(); }

 private:
  std::string_view s_;
};

}  // namespace zm::fuzz

// A property that must hold: prints what broke and aborts, so libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond);   \
      abort();                                                                      \
    }                                                                               \
  } while (0)
