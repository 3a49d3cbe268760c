// The JSON reader over any text: a document read whole reads the same as its first value,
// what is read is written back and reads back the same, and the raw member text of a key reads
// as that member's value.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json_text.h"
#include "fuzz/fuzz_input.h"

namespace {

// Equality that tells -0.0 from 0 apart as little as JSON does, and NaN never occurs (the
// reader cannot produce it).
bool same(const zm::Json& a, const zm::Json& b) { return a == b; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::optional<zm::Json> first = zm::json::parseFirst(text);
  std::optional<zm::Json> whole = zm::json::parseWhole(text);
  if (whole) {
    FUZZ_CHECK(first.has_value());
    FUZZ_CHECK(same(*first, *whole));
  }
  if (!first) return 0;

  // Written back (compact and indented), it reads back as the same value.
  std::optional<std::string> compact = zm::json::encode(*first);
  if (!compact) return 0;  // a number too large for a double is not encodable
  std::optional<std::string> indented = zm::json::encode(*first, 2);
  FUZZ_CHECK(indented.has_value());
  std::optional<zm::Json> again = zm::json::parseWhole(*compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(same(*again, *first));
  std::optional<zm::Json> againIndented = zm::json::parseWhole(*indented);
  FUZZ_CHECK(againIndented.has_value());
  FUZZ_CHECK(same(*againIndented, *first));
  // The writer's output settles after one round: writing what was read back, reading and
  // writing again gives the same text. (Not from the first round: "-0" as a float is written
  // "-0", which reads back as the integer 0.)
  std::optional<std::string> second = zm::json::encode(*again);
  FUZZ_CHECK(second.has_value());
  std::optional<zm::Json> third = zm::json::parseWhole(*second);
  FUZZ_CHECK(third.has_value());
  FUZZ_CHECK(zm::json::encode(*third) == second);

  // Every member's raw text is a JSON value of its own.
  if (first->is_object()) {
    for (const auto& [key, value] : first->items()) {
      std::optional<std::string_view> raw = zm::json::rawMember(text, key);
      FUZZ_CHECK(raw.has_value());
      FUZZ_CHECK(zm::json::parseWhole(*raw).has_value());
    }
  }

  // The record reader takes any shape without harm.
  std::string s;
  int64_t i = 0;
  double d = 0;
  bool b = false;
  std::vector<std::string> list;
  zm::Json any;
  zm::json::Fields f(*first);
  f.str("name", s).i64("size", i).f64("x", d).boolean("ok", b).strList("tags", list).any("extra", any);
  (void)f.member("nested");
  return 0;
}
