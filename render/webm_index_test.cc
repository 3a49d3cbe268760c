/*
 * Checks readWebmIndex on small synthetic segments assembled with el and served from memory by
 * indexOf, covering remuxed and live layouts, seek-head lookups, bad durations and broken or
 * truncated structures. A second test runs webmIndexOfFile on a recorded browser take, on an
 * ffmpeg stream copy of it, and on that copy cut in half.
 */
#include "render/webm_index.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/testing_files.h"
#include "base/testing_media.h"

namespace zm {
namespace {

using testing::TempDir;

// An EBML element: its ID bytes, a size (one byte when it fits, else eight; "unknown" writes the
// one-byte all-ones size of a live recorder's segment and clusters) and its content.
std::string el(std::string_view id, std::string_view content, bool unknown = false) {
  std::string out(id);
  if (unknown) {
    out += '\xFF';
  } else if (content.size() < 127) {
    // One-byte sizes stop at 126, because 127 would encode as 0xFF, the all-ones pattern that
    // means unknown size. For example, "webm" is written with 0x84.
    out += static_cast<char>(0x80 | content.size());
  } else {
    // The 0x01 byte marks an eight-byte size, and the next seven bytes carry the length
    // big-endian.
    out += '\x01';
    for (int shift = 48; shift >= 0; shift -= 8) out += static_cast<char>(content.size() >> shift & 0xFF);
  }
  return out + std::string(content);
}

// The header's content is never inspected by the walker; only its size matters, to find where the
// segment starts.
const std::string kEbml = el("\x1A\x45\xDF\xA3", el("\x42\x82", "webm"));
const std::string kSegment = "\x18\x53\x80\x67";
const std::string kInfo = "\x15\x49\xA9\x66";
const std::string kCues = std::string("\x1C\x53\xBB\x6B", 4);
const std::string kCluster = "\x1F\x43\xB6\x75";
const std::string kSeekHead = "\x11\x4D\x9B\x74";
// This gives Cues a non-empty content, since the walker counts a Cues element only when its size
// is above 0.
const std::string kCuePoint = el("\xBB", el("\xB3", "\x01"));

// The bits are written big-endian, matching the eight-byte branch that readWebmIndex uses to read
// a Duration.
std::string doubleBytes(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(bits >> shift & 0xFF);
  return out;
}

// Another child precedes the Duration, so the Duration has to be found among its siblings rather
// than at the start.
std::string info(double seconds) { return el(kInfo, el("\x2A\xD7\xB1", "\x0F\x42\x40") + el("\x44\x89", doubleBytes(seconds))); }

// A seek head whose one entry points `position` bytes into the segment's content at `id`.
std::string seekHead(std::string_view id, uint8_t position) {
  // The position is a single byte, so every seek target in these cases must lie within the first
  // 255 bytes of the segment content.
  return el(kSeekHead, el("\x4D\xBB", el("\x53\xAB", id) + el("\x53\xAC", std::string(1, static_cast<char>(position)))));
}

WebmIndex indexOf(const std::string& bytes) {
  return readWebmIndex([&](int64_t offset, char* buf, size_t n) -> ssize_t {
    // Offsets at or past the end read 0, as at end of file. Reads are clamped, giving the short
    // reads a real file can give.
    if (offset < 0 || static_cast<uint64_t>(offset) >= bytes.size()) return 0;
    n = std::min(n, bytes.size() - static_cast<size_t>(offset));
    std::memcpy(buf, bytes.data() + offset, n);
    return static_cast<ssize_t>(n);
  });
}

TEST(WebmIndex, ReadsDurationAndCuesFromTheSegmentTop) {
  const std::string cluster = el(kCluster, el("\xE7", "\x00"));
  const std::string liveCluster = el(kCluster, el("\xE7", "\x00"), true);
  const std::string filler = el("\xEC", std::string(20, '\0'));  // a Void element
  // A seek head first, pointing past a live cluster at cues that a walk could not reach.
  const std::string seekBody = info(2.5) + liveCluster;
  // A seek head is the same size whatever its one-byte position, so its size plus the body is the
  // offset of the trailing Cues from the segment content.
  const uint8_t cuesAt = static_cast<uint8_t>(seekHead(kCues, 0).size() + seekBody.size());
  // Several cases end in a live cluster of unknown size, which stops the walk. Their cues can then
  // be found only through the seek head: position 0 lands on the seek head itself, and an entry
  // naming Info is ignored.
  struct {
    const char* name;
    std::string bytes;
    bool duration, cues;
  } cases[] = {
      {"remuxed layout", kEbml + el(kSegment, info(2.5) + cluster + el(kCues, kCuePoint)), true, true},
      {"live layout", kEbml + el(kSegment, el(kInfo, el("\x2A\xD7\xB1", "\x0F\x42\x40")) + liveCluster, true), false,
       false},
      {"cues through the seek head", kEbml + el(kSegment, seekHead(kCues, cuesAt) + seekBody + el(kCues, kCuePoint), true),
       true, true},
      {"seek head pointing at no cues", kEbml + el(kSegment, seekHead(kCues, 0) + seekBody + el(kCues, kCuePoint), true),
       true, false},
      {"seek head entry for another element", kEbml + el(kSegment, seekHead(kInfo, cuesAt) + seekBody + el(kCues, kCuePoint), true),
       true, false},
      {"cues after a live cluster, no seek head", kEbml + el(kSegment, info(2.5) + liveCluster + el(kCues, kCuePoint), true),
       true, false},
      {"empty cues", kEbml + el(kSegment, info(2.5) + el(kCues, "")), true, false},
      {"zero duration", kEbml + el(kSegment, info(0) + el(kCues, kCuePoint)), false, true},
      {"not-a-number duration", kEbml + el(kSegment, info(std::nan("")) + el(kCues, kCuePoint)), false, true},
      {"four-byte duration", kEbml + el(kSegment, el(kInfo, el("\x44\x89", std::string("\x3F\xC0\x00\x00", 4)))), true,
       false},
      {"void elements between", kEbml + el(kSegment, filler + info(1) + filler + el(kCues, kCuePoint)), true, true},
      {"cues past the segment's end", kEbml + el(kSegment, info(1)) + el(kCues, kCuePoint), true, false},
      {"element larger than its segment", kEbml + el(kSegment, el(kCluster, std::string(200, '\0')).substr(0, 30) + el(kCues, kCuePoint)),
       false, false},
      {"no segment", kEbml + info(1) + el(kCues, kCuePoint), false, false},
      {"not EBML", "\x00\x00\x00\x18" "ftypmp42" + el(kSegment, info(1) + el(kCues, kCuePoint)), false, false},
      {"cut in the header", kEbml.substr(0, 3), false, false},
      {"empty", "", false, false},
  };
  for (const auto& c : cases) {
    // Each case names itself in the failure message, so one broken layout does not hide the
    // others.
    WebmIndex got = indexOf(c.bytes);
    EXPECT_EQ(got.duration, c.duration) << c.name;
    EXPECT_EQ(got.cues, c.cues) << c.name;
  }
}

// A real recorder's take, and what ffmpeg's stream copy makes of it.
TEST(WebmIndex, BrowserTakeBeforeAndAfterACopy) {
  const std::string take = std::string(ZM_SOURCE_DIR) + "/tests/fixtures/browser-take/take.webm";
  // A recorder's take streams its file and never writes a Duration or Cues, so both flags stay
  // false.
  WebmIndex live = webmIndexOfFile(take);
  EXPECT_FALSE(live.duration);
  EXPECT_FALSE(live.cues);

  TempDir d;
  // A file that cannot be opened reads as having neither Duration nor Cues.
  EXPECT_FALSE(webmIndexOfFile(d / "missing.webm").duration);
  // The skip comes after the checks that need no ffmpeg, so those still run on machines without
  // it.
  if (testing::shellOutput("command -v ffmpeg").empty()) GTEST_SKIP() << "ffmpeg not installed";
  std::string copy = d / "copy.webm";
  ASSERT_EQ(testing::shellOutput("ffmpeg -v error -i " + testing::shellQuote(take) + " -c copy " +
                                 testing::shellQuote(copy) + " && echo ok"),
            "ok\n");
  WebmIndex copied = webmIndexOfFile(copy);
  EXPECT_TRUE(copied.duration);
  EXPECT_TRUE(copied.cues);
  // Cut short, a copy keeps its header but loses the cues at its end.
  std::string bytes = testing::readFile(copy);
  // Halving the copy keeps the segment information at its top but drops the Cues that ffmpeg
  // writes near the end.
  testing::writeFile(copy, bytes.substr(0, bytes.size() / 2));
  copied = webmIndexOfFile(copy);
  EXPECT_TRUE(copied.duration);
  EXPECT_FALSE(copied.cues);
}

}  // namespace
}  // namespace zm
