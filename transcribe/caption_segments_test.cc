// Grouping words into caption segments: each closing rule at its boundary, skipped items, and
// the reply's JSON text.
#include "transcribe/caption_segments.h"

#include <gtest/gtest.h>

namespace zm {
namespace {

// The texts of the segments, one string per segment.
std::vector<std::string> texts(const std::vector<CaptionSegment>& segs) {
  std::vector<std::string> out;
  for (const auto& s : segs) out.push_back(s.text);
  return out;
}

// Only the segment texts are compared. In the sound-tag case, a 5 s tag and a whitespace-only item
// sit between a and b; they would trip the pause and span rules if skipped items counted.
TEST(GroupWords, ClosingRulesAtTheirBoundaries) {
  using V = std::vector<std::string>;
  std::vector<WhisperItem> thirty;
  // Each word lasts 0.15 s with 0.05 s gaps, so the 30 words reach only about 6 s of span and no
  // pause or sentence rule fires. Only the word count closes them: 24 words, then 6.
  for (int i = 0; i < 30; i++) thirty.push_back({i * 200, i * 200 + 150, " w" + std::to_string(i)});
  V twentyFour, six;
  // Words 0–23 form the first expected segment and 24–29 the second.
  for (int i = 0; i < 30; i++) (i < 24 ? twentyFour : six).push_back("w" + std::to_string(i));
  auto join = [](const V& v) {
    std::string s;
    // Adds a space only between words, matching how groupWords joins them.
    for (const auto& w : v) s += (s.empty() ? "" : " ") + w;
    return s;
  };
  struct Case {
    const char* name;
    std::vector<WhisperItem> items;
    V want;
  } cases[] = {
      {"pause of 0.5 s keeps", {{0, 500, " a"}, {1000, 1200, " b"}}, {"a b"}},
      {"pause of 0.7 s splits", {{0, 500, " a"}, {1200, 1400, " b"}}, {"a", "b"}},
      {"0.7 - 0.1 is 0.6: keeps", {{0, 100, " a"}, {700, 900, " b"}}, {"a b"}},
      {"1.6 - 1.0 is above 0.6: splits", {{0, 1000, " a"}, {1600, 1900, " b"}}, {"a", "b"}},
      {"full stop closes", {{0, 100, " Olá."}, {150, 300, " b"}}, {"Olá.", "b"}},
      {"question mark closes", {{0, 100, " a?"}, {150, 300, " b"}}, {"a?", "b"}},
      {"exclamation mark closes", {{0, 100, " a!"}, {150, 300, " b"}}, {"a!", "b"}},
      {"ellipsis closes", {{0, 100, " a…"}, {150, 300, " b"}}, {"a…", "b"}},
      {"comma does not", {{0, 100, " a,"}, {150, 300, " b"}}, {"a, b"}},
      {"span of 8 s closes", {{0, 500, " a"}, {1000, 8000, " b"}, {8100, 8200, " c"}}, {"a b", "c"}},
      {"span just under 8 s does not", {{0, 500, " a"}, {1000, 7999, " b"}, {8100, 8200, " c"}}, {"a b c"}},
      {"24 words close", thirty, {join(twentyFour), join(six)}},
      {"sound tags are left out and close nothing",
       {{0, 100, " a"}, {200, 5000, " [música]"}, {5100, 5200, " (risos)"}, {300, 400, "  "}, {500, 600, " b"}},
       {"a b"}},
      {"only skipped items", {{0, 100, " [BLANK_AUDIO]"}, {0, 100, ""}}, {}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(groupWords(c.items)), c.want);
  }
}

TEST(GroupWords, SegmentsAndTheirJsonText) {
  // The trailing newline on "mundo." is trimmed, so sentenceEnd sees the full stop and "fim"
  // starts a new segment.
  std::vector<CaptionSegment> segs = groupWords({{1000, 1320, " Olá"}, {1520, 1800, " mundo.\n"}, {1900, 2000, " fim"}});
  ASSERT_EQ(segs.size(), 2u);
  // 1000 ms divided by 1000 gives exactly 1.0, and 1800 gives 1.8, the end of the last word in the
  // segment.
  EXPECT_EQ(segs[0].start, 1.0);
  EXPECT_EQ(segs[0].end, 1.8);
  ASSERT_EQ(segs[0].words.size(), 2u);
  EXPECT_EQ(segs[0].words[1].w, "mundo.");
  // Whole seconds are encoded without a fraction, as "start":1 and "end":2 show.
  EXPECT_EQ(json::encode(segmentsJson(segs)),
            R"([{"end":1.8,"start":1,"text":"Olá mundo.","words":[{"end":1.32,"start":1,"w":"Olá"},)"
            R"({"end":1.8,"start":1.52,"w":"mundo."}]},)"
            R"({"end":2,"start":1.9,"text":"fim","words":[{"end":2,"start":1.9,"w":"fim"}]}])");
  EXPECT_EQ(json::encode(segmentsJson({})), "null");
}

}  // namespace
}  // namespace zm
