/*
 * Tests locale validation, loading idioma.json from a temporary workspace root, and the endpoint
 * through the server's routing. The load table covers a missing file, valid and invalid codes, a
 * wrong type, truncated or non-object JSON and an empty file, all but the valid codes falling back
 * to "". The write table runs in order over one file: each refused body must leave the previous
 * setting stored, and any method other than GET writes.
 */
#include "server/i18n.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/http_testing.h"
#include "server/server_testing.h"
#include "base/json_text.h"
#include "base/testing_files.h"
#include "core/workspace.h"

namespace zm {
namespace {

namespace fs = std::filesystem;

class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = tmp_.path();
    setRoot(ws_);
  }
  std::string file() const { return ws_ + "/idioma.json"; }
  void put(const std::string& data) const { testing::writeFile(file(), data); }
  std::string stored() const { return testing::readFile(file()); }
  static std::string call(const std::string& method, const std::string& body = "") {
    http::testing::Exchange ex(method, "/api/config/idioma", body);
    testing::serveServerRoute(ex);
    return ex.sink.body;
  }
  testing::TempDir tmp_;
  std::string ws_;
};

TEST(I18nLocales, ExactlyTheTenCodes) {
  for (const char* ok : {"pt-BR", "es", "en", "de", "fr", "ja", "zh-CN", "ko", "it", "hi"}) EXPECT_TRUE(isAcceptedLocale(ok)) << ok;
  // Case changes, other separators, prefixes, a trailing space and the empty string all fail,
  // because the match is exact.
  for (const char* no : {"pt-br", "PT-BR", "pt_BR", "pt", "zh", "EN", "en ", "", "zh-cn"}) EXPECT_FALSE(isAcceptedLocale(no)) << no;
}

TEST_F(I18nTest, LoadTable) {
  struct Case {
    const char* file;  // nullptr: none
    const char* want;
  } cases[] = {
      {nullptr, ""},
      {"{\n \"locale\": \"zh-CN\"\n}", "zh-CN"},
      {"{\"LOCALE\":\"es\",\"other\":1}", "es"},
      {"{\"locale\":\"pt-br\"}", ""},
      {"{\"locale\":5}", ""},
      {"{\"locale\":", ""},
      {"[\"en\"]", ""},
      {"", ""},
  };
  // The file is removed before each row, so an earlier row cannot leak into the next.
  for (const auto& c : cases) {
    fs::remove(file());
    if (c.file) put(c.file);
    EXPECT_EQ(loadI18nConfig().locale, c.want) << (c.file ? c.file : "(none)");
  }
  fs::remove(file());
  // Through the routing, a missing file still answers ok with an empty locale.
  EXPECT_EQ(call("GET"), "{\"config\":{\"locale\":\"\"},\"ok\":true}\n");
}

TEST_F(I18nTest, WriteTable) {
  const std::string bad = "{\"message\":\"locale inválido\",\"ok\":false}\n";
  struct Case {
    std::string method;
    std::string body;
    std::string reply;
    std::string file;  // the file afterwards
  } cases[] = {
      {"POST", R"({"locale":"zh-CN"})", "{\"config\":{\"locale\":\"zh-CN\"},\"ok\":true}\n", "{\n \"locale\": \"zh-CN\"\n}"},
      {"POST", R"({"locale":"zh"})", bad, "{\n \"locale\": \"zh-CN\"\n}"},
      {"POST", R"({"locale":"EN"})", bad, "{\n \"locale\": \"zh-CN\"\n}"},
      {"POST", "", bad, "{\n \"locale\": \"zh-CN\"\n}"},
      {"POST", "null", bad, "{\n \"locale\": \"zh-CN\"\n}"},
      {"POST", R"({"locale":1})", bad, "{\n \"locale\": \"zh-CN\"\n}"},
      // The value must end within 4096 bytes; what follows it does not matter.
      {"POST", "{\"locale\":\"en\"" + std::string(5000, ' ') + "}", bad, "{\n \"locale\": \"zh-CN\"\n}"},
      {"PUT", "{\"Locale\":\"pt-BR\"}" + std::string(5000, 'x'), "{\"config\":{\"locale\":\"pt-BR\"},\"ok\":true}\n",
       "{\n \"locale\": \"pt-BR\"\n}"},
      {"DELETE", R"({"locale":"hi","x":[1]})", "{\"config\":{\"locale\":\"hi\"},\"ok\":true}\n", "{\n \"locale\": \"hi\"\n}"},
  };
  // Rows depend on their order: the zh-CN written by the first row is what the refused rows must
  // leave in place.
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, c.body), c.reply) << c.method << " " << c.body.substr(0, 40);
    EXPECT_EQ(stored(), c.file) << c.body.substr(0, 40);
  }
  EXPECT_EQ(call("GET"), "{\"config\":{\"locale\":\"hi\"},\"ok\":true}\n");
}

TEST_F(I18nTest, WriteFailureAnswersTheErrorText) {
  // A non-empty folder at the file's path makes the atomic write fail.
  fs::create_directories(file() + "/x");  // a folder where the file should go
  std::string got = call("POST", R"({"locale":"en"})");
  auto v = json::parseWhole(got);
  ASSERT_TRUE(v) << got;
  EXPECT_EQ((*v)["ok"], false);
  std::string msg = (*v)["message"];
  EXPECT_FALSE(msg.empty());
  // The reply carries the write error's own text, not the validation message.
  EXPECT_NE(msg, "locale inválido");
}

}  // namespace
}  // namespace zm
