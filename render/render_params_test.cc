/*
 * Tests parseRenderParams field by field and against valid and invalid texts, along with clipList,
 * clipDuration and fixed3. The fixed3 cases compare against snprintf's "%.3f" output, which in the
 * test process runs in the C locale.
 */
#include "render/render_params.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace zm {
namespace {

TEST(ParseRenderParams, ReadsEveryFieldWithCaseInsensitiveKeys) {
  // The keys mix the exact case with other cases ("TRACKSINPLACE", "canvash", "Start", "END").
  // Extra keys such as "words" and "unknown" must be ignored.
  auto p = parseRenderParams(R"({
    "composited": false, "TRACKSINPLACE": true, "format": "gif", "gifFps": 12, "gifWidth": 641,
    "quality": "web", "canvasW": 1920, "canvash": 1080, "screenX": -4, "screenY": 6,
    "screenW": 1600, "screenH": 900, "hasCamera": true, "camX": 1, "camY": 2, "camW": 320,
    "camH": 240, "camMirror": true, "frameMargin": 8,
    "clips": [{"start": 0, "end": 5.5}, {"Start": 8, "END": 12}],
    "trimStart": 1.5, "trimEnd": 2, "screenHasAudio": true, "cameraHasAudio": true,
    "audioVolume": 1.25,
    "captions": [{"start": 1, "end": 2, "text": "oi", "words": [{"w": "oi"}]}],
    "shrink": true, "shrinkCrf": 30, "unknown": {"x": [1, 2]}
  })");
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->composited);
  EXPECT_TRUE(p->tracksInPlace);
  EXPECT_EQ(p->format, "gif");
  EXPECT_EQ(p->gifFps, 12);
  EXPECT_EQ(p->gifWidth, 641);
  EXPECT_EQ(p->quality, "web");
  EXPECT_EQ(p->canvasW, 1920);
  EXPECT_EQ(p->canvasH, 1080);
  EXPECT_EQ(p->screenX, -4);
  EXPECT_EQ(p->screenY, 6);
  EXPECT_EQ(p->screenW, 1600);
  EXPECT_EQ(p->screenH, 900);
  EXPECT_TRUE(p->hasCamera);
  EXPECT_EQ(p->camX, 1);
  EXPECT_EQ(p->camY, 2);
  EXPECT_EQ(p->camW, 320);
  EXPECT_EQ(p->camH, 240);
  EXPECT_TRUE(p->camMirror);
  EXPECT_EQ(p->frameMargin, 8);
  ASSERT_EQ(p->clips.size(), 2u);
  EXPECT_EQ(p->clips[0].end, 5.5);
  EXPECT_EQ(p->clips[1].start, 8);
  EXPECT_EQ(p->clips[1].end, 12);
  EXPECT_EQ(p->trimStart, 1.5);
  EXPECT_EQ(p->trimEnd, 2);
  EXPECT_TRUE(p->screenHasAudio);
  EXPECT_TRUE(p->cameraHasAudio);
  EXPECT_EQ(p->audioVolume, 1.25);
  ASSERT_EQ(p->captions.size(), 1u);
  EXPECT_EQ(p->captions[0].text, "oi");
  EXPECT_EQ(p->captions[0].end, 2);
  EXPECT_TRUE(p->shrink);
  EXPECT_EQ(p->shrinkCrf, 30);
}

TEST(ParseRenderParams, ValidAndInvalidTexts) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"null", true},
      {"{}", true},
      {R"({"canvasW": null, "clips": null, "captions": [null]})", true},
      {R"(  {"canvasW": 2}  )", true},
      {R"({"audioVolume": 2})", true},  // a whole number for a float field
      {"", false},
      {"[]", false},
      {"{", false},
      {R"({"canvasW": 2} x)", false},
      {R"({"canvasW": 1.5})", false},
      {R"({"canvasW": 1e3})", false},
      {R"({"canvasW": 1.0})", false},
      {R"({"canvasW": "2"})", false},
      {R"({"composited": "true"})", false},
      {R"({"composited": 1})", false},
      {R"({"clips": {"start": 1}})", false},
      {R"({"clips": [1]})", false},
      {R"({"clips": [{"start": "1"}]})", false},
      {R"({"captions": [{"text": 5}]})", false},
      {R"({"format": 1})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRenderParams(c.text).has_value(), c.valid) << c.text;
}

TEST(ParseRenderParams, NullLeavesZeroValues) {
  // A null caption becomes a zero caption and keeps its place in the list.
  auto p = parseRenderParams(R"({"canvasW": null, "captions": [null, {"text": "a"}]})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->canvasW, 0);
  ASSERT_EQ(p->captions.size(), 2u);
  EXPECT_EQ(p->captions[0].text, "");
  EXPECT_EQ(p->captions[1].text, "a");
}

TEST(ClipList, KeepsValidClipsSortedOrTheTrimRange) {
  struct Case {
    const char* name;
    std::vector<VideoClip> clips;
    double trimStart, trimEnd;
    std::vector<VideoClip> want;
  };
  // The cases cover the trim fallback, dropping invalid clips, stable order and the absence of
  // merging and clamping.
  const Case cases[] = {
      {"nothing", {}, 0, 0, {}},
      {"trim range", {}, 2, 12.5, {{2, 12.5}}},
      {"equal trim bounds", {}, 3, 3, {}},
      {"invalid clips, trim range", {{5, 5}, {7, 1}}, 2, 4, {{2, 4}}},
      {"valid clips ignore the trim range", {{1, 2}, {4, 4}}, 0, 10, {{1, 2}}},
      {"stable sort by start", {{8, 12}, {0, 5}, {0, 1}}, 0, 0, {{0, 5}, {0, 1}, {8, 12}}},
      {"no merge, no clamp", {{-2, 3}, {1, 99}}, 0, 0, {{-2, 3}, {1, 99}}},
  };
  for (const Case& c : cases) {
    VideoRenderParams p;
    p.clips = c.clips;
    p.trimStart = c.trimStart;
    p.trimEnd = c.trimEnd;
    std::vector<VideoClip> got = p.clipList();
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.want[i].start) << c.name << " #" << i;
      EXPECT_EQ(got[i].end, c.want[i].end) << c.name << " #" << i;
    }
  }
}

TEST(ClipDuration, SumsTheKeptLengths) {
  EXPECT_EQ(clipDuration({}), 0);
  // The two clips are 5 and 4 seconds long, 9 in total.
  EXPECT_DOUBLE_EQ(clipDuration({{0, 5}, {8, 12}}), 9);
}

TEST(Fixed3, WritesWhatPrintfWritesInTheCLocale) {
  const std::pair<double, const char*> cases[] = {
      {0, "0.000"},          {-0.0, "-0.000"},       {1.23456, "1.235"},    {2.0004999, "2.000"},
      {0.0625, "0.062"},     {0.1875, "0.188"},      {-10.5, "-10.500"},    {4, "4.000"},
      {1e9, "1000000000.000"}, {123456.0005, "123456.000"}, {5e-4, "0.001"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(fixed3(v), want) << want;
  // Written out in full, like printf, even for the largest numbers.
  for (double v : {1e300, -1.7976931348623157e308, 9007199254740993.0, 1e-300}) {
    char buf[400];
    snprintf(buf, sizeof buf, "%.3f", v);
    EXPECT_EQ(fixed3(v), buf);
  }
}

}  // namespace
}  // namespace zm
