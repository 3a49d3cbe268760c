#include "core/media_tool.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/testing_files.h"
#include "base/process.h"
#include "core/workspace.h"

namespace zm {
namespace {

using testing::TempDir;

// findFFmpeg reads the root and the environment at each call.
class FindFFmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = root();
    setRoot(ws_.path());
    unsetenv("ZV_NO_FFMPEG");
  }
  void TearDown() override {
    setRoot(saved_);
    unsetenv("ZV_NO_FFMPEG");
  }
  std::string managed() const { return ws_.path() + "/.vexa-ffmpeg/ffmpeg"; }
  TempDir ws_;
  std::string saved_;
};

TEST_F(FindFFmpegTest, ManagedCopyThenLookupThenNone) {
  std::string system = lookBin("ffmpeg");
  ASSERT_FALSE(system.empty()) << "the install step puts ffmpeg on this machine";

  EXPECT_EQ(findFFmpeg(), system);  // no managed copy

  testing::makeDirs(managed());  // a folder by that name is passed over
  EXPECT_EQ(findFFmpeg(), system);
  rmdir(managed().c_str());

  testing::writeFile(managed(), "");  // an empty file is passed over
  EXPECT_EQ(findFFmpeg(), system);

  testing::writeFile(managed(), "#!/bin/sh\n");  // non-empty: it wins, execute bit or not
  chmod(managed().c_str(), 0644);
  EXPECT_EQ(findFFmpeg(), managed());

  setenv("ZV_NO_FFMPEG", "1", 1);  // no ffmpeg at all, even with a managed copy
  EXPECT_EQ(findFFmpeg(), "");
  setenv("ZV_NO_FFMPEG", "", 1);  // an empty value does not count
  EXPECT_EQ(findFFmpeg(), managed());
}


TEST(FFprobeBeside, SiblingOfAnyKindThenTheLookup) {
  TempDir t;
  const std::string system = lookBin("ffprobe");
  testing::writeFile(t.path() + "/with/ffmpeg", "x");
  testing::writeFile(t.path() + "/with/ffprobe", "");  // any entry counts, executable or not
  testing::writeFile(t.path() + "/without/ffmpeg", "x");
  struct Case {
    std::string ffmpeg;
    std::string want;
  } cases[] = {
      {t.path() + "/with/ffmpeg", t.path() + "/with/ffprobe"},
      {t.path() + "/without/ffmpeg", system},
      {"", system},  // no ffmpeg: the lookup alone
  };
  for (const Case& c : cases) EXPECT_EQ(ffprobeBeside(c.ffmpeg), c.want) << c.ffmpeg;
}

}  // namespace
}  // namespace zm
