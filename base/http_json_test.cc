#include "base/http_json.h"

#include <gtest/gtest.h>

#include "base/http_testing.h"

namespace zm {
namespace {

// The failure reply's bytes: extra members fall into key order around "message" and "ok",
// which no extra member can override.
TEST(WriteFailure, ExtraMembersInKeyOrder) {
  struct Case {
    const char* name;
    ReplyMembers extra;
    std::string body;
  } cases[] = {
      {"plain", {}, "{\"message\":\"sem \\\"nome\\\"\",\"ok\":false}\n"},
      {"after", {{"ready", false}}, "{\"message\":\"sem \\\"nome\\\"\",\"ok\":false,\"ready\":false}\n"},
      {"before and between", {{"code", 7}, {"next", "b"}},
       "{\"code\":7,\"message\":\"sem \\\"nome\\\"\",\"next\":\"b\",\"ok\":false}\n"},
      {"no override", {{"ok", true}, {"message", "outra"}}, "{\"message\":\"sem \\\"nome\\\"\",\"ok\":false}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::testing::Exchange ex("POST", "/api/x");
    writeFailure(ex.res, "sem \"nome\"", c.extra);
    EXPECT_EQ(ex.sink.status, 200);
    EXPECT_EQ(ex.sink.headers.get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(ex.sink.body, c.body);
  }
}

}  // namespace
}  // namespace zm
