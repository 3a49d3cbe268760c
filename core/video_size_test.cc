/*
 * Checks that even() raises any value below 2, negatives included, to 2 and rounds the rest down
 * to even, for example 1919 to 1918.
 */
#include "core/video_size.h"

#include <utility>

#include <gtest/gtest.h>

namespace zm {
namespace {

TEST(Even, RoundsDownWithAFloorOfTwo) {
  const std::pair<int64_t, int64_t> cases[] = {{-5, 2}, {0, 2},       {1, 2},      {2, 2},
                                               {3, 2},  {1919, 1918}, {1080, 1080}};
  for (auto [in, want] : cases) EXPECT_EQ(even(in), want) << in;
}

}  // namespace
}  // namespace zm
