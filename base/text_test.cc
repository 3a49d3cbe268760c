#include "base/text.h"

#include <gtest/gtest.h>

namespace zm {
namespace {

TEST(TrimSpace, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0" "nbsp\xC2\x85", "nbsp"},                       // no-break space, NEL
      {"\xE3\x80\x80" "ideo\xE2\x80\xA8\xE2\x80\x83", "ideo"},   // ideographic, line sep, em space
      {"\xC3\xA9", "\xC3\xA9"},                                  // é is no space
      {"a\xE2\x80\x8B", "a\xE2\x80\x8B"},                        // zero width space is not White_Space
      {"\xFF a \xFE", "\xFF a \xFE"},                            // invalid bytes stop the trim
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}





TEST(Tail, CutsBytes) {
  EXPECT_EQ(tail("0123456789", 200), "0123456789");
  std::string big(1000, 'x');
  big[600] = 'y';
  EXPECT_EQ(tail(big, 400).size(), 400u);
  EXPECT_EQ(tail(big, 400)[0], 'y');
  EXPECT_EQ(tail("ação", 2), "\xa3o");  // may cut inside a character
}

}  // namespace
}  // namespace zm
