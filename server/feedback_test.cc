/*
 * Tests the feedback service's base URL taken from ZV_LICENSE_URL, the payload built from a
 * request, and the handler's local refusals. ScopedEnv sets or unsets one variable for its scope,
 * so each table row reads only its own value. The handler rows point the service at port 1 on
 * loopback, so any reply other than the two local refusals would show up as a mismatch.
 */
#include "server/feedback.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/http_testing.h"
#include "server/server_testing.h"
#include "base/testing_files.h"

namespace zm {
namespace {

using testing::ScopedEnv;

TEST(Feedback, BaseURLTable) {
  struct Case {
    const char* env;
    const char* want;
  } cases[] = {
      {nullptr, "http://127.0.0.1:8787"},
      {"", "http://127.0.0.1:8787"},
      {"  \t", "http://127.0.0.1:8787"},
      {"http://lic.example:9//", "http://lic.example:9"},
      {"  https://x/y/ \n", "https://x/y"},
  };
  for (const auto& c : cases) {
    ScopedEnv e("ZV_LICENSE_URL", c.env);
    EXPECT_EQ(feedbackBaseURL(), c.want) << (c.env ? c.env : "(unset)");
  }
}

TEST(Feedback, PayloadBytes) {
  ScopedEnv v("ZV_APP_VERSION", "1.2.3");
  ScopedEnv m("ZV_MACHINE_ID", nullptr);
  Json p = feedbackPayload({" oi <3 ", "  a@b.c\n", "\ttela"});
  EXPECT_EQ(json::encode(p).value(),
            "{\"appVer\":\"1.2.3\",\"ctx\":\"tela\",\"email\":\"a@b.c\",\"machineId\":\"\",\"message\":\"oi "
            "\\u003c3\",\"platform\":\"darwin\"}");

  // The message is cut to its first 4000 bytes after trimming.
  std::string msg = feedbackPayload({"  " + std::string(5000, 'a'), "", ""})["message"];
  EXPECT_EQ(msg, std::string(4000, 'a'));
  // A character split by the cut comes out as U+FFFD.
  std::string split = json::encode(feedbackPayload({std::string(3999, 'a') + "\xC3\xA9", "", ""})).value();
  EXPECT_NE(split.find(std::string(3999, 'a') + "\\ufffd\""), std::string::npos);
}

// The 70000-space row exceeds the 65536-byte read limit, so a body that is otherwise valid is
// refused as invalid; "{}" and "null" parse but carry no message, and a no-break space is trimmed
// like other whitespace, so those rows count as empty.
TEST(Feedback, LocalFailuresNeverReachTheService) {
  // Any attempt to contact the service would fail with "fora do ar" here.
  ScopedEnv e("ZV_LICENSE_URL", "http://127.0.0.1:1");
  const std::string invalid = "{\"message\":\"JSON inválido.\",\"ok\":false}\n";
  const std::string empty = "{\"message\":\"Feedback vazio.\",\"ok\":false}\n";
  struct Case {
    std::string body, want;
  } cases[] = {
      {"", invalid},
      {"{\"message\":", invalid},
      {"{\"message\":5}", invalid},
      {"{\"message\":\"x\",\"email\":true}", invalid},
      {"{\"message\":\"x\"" + std::string(70000, ' ') + "}", invalid},
      {"{\"message\":\"   \"}", empty},
      {"{\"message\":\"\\u00a0\\n\"}", empty},
      {"{}", empty},
      {"null", empty},
  };
  for (const auto& c : cases) {
    http::testing::Exchange ex("POST", "/api/feedback", c.body);
    testing::serveServerRoute(ex);
    EXPECT_EQ(ex.sink.body, c.want) << c.body.substr(0, 40);
  }
}

}  // namespace
}  // namespace zm
