/*
 * Checks cleanSlashPath against a table of inputs and outputs, and checks that readWholeFile reads
 * a file that always exists and reports the OS error text for a missing one.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

namespace zm {
namespace {

TEST(CleanSlashPath, Samples) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"a/b", "a/b"},       {"a//b", "a/b"},
      {"a/./b/", "a/b"},  {"/../x", "/x"},      {"../x", "../x"},     {"a/../../b", "../b"},
      {"/a/b/../..", "/"}, {"a/..", "."},        {"//a//b//", "/a/b"}, {"/a/./../b/c/.", "/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanSlashPath(c.in), c.out) << c.in;
}

TEST(ReadWholeFile, ReadsOrFails) {
  EXPECT_TRUE(readWholeFile("/proc/self/cmdline").has_value());
  Result<std::string> missing = readWholeFile("/nonexistent/zm");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace zm
