#include "core/output_formats.h"

#include <string>

#include <gtest/gtest.h>

#include "core/media_input.h"

namespace zm {
namespace {

// The kind a lookup found, or "none".
std::string kindOf(const OutputFormat* f) {
  if (f == nullptr) return "none";
  switch (f->kind) {
    case OutputKind::WebM:
      return "webm";
    case OutputKind::MP4:
      return "mp4";
    case OutputKind::GIF:
      return "gif";
  }
  return "?";
}

TEST(OutputFormats, Lookups) {
  struct Case {
    const char* text;
    const char* byKey;   // outputFormatByKey: exact
    const char* byExt;   // outputFormatByExt: the whole extension, any case
    const char* ending;  // outputFormatEnding: the name's ending, any case
  } cases[] = {
      {"gif", "gif", "none", "none"},
      {"mp4", "mp4", "none", "none"},
      {"webm", "none", "none", "none"},  // no request asks for the WebM
      {"GIF", "none", "none", "none"},
      {" gif", "none", "none", "none"},
      {"", "none", "none", "none"},
      {".gif", "none", "gif", "gif"},
      {".GIF", "none", "gif", "gif"},
      {".Mp4", "none", "mp4", "mp4"},
      {".WebM", "none", "webm", "webm"},
      {".mov", "none", "none", "none"},
      {"Clip.MP4", "none", "none", "mp4"},
      {"a.mp4.gif", "none", "none", "gif"},
      {"x.gif.mp4", "none", "none", "mp4"},
      {"a.gif/b", "none", "none", "none"},
      {"x.webm ", "none", "none", "none"},
      {"clipgif", "none", "none", "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kindOf(outputFormatByKey(c.text)), c.byKey) << c.text;
    EXPECT_EQ(kindOf(outputFormatByExt(c.text)), c.byExt) << c.text;
    EXPECT_EQ(kindOf(outputFormatEnding(c.text)), c.ending) << c.text;
  }
}

// What the lookups and their readers take for granted of the rows.
TEST(OutputFormats, RowsAgree) {
  for (const OutputFormat& f : outputFormats()) {
    SCOPED_TRACE(f.ext);
    EXPECT_EQ(&outputFormat(f.kind), &f);
    // Looked up in any case: the stored extension is the lower-case one.
    ASSERT_TRUE(f.ext.starts_with("."));
    for (char c : f.ext) EXPECT_FALSE(c >= 'A' && c <= 'Z');
    if (!f.key.empty()) {
      EXPECT_EQ(outputFormatByKey(f.key), &f);
    }
    // A name loses at most one extension, whichever it ends in.
    for (const OutputFormat& g : outputFormats()) {
      if (&g != &f) {
        EXPECT_FALSE(f.ext.ends_with(g.ext)) << g.ext;
      }
    }
    // A head is read up to kMediaSignatureBytes bytes: a mark beyond would never match.
    bool marked = false;
    for (const HeadMark& m : f.heads) {
      EXPECT_LE(m.at + m.bytes.size(), kMediaSignatureBytes);
      marked = marked || !m.bytes.empty();
    }
    EXPECT_TRUE(marked);
    EXPECT_FALSE(f.demuxers.empty());
    EXPECT_FALSE(f.shareType.empty());
  }
}

TEST(OutputFormats, Heads) {
  const std::string webm("\x1a\x45\xdf\xa3\x9f\x42\x86\x81", 8);
  const std::string mp4("\0\0\0\x20" "ftypisom", 12);
  struct Case {
    const char* what;
    std::string head;
    const char* kind;
  } cases[] = {
      {"webm", webm, "webm"},
      {"mp4", mp4, "mp4"},
      {"gif87", "GIF87a\1\0", "gif"},
      {"gif89", "GIF89a", "gif"},
      {"gif of another version", "GIF90a", "none"},
      {"cut mp4", std::string("\0\0\0\x20" "fty", 7), "none"},
      {"ftyp too early", "ftypisom0000", "none"},
      {"empty", "", "none"},
  };
  for (const Case& c : cases) {
    const OutputFormat* found = nullptr;
    for (const OutputFormat& f : outputFormats()) {
      if (hasOutputHead(f, c.head)) {
        EXPECT_EQ(found, nullptr) << c.what << ": two formats";
        found = &f;
      }
    }
    EXPECT_EQ(kindOf(found), c.kind) << c.what;
  }
}

// A published file that ffmpeg may not open would be published with no size and no length.
TEST(OutputFormats, EveryOutputOpensAsPublishedMedia) {
  EXPECT_EQ(mediaInputOptions(MediaRole::Published)[1], "matroska,webm,mov,mp4,gif");
  EXPECT_EQ(mediaInputOptions(MediaRole::Recording)[1], "matroska,webm,mov,mp4");
  for (const OutputFormat& f : outputFormats()) {
    EXPECT_NE(mediaInputOptions(MediaRole::Published)[1].find(f.demuxers), std::string::npos) << f.ext;
    for (const HeadMark& m : f.heads) {
      if (m.bytes.empty()) continue;
      std::string head = std::string(m.at, '\0') + std::string(m.bytes);
      EXPECT_TRUE(hasMediaSignature(head, MediaRole::Published)) << f.ext;
    }
  }
}

}  // namespace
}  // namespace zm
