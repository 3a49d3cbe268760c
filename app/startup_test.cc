#include "app/startup.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/testing_files.h"

namespace zm {
namespace {

namespace fs = std::filesystem;

TEST(AbsPath, ResolvesByText) {
  EXPECT_EQ(absPath("ws", "/home/u"), "/home/u/ws");
  EXPECT_EQ(absPath("../ws/", "/home/u"), "/home/ws");
  EXPECT_EQ(absPath("/a/./b/../c/", "/x"), "/a/c");
  EXPECT_EQ(absPath("..", "/"), "/");
}

TEST(ChooseRoot, FollowsTheWebFallback) {
  testing::TempDir tmp;
  const std::string& base = tmp.path();
  std::string withWeb = base + "/cwd", exeDir = base + "/bin", flagDir = base + "/flag";
  fs::create_directories(withWeb + "/web");
  fs::create_directories(exeDir);
  fs::create_directories(flagDir);
  std::string noWebCwd = base + "/plain";
  fs::create_directories(noWebCwd);

  // No flag: the executable's folder, unless it lacks web/ and the working directory has it.
  EXPECT_EQ(chooseRoot("", exeDir + "/zemlo", withWeb), withWeb);
  EXPECT_EQ(chooseRoot("", exeDir + "/zemlo", noWebCwd), exeDir);
  // -root without web/ yields to a working directory with one.
  EXPECT_EQ(chooseRoot(flagDir, "", withWeb), withWeb);
  // A -root that does not exist stays when the working directory has no web/.
  EXPECT_EQ(chooseRoot("new/ws", "", noWebCwd), noWebCwd + "/new/ws");
  // A plain file named web counts as present.
  { std::ofstream(flagDir + "/web") << "x"; }
  EXPECT_EQ(chooseRoot(flagDir, "", withWeb), flagDir);
  // No executable path: the working directory.
  EXPECT_EQ(chooseRoot("", "", noWebCwd), noWebCwd);
}

}  // namespace
}  // namespace zm
