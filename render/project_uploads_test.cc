/*
 * Tests the two upload helpers: projectMusicName against a table of documents, and
 * remuxWebmWithCues first with ffmpeg switched off through an environment variable, then, when
 * ffmpeg is installed, with garbage input and with a real WebM that ffmpeg itself generates.
 */
#include "render/project_uploads.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing_files.h"
#include "core/workspace.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;
using testing::ScopedEnv;

// The table shows that keys match in any letter case while the id value must be exactly "file",
// that "dir/" keeps "dir" and "a/.." is refused, and that a non-string file, a non-object music,
// trailing text, a non-object root or empty text all give "".
TEST(ProjectMusicName, ReadsOnlyAFileMusic) {
  struct {
    const char* doc;
    const char* name;
  } cases[] = {
      {R"({"edit":{"music":{"id":"file","file":"  songs/theme.mp3  "}}})", "theme.mp3"},
      {R"({"Edit":{"MUSIC":{"Id":"file","FILE":"a.mp3"}},"x":[1]})", "a.mp3"},
      {R"({"edit":{"music":{"id":"lib-7","file":"a.mp3"}}})", ""},
      {R"({"edit":{"music":{"id":"File","file":"a.mp3"}}})", ""},
      {R"({"edit":{"music":{"id":"file","file":""}}})", ""},
      {R"({"edit":{"music":{"id":"file","file":"dir/"}}})", "dir"},
      {R"({"edit":{"music":{"id":"file","file":"/"}}})", ""},
      {R"({"edit":{"music":{"id":"file","file":"a/.."}}})", ""},
      {R"({"edit":{"music":{"id":"file","file":"a\\b.mp3"}}})", ""},
      {R"({"edit":{"music":{"id":"file","file":5}}})", ""},
      {R"({"edit":{"music":"file"}})", ""},
      {R"({"edit":null})", ""},
      {R"({"edit":{"music":{"id":"file","file":"a.mp3"}}} trailing)", ""},
      {"[]", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(projectMusicName(c.doc), c.name) << c.doc;
}

TEST(RemuxWebmWithCues, UsesTheCopyOnlyWhenItWorked) {
  TempDir d;
  setRoot(d.path());
  std::string live = d / "live.webm";
  {
    // With ZV_NO_FFMPEG set to "1" the remux acts as if ffmpeg were missing: it returns the input
    // and writes no sibling file.
    ScopedEnv noTool("ZV_NO_FFMPEG", "1");
    writeFile(live, "not a webm");
    EXPECT_EQ(remuxWebmWithCues(live), live);
    EXPECT_FALSE(fs::exists(live + ".cues.webm"));
  }
  ScopedEnv tool("ZV_NO_FFMPEG", nullptr);
  // From here on a real ffmpeg is needed; without one the rest of the test is skipped.
  if (lookBin("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg not installed";

  // Garbage input: the failed output is removed and the input used.
  EXPECT_EQ(remuxWebmWithCues(live), live);
  // A failed run leaves nothing beside the input.
  EXPECT_FALSE(fs::exists(live + ".cues.webm"));

  // A WebM written to a pipe, as a browser recorder writes it: no cues, no duration.
  RunOutput gen = runStdout(Command{"ffmpeg",
                                    {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1",
                                     "-c:v", "libvpx", "-f", "webm", "pipe:1"},
                                    "",
                                    {}});
  ASSERT_FALSE(gen.error) << gen.error->text;
  writeFile(live, gen.output);
  // A valid stream must give the ".cues.webm" sibling, and a non-empty one, instead of the
  // fallback.
  std::string out = remuxWebmWithCues(live);
  EXPECT_EQ(out, live + ".cues.webm");
  EXPECT_GT(fs::file_size(out), 0u);
}

}  // namespace
}  // namespace zm
