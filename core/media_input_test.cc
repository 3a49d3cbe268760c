/*
 * Tests the guards against content-chosen demuxers: hasMediaSignature on hand-built heads,
 * fdHasMediaSignature on an open file, and the exact options that mediaInputOptions and
 * appendMediaInput produce. The last test runs the real ffprobe with each role's options over
 * generated media and over lists saved under media names, and expects each role to open only its
 * own containers.
 */
#include "core/media_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing_files.h"

namespace zm {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(MediaSignature, LeadingBytesByRole) {
  const std::string webm("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\xf7\x81", 12);
  // The length argument keeps the embedded zero bytes; without it the string would stop at the
  // first one and be empty.
  const std::string mp4("\0\0\0\x20" "ftypisom\0\0", 14);
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0d", 12);
  const std::string jpeg("\xff\xd8\xff\xe0\0\x10JFIF", 10);
  const std::string gif = "GIF89a\x40\0\x30\0";
  struct Case {
    const char* what;
    std::string head;
    bool recording, picture, published;
  } cases[] = {
      {"webm", webm, true, false, true},
      {"mp4", mp4, true, false, true},
      {"png", png, false, true, false},
      {"jpeg", jpeg, false, true, false},
      {"gif87", "GIF87a\1\0\1\0", false, false, true},
      {"gif89", gif, false, false, true},
      {"hls playlist", "#EXTM3U\n#EXT-X-VERSION:3\n", false, false, false},
      {"ffconcat", "ffconcat version 1.0\n", false, false, false},
      {"concat list", "file '/etc/x.mp4'\n", false, false, false},
      {"empty", "", false, false, false},
      {"cut magic", "\x1a\x45\xdf", false, false, false},
      {"ftyp too early", "ftypisom0000", false, false, false},
  };
  // Each head is tried under all three roles: the WebM and MP4 heads pass as Recording and
  // Published, the pictures only as Picture, GIF only as Published, and the text lists, the empty
  // head, the three-byte cut magic and "ftyp" at byte 0 pass under none.
  for (const Case& c : cases) {
    EXPECT_EQ(hasMediaSignature(c.head, MediaRole::Recording), c.recording) << c.what;
    EXPECT_EQ(hasMediaSignature(c.head, MediaRole::Picture), c.picture) << c.what;
    EXPECT_EQ(hasMediaSignature(c.head, MediaRole::Published), c.published) << c.what;
  }
}

TEST(MediaSignature, ReadsFromTheStartWhateverThePosition) {
  TempDir d;
  writeFile(d / "t.webm", std::string("\x1a\x45\xdf\xa3", 4) + "rest of the file");
  writeFile(d / "short", "\x1a\x45");
  int fd = ::open((d / "t.webm").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Moving to byte 9, past the 4-byte magic, means a match proves the check reads from byte 0, and
  // the next line proves the position is put back.
  ASSERT_EQ(::lseek(fd, 9, SEEK_SET), 9);
  EXPECT_TRUE(fdHasMediaSignature(fd, MediaRole::Recording));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 9);
  ::close(fd);
  fd = ::open((d / "short").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Two bytes are fewer than the 4-byte mark, so a short head fails instead of matching part of
  // the magic.
  EXPECT_FALSE(fdHasMediaSignature(fd, MediaRole::Recording));
  ::close(fd);
}

TEST(MediaInput, OptionsStandBeforeTheInput) {
  std::vector<std::string> args = {"-y"};
  // The whitelists must come before "-i" because ffmpeg applies input options to the next input,
  // and the "-y" already in the list stays first.
  appendMediaInput(args, MediaRole::Recording, "/t/tela.webm");
  EXPECT_EQ(args, (std::vector<std::string>{"-y", "-format_whitelist", "matroska,webm,mov,mp4", "-protocol_whitelist",
                                            "file", "-i", "/t/tela.webm"}));
  EXPECT_EQ(mediaInputOptions(MediaRole::Picture),
            (std::vector<std::string>{"-format_whitelist", "png_pipe,jpeg_pipe", "-protocol_whitelist", "file"}));
}

// Runs the real ffprobe over real media and over the text files that would make it read
// elsewhere: each role opens its own containers and nothing else.
TEST(MediaInput, FFprobeOpensOnlyTheRolesContainers) {
  if (lookBin("ffmpeg").empty() || lookBin("ffprobe").empty()) GTEST_SKIP() << "ffmpeg not installed";
  TempDir d;
  auto gen = [&](const std::string& args) {
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x48:rate=10:duration=1 " + args;
    // An ASSERT here returns only from the lambda, so a failed generation marks the test failed
    // while the later gen calls still run.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  };
  gen("-c:v libvpx -f webm pipe:1 > '" + (d / "live.webm") + "'");  // as a browser writes it
  gen("-pix_fmt yuv420p '" + (d / "phone.mp4") + "'");
  gen("-frames:v 1 '" + (d / "bg.png") + "'");
  gen("-frames:v 1 '" + (d / "frame.jpg") + "'");
  gen("'" + (d / "clip.gif") + "'");
  std::filesystem::copy_file(d / "frame.jpg", d / "bg-jpeg.png");
  // This copy is the file that the three lists name, so a followed list would make ffprobe report
  // its duration.
  std::filesystem::copy_file(d / "phone.mp4", d / "outside.mp4");
  writeFile(d / "hls.webm", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\n" + (d / "outside.mp4") +
                                "\n#EXT-X-ENDLIST\n");
  writeFile(d / "ffconcat.webm", "ffconcat version 1.0\nfile outside.mp4\n");
  writeFile(d / "concat.webm", "file 'outside.mp4'\n");

  auto opens = [&](const std::string& file, const std::vector<std::string>& opts) {
    std::vector<std::string> args = {"-v", "error"};
    args.insert(args.end(), opts.begin(), opts.end());
    args.insert(args.end(), {"-show_entries", "format=duration", "-of", "csv=p=0", d / file});
    RunOutput r = runStdout(Command{"ffprobe", args, "", {}});
    // A file counts as opened only when ffprobe exits without error and prints a duration.
    return !r.error && !r.output.empty();
  };
  // The fixtures do what they claim: without the options ffprobe follows both lists.
  ASSERT_TRUE(opens("hls.webm", {}));
  ASSERT_TRUE(opens("ffconcat.webm", {}));

  struct Case {
    const char* file;
    bool recording, picture, published;
  } cases[] = {
      {"live.webm", true, false, true},     {"phone.mp4", true, false, true},     {"bg.png", false, true, false},
      {"frame.jpg", false, true, false},    {"bg-jpeg.png", false, true, false},  {"clip.gif", false, false, true},
      {"hls.webm", false, false, false},    {"ffconcat.webm", false, false, false},
      {"concat.webm", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opens(c.file, mediaInputOptions(MediaRole::Recording)), c.recording) << c.file;
    EXPECT_EQ(opens(c.file, mediaInputOptions(MediaRole::Picture)), c.picture) << c.file;
    EXPECT_EQ(opens(c.file, mediaInputOptions(MediaRole::Published)), c.published) << c.file;
  }
}

}  // namespace
}  // namespace zm
