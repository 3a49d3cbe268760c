/*
 * Checks that safeRelIn resolves each client path inside the root "/ws/root": backslashes count as
 * "/", ".." stops at the root, and every case is accepted.
 */
#include "core/workspace.h"

#include <string>

#include <gtest/gtest.h>

namespace zm {
namespace {

TEST(SafeRel, CleansAgainstTheRoot) {
  struct Case {
    const char* in;
    const char* rel;
  } cases[] = {
      {"", ""},           {"/", ""},          {".", ""},
      {"..", ""},         {"a/../b", "b"},    {"../../etc/x", "etc/x"},
      {"a\\b", "a/b"},    {"/x/", "x"},       {"a//b/./c", "a/b/c"},
      {"/etc/hosts", "etc/hosts"},            {"..\\..\\x", "x"},
      {"a/b/../../../c", "c"},                {"docs/nota.md", "docs/nota.md"},
  };
  for (const auto& c : cases) {
    WorkspacePath w = safeRelIn("/ws/root", c.in);
    EXPECT_TRUE(w.ok) << c.in;
    EXPECT_EQ(w.rel, c.rel) << c.in;
    // An empty rel maps to the bare root with no trailing slash; "../../etc/x" cleans to rel
    // "etc/x" and abs "/ws/root/etc/x".
    EXPECT_EQ(w.abs, std::string(c.rel).empty() ? "/ws/root" : "/ws/root/" + std::string(c.rel)) << c.in;
  }
}

}  // namespace
}  // namespace zm
