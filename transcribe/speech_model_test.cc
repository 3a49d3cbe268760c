// The model search order and its tie rules over given folders, and the check of a download.
#include "transcribe/speech_model.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing_files.h"
#include "core/work_files.h"

namespace zm {
namespace {

using namespace zm::testing;

// Each case writes its files under a fresh temp dir, as "<folder index>/<name>", and expects the
// winner at the same relative path. Names are matched case-sensitively against ggml-*.bin, so in
// the other-names case the 1-byte ggml-.bin beats every 90-byte near miss. In byte order 'B'
// (0x42) sorts before 'b' and 'c', so ggml-B.bin wins among three equal sizes.
TEST(ModelSearch, OrderAndTies) {
  struct File {
    std::string path;  // "<folder index>/<name>"
    size_t size;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::string want;  // "<folder index>/<name>", "" for none
  } cases[] = {
      {"nothing anywhere", {}, ""},
      {"larger wins from a later folder", {{"0/ggml-base.bin", 10}, {"1/ggml-small.bin", 20}}, "1/ggml-small.bin"},
      {"larger wins from the first folder", {{"0/ggml-small.bin", 20}, {"2/ggml-base.bin", 10}}, "0/ggml-small.bin"},
      {"equal sizes: earlier folder", {{"2/ggml-a.bin", 10}, {"1/ggml-z.bin", 10}}, "1/ggml-z.bin"},
      {"equal sizes: names in byte order", {{"0/ggml-b.bin", 10}, {"0/ggml-B.bin", 10}, {"0/ggml-c.bin", 10}},
       "0/ggml-B.bin"},
      {"for-tests never counts", {{"0/ggml-tiny-for-tests.bin", 50}, {"0/ggml-base.bin", 10}}, "0/ggml-base.bin"},
      {"for-tests alone is no model", {{"1/for-tests-ggml-x.bin", 5}, {"0/ggml-for-tests.bin", 50}}, ""},
      {"other names are not models",
       {{"0/ggml-small.bin.tmp", 90}, {"0/model.bin", 90}, {"0/ggml-x.BIN", 90}, {"0/xggml-a.bin", 90},
        {"0/ggml-.bin", 1}, {partName("0/ggml-small.bin"), 90}},  // the last: a download under way
       "0/ggml-.bin"},
      {"an empty model still counts", {{"2/ggml-empty.bin", 0}}, "2/ggml-empty.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // No case ever writes into the fourth folder, so every run also checks that a missing folder
    // adds nothing.
    std::vector<std::string> folders{dir / "0", dir / "1", dir / "2", dir / "missing"};
    for (const File& f : c.files) writeFile(dir / f.path, std::string(f.size, 'm'));
    // An empty want means no model, so the expected value is the empty string and not a path under
    // dir.
    EXPECT_EQ(findWhisperModelIn(folders), c.want.empty() ? "" : dir / c.want);
  }
}

// A dangling link named like a model has an unreadable status, so its size is 0. It still counts
// and wins when alone. The 1-byte ggml-b.bin then beats it on size, even though its name sorts
// later.
TEST(ModelSearch, UnreadableSizesCountAsZero) {
  TempDir dir;
  ASSERT_EQ(::symlink("/nonexistent/x", (dir / "ggml-a.bin").c_str()), 0);
  EXPECT_EQ(fileSize(dir / "ggml-a.bin"), 0);
  EXPECT_EQ(findWhisperModelIn({dir.path()}), dir / "ggml-a.bin");
  writeFile(dir / "ggml-b.bin", "x");
  EXPECT_EQ(findWhisperModelIn({dir.path()}), dir / "ggml-b.bin");
  // The root need not exist, since the folder list is built from the path alone.
  EXPECT_EQ(whisperModelFolders("/ws"),
            (std::vector<std::string>{"/ws/.whisper", "/opt/homebrew/share/whisper-cpp", "/usr/local/share/whisper-cpp"}));
}

TEST(ModelCheck, MagicAndSize) {
  // The minimum is 8 << 20 = 8,388,608 bytes, so "lmgg" plus big is 8,388,612 bytes and passes.
  // The second case is exactly the minimum and fails, because the size must be strictly larger.
  const std::string big(kMinModelBytes, 'w');
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"ggml model", "lmgg" + big, true},
      {"exactly the minimum size", "lmgg" + big.substr(4), false},
      {"magic in the other byte order", "ggml" + big, false},
      {"captive portal page", "<!doctype html><title>Login</title>" + big, false},
      {"small model file", "lmgg" + std::string(1000, 'w'), false},
      {"empty", "", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "m.tmp", c.bytes);
    Result<> r = checkGgmlModel(dir / "m.tmp");
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().text, "o arquivo baixado não é um modelo de fala ggml");
    }
  }
  // A file that cannot be opened reports the open error with its path, not the not-a-model
  // message.
  Result<> missing = checkGgmlModel(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + (dir / "none") + ": No such file or directory");
}

}  // namespace
}  // namespace zm
