#include "core/work_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/testing_files.h"
#include "base/testing_log.h"

namespace zm {
namespace {

using testing::exists;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

std::string lastElement(const std::string& path) { return std::filesystem::path(path).filename().string(); }

TEST(WorkNames, EveryMadeNameIsRecognisedAndNothingElse) {
  EXPECT_EQ(tempBeside("p/projeto.json"), "p/projeto.json.tmp");
  EXPECT_EQ(toolOutputName("r/a.b/camera.mp4"), "r/a.b/camera.tmp.mp4");
  EXPECT_EQ(toolOutputName("r/a.b/camera"), "r/a.b/camera.tmp") << "a dot in a folder is no extension";
  EXPECT_EQ(partName("r/tela.webm"), "r/tela.webm.part");
  struct Case {
    std::string name;
    WorkName kind;
  } cases[] = {
      {lastElement(tempBeside("p/projeto.json")), WorkName::Scratch},
      {lastElement(storeTemplate("p")), WorkName::Scratch},
      {lastElement(toolOutputName("p/camera.mp4")), WorkName::Scratch},
      {lastElement(toolOutputName("p/sem-extensao")), WorkName::Scratch},
      {lastElement(partName("p/tela.proxy.mp4")), WorkName::Resumable},
      {lastElement(importFolderTemplate("projects")), WorkName::ImportFolder},
      {"tela.webm", WorkName::None},
      {"projeto.json", WorkName::None},
      {"tela.proxy.mp4", WorkName::None},
      {"tmp", WorkName::None},
      {"x.tmpl", WorkName::None},
      {"a.temp.mp4", WorkName::None},
      {"a.tmp.proxy.mp4", WorkName::None},
      {"x.TMP", WorkName::None},
      {"parte.mp4", WorkName::None},
      {".oculto", WorkName::None},
      {".zm-stor", WorkName::None},
  };
  for (const Case& c : cases) EXPECT_EQ(workNameOf(c.name), c.kind) << c.name;
}

// What a crash leaves in the workspace goes at start-up: scratch files and import folders in
// the folders a writer uses; resumable downloads, user files and anything outside stay.
TEST(WorkFileSweep, RemovesLeftoversAndNothingElse) {
  TempDir ws, outside;
  const std::vector<std::string> gone = {
      "ai.json.tmp",
      "projects/.importando-a1b2c3/tela.webm",
      "projects/demo/.zm-store-Xy12ab",
      "projects/demo/projeto.json.tmp",
      "recordings/rec1/camera-sync.tmp.mp4",
  };
  const std::vector<std::string> kept = {
      "projects/demo/projeto.json",
      "projects/demo/tela.webm",
      "recordings/rec1/tela.webm.part",     // a later download resumes from it
      "projects/demo/sub/velho.tmp",        // deeper than any writer goes
      "projects/.importando-arquivo",       // the folder shape, but a file
      "docs/nota.tmp",                      // not a folder writers use
  };
  for (const std::string& rel : gone) writeFile(ws / rel, "x");
  for (const std::string& rel : kept) writeFile(ws / rel, "fica");
  std::filesystem::create_directories(ws / "projects/demo/pasta.tmp");
  writeFile(outside / "alvo.tmp", "fica");
  writeFile(outside / "proj/x.tmp", "fica");
  ASSERT_EQ(symlink((outside / "alvo.tmp").c_str(), (ws / "projects/demo/link.tmp").c_str()), 0);
  ASSERT_EQ(symlink((outside / "proj").c_str(), (ws / "projects/fora").c_str()), 0);
  ASSERT_EQ(symlink((outside / "proj").c_str(), (ws / "projects/.importando-link").c_str()), 0);

  testing::LogCapture log;
  sweepWorkFiles(ws.path());
  for (const std::string& rel : gone) EXPECT_FALSE(exists(ws / rel)) << rel;
  EXPECT_FALSE(exists(ws / "projects/.importando-a1b2c3"));
  EXPECT_FALSE(std::filesystem::is_symlink(ws / "projects/demo/link.tmp")) << "a link is removed, not followed";
  for (const std::string& rel : kept) EXPECT_EQ(readFile(ws / rel), "fica") << rel;
  EXPECT_TRUE(std::filesystem::is_directory(ws / "projects/demo/pasta.tmp"));
  EXPECT_EQ(readFile(outside / "alvo.tmp"), "fica");
  EXPECT_EQ(readFile(outside / "proj/x.tmp"), "fica");
  EXPECT_TRUE(std::filesystem::is_symlink(ws / "projects/.importando-link"));
  EXPECT_EQ(log.lines().size(), gone.size() + 1) << log.text();
  EXPECT_NE(log.text().find("[workspace] sobra de trabalho removida: projects/demo/.zm-store-Xy12ab"), std::string::npos)
      << log.text();
  sweepWorkFiles(ws / "nada");  // a missing workspace is no error
}

// A child process standing in for another server: it makes its own folder, reports it on a
// pipe and waits to be killed.
struct OtherServer {
  pid_t pid = -1;
  std::string folder;

  explicit OtherServer(const std::string& tempRoot) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      Result<std::string> own = makeProcessTempDir(tempRoot);
      std::string line = own ? *own : "";
      (void)!::write(fds[1], line.data(), line.size());
      ::close(fds[1]);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) folder.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
  }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~OtherServer() { kill(); }
};

TEST(ProcessTempDirs, OnlyThoseOfGoneProcessesAreRemoved) {
  TempDir tmp;
  Result<std::string> own = makeProcessTempDir(tmp.path());
  ASSERT_TRUE(own) << own.error().text;
  EXPECT_EQ(workTempDir(), *own);
  writeFile(*own + "/multipart-abc123", "em uso");
  OtherServer live(tmp.path()), killed(tmp.path());
  ASSERT_FALSE(live.folder.empty());
  ASSERT_FALSE(killed.folder.empty());
  writeFile(killed.folder + "/vexa-render-q1w2e3/final.webm", "sobra");
  writeFile(killed.folder + "/multipart-zz", "sobra");
  killed.kill();
  // Our own id with another start time: the id now belongs to another process.
  std::string reused = tmp / ("zemlo-" + std::to_string(::getpid()) + "-1");
  writeFile(reused + "/multipart-x", "sobra");
  const std::vector<std::string> others = {"zemlo-abc", "zemlo-12", "zemlo-1-", "zemlo--1", "vexa-render-abc123"};
  for (const std::string& name : others) std::filesystem::create_directories(tmp / name);
  writeFile(tmp / "zemlo-1-1", "um arquivo, não uma pasta");

  testing::LogCapture log;
  sweepProcessTempDirs(tmp.path());
  EXPECT_FALSE(exists(killed.folder));
  EXPECT_FALSE(exists(reused));
  EXPECT_EQ(readFile(*own + "/multipart-abc123"), "em uso");
  EXPECT_TRUE(std::filesystem::is_directory(live.folder));
  for (const std::string& name : others) EXPECT_TRUE(std::filesystem::is_directory(tmp / name)) << name;
  EXPECT_EQ(readFile(tmp / "zemlo-1-1"), "um arquivo, não uma pasta");
  EXPECT_EQ(log.text(), "");
  setWorkTempDir("");
  EXPECT_EQ(workTempDir(), tempDir());
}

}  // namespace
}  // namespace zm
