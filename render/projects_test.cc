#include "render/projects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/testing_files.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Writes a fixture file; returns its size.
int64_t put(const std::string& path, const std::string& data) {
  testing::writeFile(path, data);
  return static_cast<int64_t>(data.size());
}

void setMtime(const std::string& path, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(ProjectListing, ExportAndWorkingMediaNames) {
  struct {
    const char* name;
    bool exported;
  } cases[] = {
      {"video-final.mp4", true}, {"Clip.MP4", true},          {"anim.gif", true},
      {"cut.webm", true},        {"cam.mp4", true},           {"camera-2 (1).mp4", true},
      {"camera-x.mp4", true},    {"tela.webm", false},        {"TELA.WEBM", false},
      {"camera.webm", false},    {"tela.mp4", false},         {"camera.mp4", false},
      {"tela.gif", false},       {"tela.proxy.mp4", false},   {"video.proxy.mp4", false},
      {"camera-2.mp4", false},   {"camera-98.mp4", false},    {"audio-mic.mp4", false},
      {"audio-.mp4", false},     {"tela-adiada.mp4", false},  {"x.webm.cues.webm", false},
      {"notes.txt", false},      {"music.mp3", false},        {"camera-.mp4", true},
  };
  for (auto& c : cases) EXPECT_EQ(isProjectExport(c.name), c.exported) << c.name;
  EXPECT_TRUE(isProjectWorkingMedia("tela.mov"));
  EXPECT_FALSE(isProjectWorkingMedia("telao.mp4"));
}

TEST(ProjectListing, WalksTheWorkspaceAndBuildsEntries) {
  TempDir ws;
  const std::string marked = R"({"norvVideoProject":1,"createdAt":"2024-01-01T00:00:00Z","name":"  ","durationMs":"12"})";
  int64_t rootBytes = put(ws / "projeto.json", marked) + put(ws / "readme.txt", "hello");

  // A project with two exports and every kind of working media.
  int64_t aBytes = 0;
  aBytes += put(ws / "a/projeto.json",
                R"({"norvVideoProject":true,"createdAt":"2023-05-05T00:00:00Z","name":" Demo <1> ","durationMs":3000.5})");
  aBytes += put(ws / "a/a.mp4", "aaaa");
  aBytes += put(ws / "a/b.gif", "bb");
  for (const char* w : {"tela.webm", "camera.webm", "tela.proxy.mp4", "camera-2.mp4", "audio-mic.mp4",
                        "tela.mp4", "x.webm.cues.webm", "notes.txt"})
    aBytes += put(ws / (std::string("a/") + w), w);
  put(ws / "a/sub/deep.bin", "not counted");
  setMtime(ws / "a/a.mp4", 1709528767);  // 2024-03-04T05:06:07Z
  setMtime(ws / "a/b.gif", 1709528768);

  // Only working media: one entry without video. Its nested project is found too.
  int64_t bBytes = put(ws / "b/projeto.json", R"({"norvVideoProject":{},"createdAt":"2025-01-01T00:00:00Z","name":"B"})") +
                   put(ws / "b/tela.webm", "t") + put(ws / "b/tela.proxy.mp4", "p");
  put(ws / "b/nested/projeto.json", R"({"norvVideoProject":1,"createdAt":"2022-01-01T00:00:00Z","name":"Nested"})");
  put(ws / "b/nested/only.mp4", "o");
  setMtime(ws / "b/nested/only.mp4", 1000000000);  // 2001-09-09T01:46:40Z
  // Same createdAt as b: kept after it (walk order).
  put(ws / "g/projeto.json", R"({"norvVideoProject":0,"createdAt":"2025-01-01T00:00:00Z"})");

  // Never listed.
  for (const char* skipped : {"web", "plugins", "node_modules", ".hidden"}) put(ws / (std::string(skipped) + "/projeto.json"), marked);
  put(ws / "c/projeto.json", "[]");
  put(ws / "d/projeto.json", R"({"norvVideoProject":null,"createdAt":"x"})");
  put(ws / "e/projeto.json", R"({"norvVideoProject":1,)");
  put(ws / "f/projeto.json", R"({"NorvVideoProject":1})");
  put(ws / "h/projeto.json", R"({"norvVideoProject":1} {})");
  fs::create_directories(ws / "i/projeto.json");
  // A link to a folder is not entered; as an entry of the root it counts with its own size.
  ASSERT_EQ(symlink((ws / "a").c_str(), (ws / "link").c_str()), 0);
  rootBytes += static_cast<int64_t>((ws / "a").size());

  Json list = listVideoProjects(ws.path());
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 6u) << json::encode(list).value_or("");

  std::string rootTitle = fs::path(ws.path()).filename().string();
  auto enc = [&](size_t i) { return json::encode(list[i]).value_or("?"); };
  EXPECT_EQ(enc(0),
            R"({"dir":"b","projeto":"b/projeto.json","video":"","videoName":"","hasVideo":false,)"
            R"("createdAt":"2025-01-01T00:00:00Z","durationMs":0,"title":"B","bytes":)" +
                        std::to_string(bBytes) + "}");
  EXPECT_EQ(list[1]["dir"], "g");
  EXPECT_EQ(list[1]["title"], "g");
  EXPECT_EQ(enc(2), R"({"dir":"a","projeto":"a/projeto.json","video":"a/b.gif","videoName":"b.gif","hasVideo":true,)"
                    R"("createdAt":"2024-03-04T05:06:08Z","durationMs":3000.5,"title":"Demo \u003c1\u003e — b","bytes":)" +
                        std::to_string(aBytes) + "}");
  EXPECT_EQ(list[3]["video"], "a/a.mp4");
  EXPECT_EQ(list[3]["title"], "Demo <1> \u2014 a");
  EXPECT_EQ(list[3]["createdAt"], "2024-03-04T05:06:07Z");
  EXPECT_EQ(enc(4), R"({"dir":"","projeto":"projeto.json","video":"","videoName":"","hasVideo":false,)"
                    R"("createdAt":"2024-01-01T00:00:00Z","durationMs":0,"title":")" +
                        rootTitle + R"(","bytes":)" + std::to_string(rootBytes) + "}");
  EXPECT_EQ(enc(5), R"({"dir":"b/nested","projeto":"b/nested/projeto.json","video":"b/nested/only.mp4",)"
                    R"("videoName":"only.mp4","hasVideo":true,"createdAt":"2001-09-09T01:46:40Z","durationMs":0,)"
                    R"("title":"Nested","bytes":)" +
                        std::to_string(fs::file_size(ws / "b/nested/projeto.json") + 1) + "}");
}

TEST(ProjectListing, EmptyWorkspace) {
  TempDir ws;
  put(ws / "projects/x/tela.webm", "t");
  EXPECT_EQ(listVideoProjects(ws.path()), Json::array());
  EXPECT_EQ(listVideoProjects(ws / "missing"), Json::array());
}

TEST(TakenScreen, OnlyRegularFilesInsideTheTemporaryFolder) {
  TempDir tmp, other, ws;
  put(tmp / "rec.webm", "screen");
  put(other / "secret.txt", "secret");
  put(tmp / "ws/p/tela.webm", "stored");
  fs::create_directories(tmp / "dir");
  ASSERT_EQ(symlink((other / "secret.txt").c_str(), (tmp / "out-link").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "rec.webm").c_str(), (tmp / "in-link").c_str()), 0);
  ASSERT_EQ(symlink(tmp.path().c_str(), (other / "tmp-link").c_str()), 0);
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  char buf[PATH_MAX];
  std::string realRec = realpath((tmp / "rec.webm").c_str(), buf);

  struct {
    std::string path;
    std::string tempFolder;
    std::string workspace;
    bool ok;
  } cases[] = {
      {tmp / "rec.webm", tmp.path(), ws.path(), true},
      {tmp / "sub/../rec.webm", tmp.path(), ws.path(), true},
      {tmp / "in-link", tmp.path(), ws.path(), true},
      {other / "tmp-link/rec.webm", other / "tmp-link", ws.path(), true},  // a linked temp folder
      {"rec.webm", tmp.path(), ws.path(), false},
      {other / "secret.txt", tmp.path(), ws.path(), false},
      {tmp / "../" + fs::path(other.path()).filename().string() + "/secret.txt", tmp.path(), ws.path(), false},
      {tmp / "out-link", tmp.path(), ws.path(), false},
      {tmp / "ws/p/tela.webm", tmp.path(), tmp / "ws", false},  // a workspace inside the temp folder
      {tmp / "dir", tmp.path(), ws.path(), false},
      {tmp / "fifo", tmp.path(), ws.path(), false},
      {tmp.path(), tmp.path(), ws.path(), false},
      {tmp / "missing.webm", tmp.path(), ws.path(), false},
      {"", tmp.path(), ws.path(), false},
  };
  for (auto& c : cases) {
    std::string real;
    auto fd = openTakenScreen(c.path, c.tempFolder, c.workspace, &real);
    EXPECT_EQ(fd.has_value(), c.ok) << c.path;
    if (!fd) continue;
    char got[16] = {};
    EXPECT_EQ(read(*fd, got, sizeof got), 6);
    EXPECT_STREQ(got, "screen");
    EXPECT_EQ(real, realRec);
    close(*fd);
  }
  EXPECT_EQ(rfc3339UTC(0), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace zm
