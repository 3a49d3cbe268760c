/*
 * Tests oneLine and the debug handlers against a temporary workspace root. oneLine gets a table of
 * byte strings. The self-test reply gets a table of environment and marker-file states. Playstat
 * gets a sequence of posts, and the resulting log file is compared byte for byte.
 */
#include "server/debug.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/http_testing.h"
#include "server/server_testing.h"
#include "base/testing_files.h"
#include "core/workspace.h"

namespace zm {
namespace {

namespace fs = std::filesystem;

class DebugTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary workspace as root, so marker and log files never carry over
  // between tests.
  void SetUp() override {
    ws_ = tmp_.path();
    setRoot(ws_);
  }
  // The handlers read these variables from the process environment, so they are cleared to keep
  // later tests from seeing them.
  void TearDown() override {
    unsetenv("ZV_SELFTEST");
    unsetenv("ZV_SELFTEST_PROJ");
  }
  std::string read(const std::string& name) const { return testing::readFile(ws_ + "/" + name); }
  testing::TempDir tmp_;
  std::string ws_;
};

TEST(OneLine, ControlCharactersBecomeSpaces) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\r\nb", "a  b"},
      {std::string("x\0y", 3), "x y"},
      {"t\tu\x7f", "t u "},
      {"nel\xC2\x85" "end", "nel end"},
      {"ação — ok", "ação — ok"},
      {"\xC2\xA0", "\xC2\xA0"},  // a no-break space is no control
  };
  // Multibyte letters and the dash pass through because none of their bytes is below 0x20, is DEL,
  // or is a 0xC2 lead followed by 0x80..0x9F.
  for (const auto& c : cases) EXPECT_EQ(oneLine(c.in), c.want) << c.in;
}

TEST_F(DebugTest, SelftestTable) {
  struct Case {
    const char* run;     // ZV_SELFTEST, nullptr: unset
    const char* proj;    // ZV_SELFTEST_PROJ
    const char* marker;  // .zv-selftest content, nullptr: none
    const char* want;
  } cases[] = {
      {nullptr, nullptr, nullptr, "{\"proj\":\"\",\"run\":false}\n"},
      {"", "p", nullptr, "{\"proj\":\"p\",\"run\":false}\n"},
      {"1", "p", nullptr, "{\"proj\":\"p\",\"run\":true}\n"},
      {nullptr, "p", "", "{\"proj\":\"p\",\"run\":true}\n"},
      {nullptr, "p", " \n", "{\"proj\":\"p\",\"run\":true}\n"},
      {nullptr, "p", "  demo <x>\n", "{\"proj\":\"demo \\u003cx\\u003e\",\"run\":true}\n"},
  };
  for (const auto& c : cases) {
    if (c.run) {
      setenv("ZV_SELFTEST", c.run, 1);
    } else {
      unsetenv("ZV_SELFTEST");
    }
    if (c.proj) {
      setenv("ZV_SELFTEST_PROJ", c.proj, 1);
    } else {
      unsetenv("ZV_SELFTEST_PROJ");
    }
    // The marker is removed before each case so a previous case's file cannot turn the run flag
    // on.
    fs::remove_all(ws_ + "/.zv-selftest");
    if (c.marker) std::ofstream(ws_ + "/.zv-selftest") << c.marker;
    http::testing::Exchange ex("GET", "/api/debug/selftest");
    handleDebugSelftest(ex.req, ex.res);
    EXPECT_EQ(ex.sink.body, c.want) << (c.marker ? c.marker : "(no marker)");
  }
  // A marker that cannot be read (a folder) turns nothing on.
  unsetenv("ZV_SELFTEST");
  fs::remove_all(ws_ + "/.zv-selftest");
  fs::create_directories(ws_ + "/.zv-selftest");
  http::testing::Exchange ex("GET", "/api/debug/selftest");
  handleDebugSelftest(ex.req, ex.res);
  // ZV_SELFTEST_PROJ still holds "p" from the last table case, which is why proj is "p" here.
  EXPECT_EQ(ex.sink.body, "{\"proj\":\"p\",\"run\":false}\n");
}

TEST_F(DebugTest, PlaystatAppendsOneLinePerReport) {
  std::string big = "  " + std::string(5000, 'z');
  const char* bodies[] = {"  a  ", "", "linha1\r\nlinha2", "\tsrc=x dur=3\n"};
  // The oversized body keeps 4096 bytes, two of them leading spaces that trimming drops, hence
  // 4094 'z'. The empty report still adds an empty line.
  std::string want = "a\n\nlinha1  linha2\nsrc=x dur=3\n" + std::string(4094, 'z') + "\n";
  for (const char* b : bodies) {
    http::testing::Exchange ex("POST", "/api/debug/playstat", b);
    testing::serveServerRoute(ex);
    EXPECT_EQ(ex.sink.status, 204);
    EXPECT_EQ(ex.sink.body, "");
  }
  // A GET report is taken and appended like the POSTs, so the method does not matter.
  http::testing::Exchange ex("GET", "/api/debug/playstat", big);
  testing::serveServerRoute(ex);
  EXPECT_EQ(ex.sink.status, 204);
  EXPECT_EQ(read(".playstat.log"), want);

  // A log that cannot be opened changes nothing in the reply.
  fs::remove(ws_ + "/.playstat.log");
  fs::create_directories(ws_ + "/.playstat.log");
  http::testing::Exchange ex2("POST", "/api/debug/playstat", "x");
  testing::serveServerRoute(ex2);
  EXPECT_EQ(ex2.sink.status, 204);
}

}  // namespace
}  // namespace zm
