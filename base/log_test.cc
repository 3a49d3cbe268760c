/*
 * Checks cleanLogText case by case: trailing breaks vanish, inner breaks and control bytes become
 * spaces, ordinary spaces stay, and a newline before a forged timestamp keeps it inside one line.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace zm {
namespace {

TEST(CleanLogText, OneLineWithoutATrailingBreak) {
  struct {
    std::string in, out;
  } cases[] = {
      {"shrink-broke\n", "shrink-broke"},
      {"first\nsecond\n", "first second"},
      {"dos line\r\n\r\n", "dos line"},
      {"inner\r\nbreaks\tand\x7f" "controls", "inner  breaks and controls"},
      {"  spaces stay  ", "  spaces stay  "},
      {"\n\n", ""},
      {"", ""},
      {"forged\n2026/01/01 00:00:00 line", "forged 2026/01/01 00:00:00 line"},
  };
  // The input is streamed with a failure so that the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(cleanLogText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zm
