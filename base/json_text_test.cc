/*
 * Tests for the JSON text layer: the writer (encode, jmap, putSorted, asAny), the readers
 * parseFirst and parseWhole with their nesting limit, the Fields record reader, and rawMember.
 * Most reader tests check their result by re-encoding it through enc and comparing compact text,
 * so a change in the writer also shows up in reader tests. The Fields tests share Record and
 * readRecord. Record's non-zero defaults show whether a getter left a field untouched or wrote to
 * it.
 */
#include "base/json_text.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zm::json {
namespace {

// Wraps encode for tests that expect success. An unencodable value fails the calling test through
// EXPECT_TRUE and returns a marker string, so the comparison that follows also fails instead of
// throwing from value().
std::string enc(const Json& v, int indent = -1) {
  std::optional<std::string> s = encode(v, indent);
  EXPECT_TRUE(s.has_value());
  return s.value_or("<unencodable>");
}

// ---- Writer: numbers ------------------------------------------------------------------------

TEST(JsonEncodeTest, FloatsTakeShortestDigitsAndSwitchToExponentOutsideRange) {
  // Each double with its exact expected text. The pairs around the thresholds pin the notation
  // switch: 1e-6 stays fixed, while the next double below it becomes 9.999999999999997e-7. The
  // double just below 1e21 is still written as 21 fixed digits, and 1e21 itself turns into 1e+21.
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {5.0, "5"},
      {100.0, "100"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.000001, "0.000001"},          // 1e-6 is the last value in fixed notation
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-2.5e-10, "-2.5e-10"},
      {1e20, "100000000000000000000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {1e21, "1e+21"},
      {2.5e25, "2.5e+25"},
      {1.5e300, "1.5e+300"},
      {12345678901234567890.0, "12345678901234567000"},  // not the exact binary value
      {123456789012345678.0, "123456789012345680"},
      {9007199254740992.0, "9007199254740992"},           // 2^53
      {18446744073709551616.0, "18446744073709552000"},   // 2^64
      {123456789012.0, "123456789012"},
      {0.1, "0.1"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  // Streaming c.in into the failure message names the case that broke, because the loop runs every
  // case in one test.
  for (const Case& c : cases) {
    EXPECT_EQ(enc(Json(c.in)), c.want) << "value " << c.in;
  }
}

// Values built from int64_t or uint64_t stay integers inside Json, so 12345678901234567890 prints
// exactly. The same number stored as a double prints as 12345678901234567000 in the float table
// above.
TEST(JsonEncodeTest, IntegersAreExact) {
  EXPECT_EQ(enc(Json(int64_t{-1})), "-1");
  EXPECT_EQ(enc(Json(int64_t{1700000000})), "1700000000");
  EXPECT_EQ(enc(Json(std::numeric_limits<int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(enc(Json(uint64_t{12345678901234567890u})), "12345678901234567890");
}

TEST(JsonEncodeTest, NonFiniteNumberMakesTheWholeValueUnencodable) {
  double inf = std::numeric_limits<double>::infinity();
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(encode(Json(nan)).has_value());
  EXPECT_FALSE(encode(Json(inf)).has_value());
  EXPECT_FALSE(encode(Json(-inf)).has_value());
  // The NaN sits inside an object inside an array inside an object. The whole value must still be
  // rejected, on both the compact path and the indented path.
  Json nested = Json::object();
  nested["ok"] = true;
  nested["list"] = Json::array({1, Json::object({{"x", nan}})});
  EXPECT_FALSE(encode(nested).has_value());
  EXPECT_FALSE(encode(nested, 2).has_value());
}

// ---- Writer: strings ------------------------------------------------------------------------

TEST(JsonEncodeTest, StringEscapes) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
      {"\b\f", R"("\u0008\u000c")"},
      {"<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"/ \x7F", "\"/ \x7F\""},                               // slash and DEL stay raw
      {"é ã — 😀", "\"é ã — 😀\""},                           // valid non-ASCII stays raw
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                   // a real U+FFFD is valid text
      {"a\xFF" "b", R"("a\ufffdb")"},                         // byte never valid in UTF-8
      {"a\xC3", R"("a\ufffd")"},                              // lead byte at the end
      {"\xC3(", R"("\ufffd(")"},                              // lead byte without continuation
      {"\x80", R"("\ufffd")"},                                // stray continuation byte
      {"\xE2\x82" "x", R"("\ufffd\ufffdx")"},                 // truncated 3-byte sequence
      {"\xC0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},            // overlong '/'
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate U+D800
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\"\xF4\x8F\xBF\xBF\""},           // U+10FFFF itself is valid
  };
  // PrintToString shows non-printable input bytes readably in the failure message.
  for (const Case& c : cases) {
    EXPECT_EQ(enc(Json(c.in)), c.want) << "input " << testing::PrintToString(c.in);
  }
}

TEST(JsonEncodeTest, ObjectKeysAreEscapedLikeValues) {
  Json v = Json::object();
  v["<k>\xFF"] = "&";
  EXPECT_EQ(enc(v), R"({"\u003ck\u003e\ufffd":"\u0026"})");
}

// ---- Writer: key order and layout -------------------------------------------------------------

TEST(JsonEncodeTest, RecordsKeepTheirOrderMapsSortByBytes) {
  // Built with operator[] on the ordered Json type, so the output keeps insertion order rather
  // than sorting.
  Json record = Json::object();
  record["name"] = "a";
  record["path"] = "p";
  record["dir"] = false;
  EXPECT_EQ(enc(record), R"({"name":"a","path":"p","dir":false})");

  Json map = jmap({{"ok", false}, {"message", "corpo inválido"}});
  EXPECT_EQ(enc(map), R"({"message":"corpo inválido","ok":false})");

  // Byte order puts upper-case ASCII before lower case, so "B" and "Zeta" come before "a".
  // "camOffset" precedes "camera" because 'O' < 'e'. "é" comes last because its UTF-8 lead byte is
  // above every ASCII byte.
  Json bytes = jmap({{"camera", 1}, {"b", 2}, {"B", 3}, {"a", 4}, {"é", 5}, {"camOffset", 6},
                     {"Zeta", 7}});
  EXPECT_EQ(enc(bytes), R"({"B":3,"Zeta":7,"a":4,"b":2,"camOffset":6,"camera":1,"é":5})");
}

TEST(JsonEncodeTest, PutSortedInsertsInOrderAndReplacesInPlace) {
  Json m = jmap({{"b", 1}, {"d", 2}});
  putSorted(m, "c", 3);
  putSorted(m, "a", 4);
  putSorted(m, "e", 5);
  // "C" is inserted before "a", since upper-case letters sort first by bytes.
  putSorted(m, "C", 6);
  // Replacing an existing key keeps its slot instead of appending it at the end.
  putSorted(m, "b", "replaced");
  EXPECT_EQ(enc(m), R"({"C":6,"a":4,"b":"replaced","c":3,"d":2,"e":5})");

  // A default-constructed Json is null; putSorted turns it into an object before inserting.
  Json fresh;  // null becomes an object
  putSorted(fresh, "x", 1);
  EXPECT_EQ(enc(fresh), R"({"x":1})");
}

TEST(JsonEncodeTest, AsAnySortsEveryObjectAndTurnsIntegersIntoDoubles) {
  std::optional<Json> parsed = parseFirst(
      R"({"z":{"b":1,"a":[{"y":2,"x":12345678901234567890}]},"big":123456789012345678,)"
      R"("A":-7,"f":1.5,"s":"t","n":null})");
  ASSERT_TRUE(parsed);
  Json any = asAny(*parsed);
  EXPECT_EQ(enc(any),
            R"({"A":-7,"big":123456789012345680,"f":1.5,"n":null,"s":"t",)"
            R"("z":{"a":[{"x":12345678901234567000,"y":2}],"b":1}})");
  // -7 was read as an integer but is a float after asAny. It still prints as "-7" because whole
  // floats are written without a fraction.
  EXPECT_TRUE(any["A"].is_number_float());
  // The source value is left as it was.
  EXPECT_EQ(parsed->begin().key(), "z");
}

TEST(JsonEncodeTest, IndentedLayout) {
  Json rec = Json::object();
  rec["createdAt"] = "2024-05-01T12:34:56Z";
  rec["file"] = "out/v.mp4";
  rec["seconds"] = 12;
  Json index = Json::object();
  index["recordings"] = Json::array({rec});

  // Besides nested layout, these cases cover the following: empty objects and arrays stay on one
  // line as "{}" and "[]", a top-level scalar is unaffected by indent, and indent -1 gives compact
  // output.
  struct Case {
    Json in;
    int indent;
    const char* want;
  } cases[] = {
      {index, 2,
       "{\n  \"recordings\": [\n    {\n      \"createdAt\": \"2024-05-01T12:34:56Z\",\n"
       "      \"file\": \"out/v.mp4\",\n      \"seconds\": 12\n    }\n  ]\n}"},
      {Json::object({{"locale", "zh-CN"}}), 1, "{\n \"locale\": \"zh-CN\"\n}"},
      {Json::object({{"recordings", Json::array()}}), 2, "{\n  \"recordings\": []\n}"},
      {Json::object({{"recordings", nullptr}}), 2, "{\n  \"recordings\": null\n}"},
      {Json::object({{"a", Json::object()}, {"b", Json::array({1, 2})}}), 1,
       "{\n \"a\": {},\n \"b\": [\n  1,\n  2\n ]\n}"},
      {Json::object(), 2, "{}"},
      {Json::array(), 2, "[]"},
      {Json("x<"), 2, "\"x\\u003c\""},
      {Json::object({{"a", Json::array({1, Json::object()})}, {"b", "c"}}), -1,
       R"({"a":[1,{}],"b":"c"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enc(c.in, c.indent), c.want);
  }
}

// ---- Reader: parseFirst / parseWhole ---------------------------------------------------------

TEST(JsonParseTest, FirstValueOnly) {
  struct Case {
    std::string in;
    // Expected output goes through enc, so this also checks that what was read can be written
    // back.
    const char* want;  // re-encoded, or nullptr for unreadable
  } cases[] = {
      {R"({"id":"x"}garbage)", R"({"id":"x"})"},
      {R"({"a":1} {"b":2})", R"({"a":1})"},
      {"  \n[1,2]\n", "[1,2]"},
      {"123abc", "123"},
      {"null", "null"},
      {R"("s"x)", R"("s")"},
      {"", nullptr},
      {" \t\r\n", nullptr},
      {R"({"a":1)", nullptr},        // cut short, as by a size cap
      {R"({"a":"x)", nullptr},
      {R"({"a" 1})", nullptr},
      {"[1,]", nullptr},
      {"{'a':1}", nullptr},
      {"tru", nullptr},
      {"1e400", nullptr},           // does not fit a double
      {"\"a\x01\"", nullptr},       // raw control byte inside a string
      {R"("\x")", nullptr},
  };
  // A nullptr expectation means parseFirst must return nullopt; otherwise the value must exist and
  // re-encode to want.
  for (const Case& c : cases) {
    std::optional<Json> v = parseFirst(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(v.has_value()) << "input " << c.in;
    } else {
      ASSERT_TRUE(v.has_value()) << "input " << c.in;
      EXPECT_EQ(enc(*v), c.want) << "input " << c.in;
    }
  }
}

// parseWhole rejects trailing text that parseFirst would ignore, such as a second object or "x".
// Empty or blank text is unreadable for both.
TEST(JsonParseTest, WholeNeedsExactlyOneValue) {
  EXPECT_TRUE(parseWhole(" {\"a\": [1, 2]}\n "));
  EXPECT_TRUE(parseWhole("0"));
  EXPECT_FALSE(parseWhole("{} {}"));
  EXPECT_FALSE(parseWhole("{}x"));
  EXPECT_FALSE(parseWhole(""));
  EXPECT_FALSE(parseWhole("  "));
}

TEST(JsonParseTest, KeepsMemberOrderAndNumberKinds) {
  // "u" is 2^64-1 and re-encodes exactly. It is therefore kept as an integer, not a double, which
  // would print as 18446744073709552000. "1.0" and "1e3" are read as floats but print as "1" and
  // "1000".
  std::optional<Json> v = parseFirst(R"({"z":1,"a":1.0,"m":1e3,"u":18446744073709551615})");
  ASSERT_TRUE(v);
  EXPECT_EQ(enc(*v), R"({"z":1,"a":1,"m":1000,"u":18446744073709551615})");
  EXPECT_TRUE((*v)["z"].is_number_integer());
  EXPECT_TRUE((*v)["a"].is_number_float());
  EXPECT_TRUE((*v)["m"].is_number_float());
}

TEST(JsonParseTest, InvalidUtf8AndLoneSurrogatesReadAsReplacementCharacter) {
  struct Case {
    std::string in;
    std::string want;  // decoded value of "s"
  } cases[] = {
      {"{\"s\":\"a\xFF" "b\"}", "a\xEF\xBF\xBD" "b"},
      {"{\"s\":\"a\xC3\"}", "a\xEF\xBF\xBD"},
      {"{\"s\":\"\xED\xA0\x80\"}", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"({"s":"x\ud800y"})", "x\xEF\xBF\xBDy"},
      {R"({"s":"\udc00"})", "\xEF\xBF\xBD"},
      {R"({"s":"\ud800\u0041"})", "\xEF\xBF\xBD" "A"},
      {R"({"s":"\ud800\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"({"s":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},  // a proper pair is kept
      {R"({"s":"\\ud800"})", "\\ud800"},                // an escaped backslash, not an escape
      {"{\"s\":\"é\"}", "é"},
  };
  for (const Case& c : cases) {
    std::optional<Json> v = parseFirst(c.in);
    ASSERT_TRUE(v.has_value()) << "input " << testing::PrintToString(c.in);
    EXPECT_EQ((*v)["s"].get<std::string>(), c.want) << "input " << testing::PrintToString(c.in);
  }
  // A sanitised key is still usable.
  std::optional<Json> key = parseFirst("{\"k\xFF\":1}");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->begin().key(), "k\xEF\xBF\xBD");
}

TEST(JsonParseTest, NestingDeeperThanTheLimitIsUnreadable) {
  // Builds `depth` nested openings around the scalar 1. Each array or object level counts once
  // against kMaxNesting.
  auto nested = [](size_t depth, std::string_view open, std::string_view close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Each "[{\"a\":" pair adds two levels. For example, 128 pairs make 256 levels and are readable,
  // while 129 pairs make 258 and are not. The 200000-bracket case must be rejected without
  // exhausting the stack. The 2000 unclosed brackets are both too deep and unterminated.
  struct Case {
    std::string in;
    bool readable;
  } cases[] = {
      {nested(kMaxNesting, "[", "]"), true},
      {nested(kMaxNesting + 1, "[", "]"), false},
      {nested(kMaxNesting, "{\"a\":", "}"), true},
      {nested(kMaxNesting + 1, "{\"a\":", "}"), false},
      {nested(kMaxNesting / 2, "[{\"a\":", "}]"), true},
      {nested(kMaxNesting / 2 + 1, "[{\"a\":", "}]"), false},
      {std::string(200000, '[') + std::string(200000, ']'), false},
      {std::string(2000, '['), false},  // never closed
  };
  for (const Case& c : cases) {
    // Only the first 40 characters and the size go into the message, because these inputs can be
    // 400000 bytes long.
    EXPECT_EQ(parseFirst(c.in).has_value(), c.readable) << c.in.substr(0, 40) << "... " << c.in.size();
    EXPECT_EQ(parseWhole(c.in).has_value(), c.readable) << c.in.substr(0, 40) << "... " << c.in.size();
  }
  // The deepest readable value survives the recursive writer and asAny.
  std::optional<Json> v = parseFirst(cases[2].in);
  ASSERT_TRUE(v);
  EXPECT_EQ(enc(asAny(*v)), cases[2].in);
  // A member holding too deep a value makes the object unreadable as a whole.
  EXPECT_FALSE(rawMember("{\"x\":" + cases[1].in + "}", "x"));
  EXPECT_TRUE(rawMember("{\"x\":" + cases[0].in + "}", "x"));
}

TEST(JsonParseTest, RepeatedKeysKeepFirstPlaceAndLastValue) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"b":1,"a":2,"b":3,"a":4,"b":5})", R"({"b":5,"a":4})"},
      {R"({"x":{"k":1,"k":[{"k":1,"j":0,"k":2}]}})", R"({"x":{"k":[{"k":2,"j":0}]}})"},
      {R"({"A":1,"a":2})", R"({"A":1,"a":2})"},  // case differs: two keys
  };
  for (const Case& c : cases) {
    std::optional<Json> v = parseFirst(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(enc(*v), c.want) << c.in;
  }
  // A large object: every key once, in arrival order, with repeats folded the same way.
  std::string big = "{";
  const int n = 100000;
  for (int i = 0; i < n; ++i) big += "\"k" + std::to_string((i * 7919) % n) + "\":" + std::to_string(i) + ",";
  big += "\"k0\":-1}";
  std::optional<Json> v = parseFirst(big);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), static_cast<size_t>(n));
  auto it = v->begin();
  EXPECT_EQ(it.key(), "k0");
  EXPECT_EQ(it.value(), -1);
  ++it;
  EXPECT_EQ(it.key(), "k7919");
  EXPECT_EQ(it.value(), 1);
}

// ---- Reader: Fields ---------------------------------------------------------------------------

struct Record {
  // The defaults -5 and {"keep"} differ from zero values, so the tests can tell a field left
  // untouched from one that was written.
  std::string path;
  std::string content;
  int64_t size = -5;
  int pct = -5;
  double ratio = -5;
  bool flag = false;
  std::vector<std::string> tags{"keep"};
};

// Reads `body` into a Record; nullopt when unreadable.
std::optional<Record> readRecord(std::string_view body) {
  std::optional<Json> v = parseFirst(body);
  if (!v) return std::nullopt;
  Record r;
  Fields f(*v);
  // Every getter runs even after an earlier one failed. Only the final ok() decides whether the
  // record is returned.
  f.str("path", r.path)
      .str("content", r.content)
      .i64("size", r.size)
      .i32("pct", r.pct)
      .f64("ratio", r.ratio)
      .boolean("flag", r.flag)
      .strList("tags", r.tags);
  if (!f.ok()) return std::nullopt;
  return r;
}

TEST(JsonFieldsTest, KeysMatchExactlyElseIgnoringCase) {
  std::optional<Record> r = readRecord(R"({"PATH":"a","Content":"x","Unknown":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "a");
  EXPECT_EQ(r->content, "x");

  // Exact wins over a fold match wherever it stands; among fold matches the last one wins.
  r = readRecord(R"({"path":"exact","PATH":"fold","Path":"fold2"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "exact");
  r = readRecord(R"({"PATH":"first","Path":"last"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "last");
  // Duplicate exact keys: the last one.
  r = readRecord(R"({"path":"first","path":"last"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "last");
  // Folding is ASCII only.
  r = readRecord(R"({"pätH":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, "");
}

TEST(JsonFieldsTest, MissingOrNullLeavesZeroValuesAndNullBodyIsEmptyRecord) {
  // A null body reads as an empty record. Members set to null keep the defaults, including the
  // {"keep"} list.
  for (const char* body : {"{}", "null", R"({"path":null,"size":null,"flag":null,"tags":null})"}) {
    std::optional<Record> r = readRecord(body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->path, "") << body;
    EXPECT_EQ(r->size, -5) << body;
    EXPECT_EQ(r->pct, -5) << body;
    EXPECT_EQ(r->ratio, -5) << body;
    EXPECT_EQ(r->tags, std::vector<std::string>{"keep"}) << body;
  }
}

TEST(JsonFieldsTest, ValuesOfTheRightType) {
  // The extreme int64 and int values are accepted. An integer 2 is accepted for a double field. A
  // null element inside a string list becomes an empty string.
  std::optional<Record> r = readRecord(
      R"({"size":-9223372036854775808,"pct":-2147483648,"ratio":2,"flag":true,)"
      R"("tags":["a",null,"c"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(r->pct, std::numeric_limits<int>::min());
  EXPECT_EQ(r->ratio, 2.0);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"a", "", "c"}));

  r = readRecord(R"({"size":9223372036854775807,"pct":2147483647,"ratio":0.5,"tags":[]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(r->pct, std::numeric_limits<int>::max());
  EXPECT_EQ(r->ratio, 0.5);
  EXPECT_TRUE(r->tags.empty());
}

TEST(JsonFieldsTest, WrongTypeMakesTheWholeValueUnreadable) {
  // Whole-number fields reject 1.0 and 1e3 because the parser keeps them as floats. Values one
  // past the int64 or int range are rejected. Any top-level value other than an object or null is
  // unreadable.
  const char* bodies[] = {
      R"({"path":1})",
      R"({"path":true})",
      R"({"path":{}})",
      R"({"path":["a"]})",
      R"({"flag":"yes"})",
      R"({"flag":1})",
      R"({"size":1.0})",
      R"({"size":1e3})",
      R"({"size":1.5})",
      R"({"size":"1"})",
      R"({"size":9223372036854775808})",
      R"({"size":-9223372036854775809})",
      R"({"pct":2147483648})",
      R"({"pct":-2147483649})",
      R"({"pct":1.0})",
      R"({"ratio":"1"})",
      R"({"tags":"a"})",
      R"({"tags":["a",1]})",
      R"({"tags":[["a"]]})",
      R"({"SIZE":1.5})",  // the fold match is checked too
      "[]",
      R"("text")",
      "3",
      "true",
  };
  for (const char* body : bodies) {
    EXPECT_FALSE(readRecord(body).has_value()) << body;
  }
  // A later good field does not make it readable again.
  Json v = *parseFirst(R"({"path":1,"content":"x"})");
  Fields f(v);
  std::string path, content;
  f.str("path", path).str("content", content);
  EXPECT_FALSE(f.ok());
}

TEST(JsonFieldsTest, MemberAnyAndInvalidate) {
  Json v = *parseFirst(R"({"Nested":{"a":1},"nul":null,"list":[1,"x"]})");
  Fields f(v);
  // member folds case like the getters, so "nested" finds "Nested". A null member returns nullptr
  // just like a missing one.
  const Json* nested = f.member("nested");
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(enc(*nested), R"({"a":1})");
  EXPECT_EQ(f.member("nul"), nullptr);
  EXPECT_EQ(f.member("missing"), nullptr);

  // any copies the value. A null member overwrites "before" with null, while a missing member
  // leaves "untouched" as it is.
  Json list, nul = "before", missing = "untouched";
  f.any("LIST", list).any("nul", nul).any("missing", missing);
  EXPECT_EQ(enc(list), R"([1,"x"])");
  EXPECT_TRUE(nul.is_null());
  EXPECT_EQ(missing, "untouched");
  EXPECT_TRUE(f.ok());
  f.invalidate();
  EXPECT_FALSE(f.ok());

  // Fields over a null value has no members and stays readable.
  Json nullBody;
  Fields empty(nullBody);
  EXPECT_EQ(empty.member("a"), nullptr);
  EXPECT_TRUE(empty.ok());
}

// ---- Reader: rawMember ------------------------------------------------------------------------

TEST(JsonRawMemberTest, ReturnsTheExactSourceBytes) {
  struct Case {
    std::string text;
    std::string key;
    const char* want;  // nullptr: no member
  } cases[] = {
      {R"({"rec":"a","projeto":{"b" : [1, {"c":"}"}] ,"d":null}})", "projeto",
       R"({"b" : [1, {"c":"}"}] ,"d":null})"},
      {R"({"projeto":"say \"hi\" {[","x":1})", "projeto", R"("say \"hi\" {[")"},
      {R"({"projeto":"a\\","x":1})", "projeto", R"("a\\")"},
      {R"( { "projeto" :   null   } )", "projeto", "null"},
      {R"({"projeto":-1.5e+3})", "projeto", "-1.5e+3"},
      {R"({"projeto":[ ]})", "projeto", "[ ]"},
      {"{\"projeto\":{\n  \"a\": 1\n}\n}", "projeto", "{\n  \"a\": 1\n}"},
      {R"({"Projeto":1})", "projeto", "1"},
      {R"({"PROJETO":1,"projeto":2,"Projeto":3})", "projeto", "2"},
      {R"({"PROJETO":1,"Projeto":3})", "projeto", "3"},
      {R"({"projeto":1,"projeto":2})", "projeto", "2"},
      {R"({"proj\u0065to":7})", "projeto", "7"},  // keys compare after decoding
      {R"({"a":{"projeto":1}})", "projeto", nullptr},  // only top-level members
      {R"({"rec":"x"})", "projeto", nullptr},
      {"{}", "projeto", nullptr},
      {R"(["projeto",1])", "projeto", nullptr},
      {R"("projeto")", "projeto", nullptr},
      {"", "projeto", nullptr},
      {R"({"projeto":1)", "projeto", nullptr},
      {R"({"projeto":[1,2})", "projeto", nullptr},
      {R"({"projeto" 1})", "projeto", nullptr},
      {R"({"projeto":1,"x":})", "projeto", nullptr},
      {R"({"projeto":{"a":1}}trailing)", "projeto", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> got = rawMember(c.text, c.key);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
      // A view into the caller's text, not a copy.
      EXPECT_GE(got->data(), c.text.data());
      EXPECT_LE(got->data() + got->size(), c.text.data() + c.text.size());
    }
  }
}

}  // namespace
}  // namespace zm::json
