/*
 * Tests the project listing and openTakenScreen. The listing test builds a workspace with projects
 * at several depths, working media, files still being written, skipped folders, malformed
 * documents and a folder link, then checks the count, the order and the exact encoded fields of
 * each entry. The taken-screen test builds a temporary folder with recordings, impostor files,
 * links and a FIFO, and checks which paths open, the real path reported and the bytes read.
 */
#include "render/projects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/testing_files.h"
#include "core/work_files.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

// Writes a fixture file; returns its size.
int64_t put(const std::string& path, const std::string& data) {
  // Returning the size lets a test sum a project's expected "bytes" as it writes the fixtures.
  testing::writeFile(path, data);
  return static_cast<int64_t>(data.size());
}

void setMtime(const std::string& path, time_t t) {
  // Access and modification times are both set; AT_SYMLINK_NOFOLLOW changes the named entry
  // itself, not a link's target.
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// camera-<n>.mp4 is working media only when <n> is one or more digits, so "camera-2 (1).mp4",
// "camera-x.mp4" and "camera-.mp4" are reported as exports; a name without an output format's
// extension is never one.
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
  // "tela." matches with any extension, but only with the dot, so "telao.mp4" is not working
  // media.
  EXPECT_TRUE(isProjectWorkingMedia("tela.mov"));
  EXPECT_FALSE(isProjectWorkingMedia("telao.mp4"));
}

TEST(ProjectListing, WalksTheWorkspaceAndBuildsEntries) {
  TempDir ws;
  // The marker only has to be present and not null; a blank name falls back to the folder's name,
  // and a durationMs given as a string is ignored, leaving 0.
  const std::string marked = R"({"norvVideoProject":1,"createdAt":"2024-01-01T00:00:00Z","name":"  ","durationMs":"12"})";
  // The workspace root is itself a project here; readme.txt adds to its bytes.
  int64_t rootBytes = put(ws / "projeto.json", marked) + put(ws / "readme.txt", "hello");

  // A project with two exports and every kind of working media.
  int64_t aBytes = 0;
  aBytes += put(ws / "a/projeto.json",
                R"({"norvVideoProject":true,"createdAt":"2023-05-05T00:00:00Z","name":" Demo <1> ","durationMs":3000.5})");
  aBytes += put(ws / "a/a.mp4", "aaaa");
  aBytes += put(ws / "a/b.tmp.gif", "bb");  // a user's name in an old work file's shape
  // Working media, plain files and dot files all count toward the project's bytes, but none of
  // them is listed as a video.
  for (const char* w : {"tela.webm", "camera.webm", "tela.proxy.mp4", "camera-2.mp4", "audio-mic.mp4",
                        "tela.mp4", "x.webm.cues.webm", "notes.txt", "roteiro.tmp", "c.webm.part", ".ZM-notas"})
    aBytes += put(ws / (std::string("a/") + w), w);
  // A subfolder is passed over by the size count, so its files add nothing.
  put(ws / "a/sub/deep.bin", "not counted");
  // Files still being written (or left by a crash): neither counted nor listed as a video.
  for (const std::string& w : {toolOutputName("final.mp4"), std::string(".zm-store-Ab12Cd"), partName("c.webm"),
                                tempBeside("projeto.json"), tempBeside("z.gif")})
    put(ws / ("a/" + w), "trabalho em curso");
  // Each export's createdAt is its file's modification time, not the document's createdAt.
  setMtime(ws / "a/a.mp4", 1709528767);  // 2024-03-04T05:06:07Z
  setMtime(ws / "a/b.tmp.gif", 1709528768);

  // Only working media: one entry without video. Its nested project is found too.
  int64_t bBytes = put(ws / "b/projeto.json", R"({"norvVideoProject":{},"createdAt":"2025-01-01T00:00:00Z","name":"B"})") +
                   put(ws / "b/tela.webm", "t") + put(ws / "b/tela.proxy.mp4", "p");
  // A project inside another project's folder gets its own entry, since the walk enters every
  // folder that is not skipped.
  put(ws / "b/nested/projeto.json", R"({"norvVideoProject":1,"createdAt":"2022-01-01T00:00:00Z","name":"Nested"})");
  put(ws / "b/nested/only.mp4", "o");
  setMtime(ws / "b/nested/only.mp4", 1000000000);  // 2001-09-09T01:46:40Z
  // Same createdAt as b: kept after it (walk order).
  put(ws / "g/projeto.json", R"({"norvVideoProject":0,"createdAt":"2025-01-01T00:00:00Z"})");

  // Never listed.
  for (const char* skipped : {"web", "plugins", "node_modules", ".hidden"}) put(ws / (std::string(skipped) + "/projeto.json"), marked);
  // Each of these fails one check: a non-object root, a null marker, unfinished JSON, a marker in
  // another letter case, and trailing text after the object; "i" holds a folder named like the
  // document.
  put(ws / "c/projeto.json", "[]");
  put(ws / "d/projeto.json", R"({"norvVideoProject":null,"createdAt":"x"})");
  put(ws / "e/projeto.json", R"({"norvVideoProject":1,)");
  put(ws / "f/projeto.json", R"({"NorvVideoProject":1})");
  put(ws / "h/projeto.json", R"({"norvVideoProject":1} {})");
  fs::create_directories(ws / "i/projeto.json");
  // A link to a folder is not entered; as an entry of the root it counts with its own size.
  ASSERT_EQ(symlink((ws / "a").c_str(), (ws / "link").c_str()), 0);
  // lstat sees the link itself, so it adds its own size to the root's bytes and its target is not
  // walked again.
  rootBytes += static_cast<int64_t>((ws / "a").size());

  Json list = listVideoProjects(ws.path());
  ASSERT_TRUE(list.is_array());
  // Six entries: b, g, the two exports of a, the root project and b/nested.
  ASSERT_EQ(list.size(), 6u) << json::encode(list).value_or("");

  std::string rootTitle = fs::path(ws.path()).filename().string();
  auto enc = [&](size_t i) { return json::encode(list[i]).value_or("?"); };
  // Without an export the entry has empty video fields and takes the document's createdAt; a
  // missing durationMs stays 0.
  EXPECT_EQ(enc(0),
            R"({"dir":"b","projeto":"b/projeto.json","video":"","videoName":"","hasVideo":false,)"
            R"("createdAt":"2025-01-01T00:00:00Z","durationMs":0,"title":"B","bytes":)" +
                        std::to_string(bBytes) + "}");
  // g has no name, so its title is the folder's name.
  EXPECT_EQ(list[1]["dir"], "g");
  EXPECT_EQ(list[1]["title"], "g");
  // With two exports each title gets a dash and the export's name minus its last extension, so
  // "b.tmp.gif" gives "b.tmp"; its time is one second later than a.mp4's, which puts it first. The
  // encoder escapes the angle brackets.
  EXPECT_EQ(enc(2), R"({"dir":"a","projeto":"a/projeto.json","video":"a/b.tmp.gif","videoName":"b.tmp.gif","hasVideo":true,)"
                    R"("createdAt":"2024-03-04T05:06:08Z","durationMs":3000.5,"title":"Demo \u003c1\u003e — b.tmp","bytes":)" +
                        std::to_string(aBytes) + "}");
  EXPECT_EQ(list[3]["video"], "a/a.mp4");
  EXPECT_EQ(list[3]["title"], "Demo <1> \u2014 a");
  EXPECT_EQ(list[3]["createdAt"], "2024-03-04T05:06:07Z");
  // The root project has an empty dir and a bare document path.
  EXPECT_EQ(enc(4), R"({"dir":"","projeto":"projeto.json","video":"","videoName":"","hasVideo":false,)"
                    R"("createdAt":"2024-01-01T00:00:00Z","durationMs":0,"title":")" +
                        rootTitle + R"(","bytes":)" + std::to_string(rootBytes) + "}");
  // A single export keeps the plain title; bytes are the document's size plus the one-byte video.
  EXPECT_EQ(enc(5), R"({"dir":"b/nested","projeto":"b/nested/projeto.json","video":"b/nested/only.mp4",)"
                    R"("videoName":"only.mp4","hasVideo":true,"createdAt":"2001-09-09T01:46:40Z","durationMs":0,)"
                    R"("title":"Nested","bytes":)" +
                        std::to_string(fs::file_size(ws / "b/nested/projeto.json") + 1) + "}");
}

// A folder without a document yields no entry, and a missing root yields an empty array instead of
// a failure.
TEST(ProjectListing, EmptyWorkspace) {
  TempDir ws;
  put(ws / "projects/x/tela.webm", "t");
  EXPECT_EQ(listVideoProjects(ws.path()), Json::array());
  EXPECT_EQ(listVideoProjects(ws / "missing"), Json::array());
}

TEST(TakenScreen, OnlyRecordingsInsideTheTemporaryFolder) {
  TempDir tmp, other, ws;
  // rec.webm and phone.mp4 are accepted below, while notes.webm, playlist.webm and short.webm,
  // named like recordings, are refused for their content.
  const std::string webm = std::string("\x1a\x45\xdf\xa3", 4) + "screen";
  const std::string mp4 = std::string("\0\0\0\x18", 4) + "ftypisom";
  put(tmp / "rec.webm", webm);
  put(tmp / "phone.mp4", mp4);
  put(tmp / "notes.webm", "plain text under a recording's name");
  put(tmp / "playlist.webm", "#EXTM3U\n" + other / "secret.mp4" + "\n");
  put(tmp / "short.webm", std::string("\x1a\x45", 2));
  put(other / "secret.txt", "secret");
  put(tmp / "ws/p/tela.webm", webm);
  fs::create_directories(tmp / "dir");
  // One link leads out of the temporary folder, one points at a recording beside it, and one
  // reaches the temporary folder from another folder.
  ASSERT_EQ(symlink((other / "secret.txt").c_str(), (tmp / "out-link").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "rec.webm").c_str(), (tmp / "in-link").c_str()), 0);
  ASSERT_EQ(symlink(tmp.path().c_str(), (other / "tmp-link").c_str()), 0);
  // A FIFO is no regular file, so the lstat check refuses it before any open.
  ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
  char buf[PATH_MAX];
  // Real paths are compared, so the expected folder is resolved the way openTakenScreen resolves
  // it.
  const std::string tmpReal = realpath(tmp.path().c_str(), buf);

  struct {
    std::string path;
    std::string tempFolder;
    std::string workspace;
    const char* opened;  // the real file's name in the temporary folder; nullptr when refused
  } cases[] = {
      {tmp / "rec.webm", tmp.path(), ws.path(), "rec.webm"},
      {tmp / "sub/../rec.webm", tmp.path(), ws.path(), "rec.webm"},
      {tmp / "phone.mp4", tmp.path(), ws.path(), "phone.mp4"},
      {other / "tmp-link/rec.webm", other / "tmp-link", ws.path(), "rec.webm"},  // a linked temp folder
      {tmp / "in-link", tmp.path(), ws.path(), nullptr},  // a link, even to a recording beside it
      {tmp / "notes.webm", tmp.path(), ws.path(), nullptr},
      {tmp / "playlist.webm", tmp.path(), ws.path(), nullptr},
      {tmp / "short.webm", tmp.path(), ws.path(), nullptr},
      {"rec.webm", tmp.path(), ws.path(), nullptr},
      {other / "secret.txt", tmp.path(), ws.path(), nullptr},
      {tmp / "../" + fs::path(other.path()).filename().string() + "/secret.txt", tmp.path(), ws.path(), nullptr},
      {tmp / "out-link", tmp.path(), ws.path(), nullptr},
      {tmp / "ws/p/tela.webm", tmp.path(), tmp / "ws", nullptr},  // a workspace inside the temp folder
      {tmp / "dir", tmp.path(), ws.path(), nullptr},
      {tmp / "fifo", tmp.path(), ws.path(), nullptr},
      {tmp.path(), tmp.path(), ws.path(), nullptr},
      {tmp / "missing.webm", tmp.path(), ws.path(), nullptr},
      {"", tmp.path(), ws.path(), nullptr},
  };
  // A link as the last component is refused even when it points at a recording, while a link among
  // the folders on the way is followed; a relative path, the temporary folder itself, a workspace
  // inside it and ".." leading out are all refused.
  for (auto& c : cases) {
    std::string real;
    auto fd = openTakenScreen(c.path, c.tempFolder, c.workspace, &real);
    EXPECT_EQ(fd.has_value(), c.opened != nullptr) << c.path;
    if (!fd) continue;
    // "sub/../rec.webm" opens only because the path is normalized as text before lstat, as no
    // "sub" folder exists; the reported path is the resolved one under tmpReal.
    EXPECT_EQ(real, tmpReal + "/" + c.opened) << c.path;
    char got[32] = {};
    ssize_t n = read(*fd, got, sizeof got);  // read from the start: the check leaves the position alone
    // 32 bytes exceed every fixture here, so the whole file content is compared.
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), readFile(real)) << c.path;
    close(*fd);
  }
  // Time zero formats as the epoch, to the second, with a "Z" suffix.
  EXPECT_EQ(rfc3339UTC(0), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace zm
