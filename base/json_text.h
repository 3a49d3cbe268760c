// JSON text as this system writes and reads it.
//
// Writing: one writer for replies, streamed lines, files and outgoing bodies. Objects are written
// in their container order: records keep their field order, and key-value maps are built with
// keys sorted by bytes (jmap / putSorted / asAny do that). "<", ">", "&", U+2028 and
// U+2029 are escaped, each invalid UTF-8 byte is written as \ufffd, other control bytes as \u00xx
// (lower-case hex) except \n \r \t; floats take the shortest form that reads back exactly, in
// fixed notation unless |x| < 1e-6 or |x| >= 1e21 (then 1e-7 / 1e+21 style); whole floats have no
// fraction; integers are exact; a non-finite number makes the value unencodable.
//
// Reading: records match keys exactly or, failing that, without regard to case; unknown keys
// are ignored; a missing key or null leaves the zero value; a wrong JSON type (a fraction or
// exponent for a whole-number field included) makes the whole value unreadable; of a body only
// the first JSON value is read; invalid UTF-8 inside strings becomes U+FFFD.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zm {

using Json = nlohmann::ordered_json;

namespace json {

// Encodes v. indent < 0: compact; otherwise one member per line indented by `indent` spaces per
// level, ": " after keys, no final newline. nullopt when v holds a non-finite number.
std::optional<std::string> encode(const Json& v, int indent = -1);

// A key-value map: the members sorted by key bytes.
Json jmap(std::initializer_list<std::pair<std::string, Json>> members);
// Inserts or replaces obj[key] keeping the members sorted by key bytes.
void putSorted(Json& obj, const std::string& key, Json value);
// A decoded "any" value as it is written back: every object's keys sorted by bytes, at every
// depth, and every number turned into a double (12345678901234567890 -> 12345678901234567000).
Json asAny(const Json& v);

// Deepest nesting of arrays and objects that reading accepts; deeper text is unreadable. Every
// recursive walk of a decoded value (the writer, asAny, copies) is bounded by it, so whatever a
// client sends stays far from the end of a thread's stack. No document of this system comes
// near it.
inline constexpr size_t kMaxNesting = 256;

// Parses the first JSON value of `text`; whatever follows it is ignored. nullopt when no value
// can be read (empty text, nesting deeper than kMaxNesting included). Objects keep their members'
// order; a repeated key keeps its first position and takes its last value. Time grows as
// n log n in the number of members. Large texts (1 MiB and more) decode at most 16 MiB of text
// at a time across the process; a caller may wait for other decodes to end.
std::optional<Json> parseFirst(std::string_view text);
// Parses `text` as exactly one JSON value (white space around it allowed): for files.
std::optional<Json> parseWhole(std::string_view text);

// The exact source bytes of the value of member `key` of the JSON object in `objectText`
// (matching keys as records do: exact, else without regard to case; the last match wins).
// nullopt when the text is no object or has no such member.
std::optional<std::string_view> rawMember(std::string_view objectText, std::string_view key);

// Reads a record's fields out of a decoded object. Each getter leaves its output untouched
// when the key is missing or null, and marks the whole value unreadable on a wrong type.
// A value that is neither an object nor null is unreadable.
class Fields {
 public:
  explicit Fields(const Json& v);

  Fields& str(std::string_view key, std::string& out);
  Fields& i64(std::string_view key, int64_t& out);
  Fields& i32(std::string_view key, int& out);
  Fields& f64(std::string_view key, double& out);
  Fields& boolean(std::string_view key, bool& out);
  Fields& strList(std::string_view key, std::vector<std::string>& out);
  // Any JSON value, taken as it is (a null member sets null; a missing one leaves out as is).
  Fields& any(std::string_view key, Json& out);
  // The member's value, or nullptr when missing or null; for nested records.
  const Json* member(std::string_view key) const;
  // A list of records: each element is read by `read(Fields&, T&)` into a fresh zero record. A
  // missing or null list leaves `out` as it is; a list that is no array, or an element of the
  // wrong shape, makes the whole value unreadable and leaves `out` as it is.
  template <class T, class Read>
  Fields& list(std::string_view key, std::vector<T>& out, Read read) {
    const Json* v = member(key);
    if (v == nullptr) return *this;
    if (!v->is_array()) {
      invalidate();
      return *this;
    }
    std::vector<T> items;
    items.reserve(v->size());
    for (const Json& elem : *v) {
      T item;
      Fields ef(elem);
      read(ef, item);
      if (!ef.ok()) {
        invalidate();
        return *this;
      }
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return *this;
  }

  bool ok() const { return ok_; }
  // Marks the value unreadable (for checks a caller adds on nested records).
  void invalidate() { ok_ = false; }

 private:
  const Json* obj_ = nullptr;
  bool ok_ = true;
};

}  // namespace json
}  // namespace zm
