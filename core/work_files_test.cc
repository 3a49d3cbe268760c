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
  EXPECT_EQ(tempBeside("p/projeto.json"), "p/.zm-tmp-projeto.json");
  EXPECT_EQ(toolOutputName("r/a.b/camera.mp4"), "r/a.b/.zm-out-camera.mp4") << "the extension stays last";
  EXPECT_EQ(toolOutputName("camera"), ".zm-out-camera");
  EXPECT_EQ(partName("r/tela.webm"), "r/.zm-part-tela.webm");
  // A name that fills the file system's limit: cut, told apart by a hash, its extension kept.
  const std::string longA = std::string(200, 'a') + std::string(48, 'x') + ".mp4";
  const std::string longB = std::string(200, 'a') + std::string(48, 'y') + ".mp4";
  const std::string cutA = lastElement(toolOutputName("p/" + longA));
  EXPECT_LE(cutA.size(), 255u);
  EXPECT_TRUE(cutA.ends_with(".mp4")) << cutA;
  EXPECT_NE(cutA, lastElement(toolOutputName("p/" + longB)));
  std::string accents = std::string(228, 'b');
  for (int i = 0; i < 10; ++i) accents += "é";  // the cut falls inside an "é"
  const std::string cutAccents = lastElement(partName(accents));
  EXPECT_NE(cutAccents.find('~'), std::string::npos) << cutAccents;
  EXPECT_EQ(cutAccents.find("\xc3~"), std::string::npos) << "no character cut in half";
  struct Case {
    std::string name;
    WorkName kind;
  } cases[] = {
      {lastElement(tempBeside("p/projeto.json")), WorkName::Scratch},
      {lastElement(storeTemplate("p")), WorkName::Scratch},
      {lastElement(toolOutputName("p/camera.mp4")), WorkName::Scratch},
      {lastElement(toolOutputName("p/sem-extensao")), WorkName::Scratch},
      {cutA, WorkName::Scratch},
      {lastElement(partName("p/tela.proxy.mp4")), WorkName::Resumable},
      {lastElement(partName(accents)), WorkName::Resumable},
      {lastElement(importFolderTemplate("projects")), WorkName::ImportFolder},
      {"tela.webm", WorkName::None},
      {"projeto.json", WorkName::None},
      {"tela.proxy.mp4", WorkName::None},
      // What older versions named their work files: names a client could give, so a user's.
      {"projeto.json.tmp", WorkName::None},
      {"notas.tmp.txt", WorkName::None},
      {"entrega.tmp.mp4", WorkName::None},
      {"tela.webm.part", WorkName::None},
      {".importando-a1b2c3", WorkName::None},
      {"tmp", WorkName::None},
      // Near misses of ours: spelled otherwise than made, or the lock file.
      {".zm-tmp-", WorkName::None},
      {".ZM-TMP-projeto.json", WorkName::None},
      {".zm-store-a1b2c", WorkName::None},
      {".zm-import-a1b2c3d", WorkName::None},
      {".zm-lock", WorkName::None},
      {"zm-tmp-x", WorkName::None},
  };
  for (const Case& c : cases) EXPECT_EQ(workNameOf(c.name), c.kind) << c.name;
}

// Every work name begins with a marker no client may use; the rule ignores letter case, since
// the volumes of one target platform do.
TEST(WorkNames, ReservedNames) {
  for (const char* name : {".zm-", ".zm-tmp-x", ".ZM-TMP-x", ".Zm-store-abcdef", ".zM-anything", ".zm-lock"})
    EXPECT_TRUE(isReservedName(name)) << name;
  for (const char* name : {"", ".zm", "zm-x", "..zm-x", " .zm-x", "x.zm-", ".zm_x", ".zn-x", "notas.tmp", ".importando-x"})
    EXPECT_FALSE(isReservedName(name)) << name;
}

// What a crash leaves in the workspace goes at start-up: scratch files and import folders in
// the folders a writer uses; resumable downloads, user files and anything outside stay, and so
// does everything named as older versions named their work files: a client could have made
// those names, so any of them may hold a user's acknowledged bytes.
TEST(WorkFileSweep, RemovesLeftoversAndNothingElse) {
  TempDir ws, outside;
  const std::vector<std::string> removed = {
      tempBeside("ai.json"),
      "projects/.zm-import-a1b2c3/tela.webm",
      "projects/demo/.zm-store-Xy12ab",
      tempBeside("projects/demo/projeto.json"),
      toolOutputName("recordings/rec1/camera-sync.mp4"),
  };
  const std::vector<std::string> kept = {
      "projects/demo/projeto.json",
      "projects/demo/tela.webm",
      partName("recordings/rec1/tela.webm"),        // a later download resumes from it
      tempBeside("projects/demo/sub/velho"),        // deeper than any writer goes
      "projects/.zm-import-arquivo",                // the folder shape, but a file
      tempBeside("docs/nota"),                      // not a folder writers use
      ".zm-lock",                                   // the workspace's lock
      // A user's files under older versions' work shapes.
      "ai.json.tmp",
      "roteiro.tmp",
      "projects/p1/notas.tmp.txt",
      "projects/p1/cam.tmp.mp4",
      "projects/p1/entrega.tmp.mp4",
      "projects/p1/.zm-store-Xy12ab.bak",
      "recordings/r1/x.tmp.json",
      "recordings/r1/faixa.mp4.part",
      "projects/.importando-a1b2c3/tela.webm",
  };
  for (const std::string& rel : removed) writeFile(ws / rel, "x");
  for (const std::string& rel : kept) writeFile(ws / rel, "fica");
  std::filesystem::create_directories(ws / tempBeside("projects/demo/pasta"));
  writeFile(outside / "alvo", "fica");
  writeFile(outside / tempBeside("proj/x"), "fica");
  const std::string link = tempBeside("projects/demo/link");
  ASSERT_EQ(symlink((outside / "alvo").c_str(), (ws / link).c_str()), 0);
  ASSERT_EQ(symlink((outside / "proj").c_str(), (ws / "projects/fora").c_str()), 0);
  ASSERT_EQ(symlink((outside / "proj").c_str(), (ws / "projects/.zm-import-link01").c_str()), 0);

  testing::LogCapture log;
  sweepWorkFiles(ws.path());
  for (const std::string& rel : removed) EXPECT_FALSE(exists(ws / rel)) << rel;
  EXPECT_FALSE(exists(ws / "projects/.zm-import-a1b2c3"));
  EXPECT_FALSE(std::filesystem::is_symlink(ws / link)) << "a link is removed, not followed";
  for (const std::string& rel : kept) EXPECT_EQ(readFile(ws / rel), "fica") << rel;
  EXPECT_TRUE(std::filesystem::is_directory(ws / tempBeside("projects/demo/pasta")));
  EXPECT_EQ(readFile(outside / "alvo"), "fica");
  EXPECT_EQ(readFile(outside / tempBeside("proj/x")), "fica");
  EXPECT_TRUE(std::filesystem::is_symlink(ws / "projects/.zm-import-link01"));
  EXPECT_EQ(log.lines().size(), removed.size() + 1) << log.text();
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
