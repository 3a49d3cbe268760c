// Video projects over real HTTP with real ffmpeg: the save, the listing, track serving, the
// camera import and the reaction compose.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing_media.h"
#include "tests/harness.h"

namespace zm::testing {
namespace {

namespace fs = std::filesystem;

// Small media made once for the whole suite.
struct Media {
  // Holds the files ffmpegTo writes; the tests later read live.webm back from it by path, so it
  // lives as long as the shared media.
  TempDir dir;
  std::string liveWebm;  // 2 s, 160x120, with sound, written to a pipe (no cues, no duration)
  std::string silentWebm;  // 1 s, 96x64, video only, piped
  std::string mp4;       // 1 s H.264
};

// Shared by every Projects test and made once per run; the null check in SetUpTestSuite keeps a
// second call from building the media again, and TearDownTestSuite resets it to null so a later
// setup would rebuild it.
Media* media = nullptr;

// Runs ffmpeg on lavfi sources; `piped` writes the container to a pipe, as a browser recorder
// does (a WebM without cues or duration).
std::string ffmpegTo(const std::string& args, const std::string& out, bool piped) {
  // A piped run sends the container to standard output and lets the shell redirect it into `out`;
  // otherwise ffmpeg is handed `out` as its own output file.
  std::string cmd = "ffmpeg -v error -y " + args + (piped ? " pipe:1 > '" + out + "'" : " '" + out + "'");
  // Standard error is thrown away; a failing run records a test failure with the command but still
  // returns whatever `out` holds, which SetUp then checks for emptiness.
  EXPECT_EQ(sh(cmd + " 2>/dev/null"), 0) << cmd;
  return readFile(out);
}

// Each test gets a fresh server and its own temporary folder, while the encoded media come from
// the suite-wide `media`.
class Projects : public ::testing::Test {
 protected:
  // Encodes a 2 s piped WebM with sound, a 1 s piped WebM without sound and a 1 s H.264 MP4
  // written to a named file.
  static void SetUpTestSuite() {
    if (media) return;
    media = new Media;
    media->liveWebm = ffmpegTo(
        "-f lavfi -i testsrc=size=160x120:rate=30:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
        "-c:v libvpx -deadline realtime -c:a libopus -f webm",
        media->dir / "live.webm", true);
    media->silentWebm =
        ffmpegTo("-f lavfi -i testsrc=size=96x64:rate=30:duration=1 -c:v libvpx -deadline realtime -f webm",
                 media->dir / "silent.webm", true);
    media->mp4 = ffmpegTo(
        "-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v libx264 -pix_fmt yuv420p -f mp4",
        media->dir / "clip.mp4", false);
  }

  // Runs after the last test of the suite, so no test sees `media` freed.
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
  }

  // Only liveWebm and mp4 are checked here; `tmp` is already built as a member, so the server's
  // TMPDIR points at a folder that exists before it starts.
  void SetUp() override {
    ASSERT_FALSE(media->liveWebm.empty());
    ASSERT_FALSE(media->mp4.empty());
    srv = std::make_unique<Server>(ServerOptions{.env = {{"TMPDIR", tmp.path()}}});
  }

  // Sends the form with its own multipart Content-Type, which carries the boundary the body was
  // built with.
  HttpReply post(const std::string& target, const Multipart& m) {
    return srv->request("POST", target, m.body(), {{"Content-Type", m.contentType()}});
  }

  // Nothing a request kept in the temporary folder outlives it.
  void expectNoScratchLeft() {
    // Every entry whose name starts with "vexa-" fails the test; files a test placed there itself
    // under other names, such as stub-calls or rec-1.webm, pass.
    for (auto& e : fs::directory_iterator(tmp.path())) {
      std::string n = e.path().filename().string();
      EXPECT_NE(n.rfind("vexa-", 0), 0u) << n;
    }
  }

  // Declared before `srv`, so the server is destroyed first and never outlives the folder it was
  // told to use.
  TempDir tmp;  // the server's system temporary folder, outside the workspace
  std::unique_ptr<Server> srv;
};

// Reads only the first video stream, one bare value per line; trailing line breaks are stripped,
// so width and height come back as "96\n64", and a piped WebM's format duration comes back as
// "N/A".
std::string probe(const std::string& path, const std::string& entries) {
  std::string out = shOut("ffprobe -v error -select_streams v:0 -show_entries " + entries +
                          " -of default=nw=1:nk=1 '" + path + "'");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Polls every 50 ms until the file exists with at least one byte; an empty file that is still
// being written does not count.
bool waitFor(const std::string& path, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Sets both the access and the modification time to `t` whole seconds, so the listing's dates can
// be predicted to the second.
void setMtime(const std::string& path, time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

// Leading space, trailing line break and a music file name padded with spaces and carrying a
// folder: the save must keep this text byte for byte.
const std::string kDoc =
    " {\"norvVideoProject\":1, \"edit\": {\"music\": {\"id\": \"file\", \"file\": \" songs/theme.mp3 \"}}}\n";

TEST_F(Projects, SaveStoresTracksMusicAndTheDocumentAsSent) {
  Multipart m;
  // The folder name is padded with spaces and the camera name carries a folder; the reply shows
  // both trimmed to projects/p1 and cam.mp4.
  m.field("dir", "  projects/p1 ")
      .field("projeto", kDoc)
      .field("cameraName", "sub/cam.mp4")
      .file("screen", "blob", media->liveWebm, "video/webm")
      .file("camera", "blob", media->mp4, "video/mp4")
      .file("music", "theme.mp3", "ID3 music bytes");
  HttpReply r = post("/api/video/project", m);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            "{\"camera\":\"projects/p1/cam.mp4\",\"dir\":\"projects/p1\",\"music\":\"projects/p1/theme.mp3\","
            "\"ok\":true,\"projeto\":\"projects/p1/projeto.json\",\"screen\":\"projects/p1/tela.webm\"}\n");
  EXPECT_EQ(readFile(srv->path("projects/p1/projeto.json")), kDoc);
  EXPECT_EQ(readFile(srv->path("projects/p1/cam.mp4")), media->mp4);
  EXPECT_EQ(readFile(srv->path("projects/p1/theme.mp3")), "ID3 music bytes");
  // The screen went through the cue remux: it now knows its duration.
  std::string screen = srv->path("projects/p1/tela.webm");
  // Any difference from the upload shows the remux ran; 529 confirms the source itself had no
  // duration, so the duration seen at 530 comes from the server.
  EXPECT_NE(readFile(screen), media->liveWebm);
  EXPECT_EQ(probe(media->dir / "live.webm", "format=duration"), "N/A");
  EXPECT_NE(probe(screen, "format=duration"), "N/A");
  expectNoScratchLeft();
  // Preview proxies are built in the background.
  EXPECT_TRUE(waitFor(srv->path("projects/p1/tela.proxy.mp4"), std::chrono::seconds(60)));
}

// A save that rewrites the take leaves a proxy of the old take behind; the background pass
// sees it is older than its source and builds it again.
TEST_F(Projects, SaveRebuildsTheProxyOfARewrittenTake) {
  // Saves only a screen track to projects/p2 each time, so the second call replaces the first
  // take.
  auto save = [&](const std::string& webm) {
    Multipart m;
    m.field("dir", "projects/p2").field("projeto", "{}").file("screen", "blob", webm, "video/webm");
    EXPECT_EQ(post("/api/video/project", m).status, 200);
  };
  // The first take is 96x64, so its proxy must report those dimensions before the second take
  // arrives.
  const std::string proxy = srv->path("projects/p2/tela.proxy.mp4");
  save(media->silentWebm);
  ASSERT_TRUE(waitFor(proxy, std::chrono::seconds(60)));
  EXPECT_EQ(probe(proxy, "stream=width,height"), "96\n64");

  // The 160x120 take replaces the old one; the loop polls the proxy for up to 60 s at 100 ms steps
  // until the new dimensions appear.
  save(media->liveWebm);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (probe(proxy, "stream=width,height") != "160\n120" && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(probe(proxy, "stream=width,height"), "160\n120") << "the proxy still shows the old take";
}

// The screen of p3 is a captured take: the chunk upload stored the recorder's stream as it
// came. The first save brings those very bytes and must still give the track its duration and
// cues. Later saves that bring tracks the folder already holds (the take as recorded, or the
// stored remux that the editor read back) rewrite neither them nor their proxies; a changed
// camera still gets a new proxy, and the screen's stays.
TEST_F(Projects, SaveOfUnchangedTracksRewritesNothing) {
  // Every save in this test must give the same reply, with the default track names tela.webm and
  // camera.webm.
  auto save = [&](const std::string& screen, const std::string& camera) {
    Multipart m;
    m.field("dir", "projects/p3")
        .field("projeto", "{}")
        .file("screen", "blob", screen, "video/webm")
        .file("camera", "blob", camera, "video/webm");
    HttpReply r = post("/api/video/project", m);
    EXPECT_EQ(r.body,
              "{\"camera\":\"projects/p3/camera.webm\",\"dir\":\"projects/p3\",\"ok\":true,"
              "\"projeto\":\"projects/p3/projeto.json\",\"screen\":\"projects/p3/tela.webm\"}\n");
  };
  // Counts appearances of a log line; searching from at + 1 finds each occurrence, so two builds
  // of one proxy count as 2.
  auto count = [&](const std::string& text) {
    std::string log = srv->log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
  };
  const std::vector<std::string> files = {"tela.webm", "camera.webm", "tela.proxy.mp4", "camera.proxy.mp4"};
  // Inode plus modification time to the nanosecond: a file replaced by rename gets a new inode and
  // one rewritten in place a new time, so either shows as a change.
  auto identity = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat(srv->path("projects/p3/" + name).c_str(), &st), 0) << name;
    return std::to_string(st.st_ino) + "@" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
  };
  const std::string screen = srv->path("projects/p3/tela.webm");
  // Uploads the take in 4096-byte chunks at their offsets, as the recorder does, so tela.webm ends
  // up holding exactly the piped bytes.
  for (size_t off = 0; off < media->liveWebm.size(); off += 4096) {
    HttpReply r = srv->request("POST", "/api/rec/chunk?rec=p3&kind=screen&offset=" + std::to_string(off),
                               media->liveWebm.substr(off, 4096));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  ASSERT_EQ(readFile(screen), media->liveWebm);
  const std::string kCuesId = "\x1C\x53\xBB\x6B";
  // The uploaded take lacks these bytes, so finding them after the first save proves the save
  // wrote them.
  ASSERT_EQ(media->liveWebm.find(kCuesId), std::string::npos);

  // The save brings the same bytes the folder already holds, yet this first save must still remux
  // them.
  save(media->liveWebm, media->silentWebm);
  EXPECT_NE(probe(screen, "format=duration"), "N/A") << "the captured take's first save left it without a duration";
  EXPECT_NE(readFile(screen).find(kCuesId), std::string::npos) << "the captured take's first save left it without cues";
  // Both proxies must be built before identities are taken, or a proxy still being written would
  // change later and look like a rewrite.
  ASSERT_TRUE(srv->waitLog("[proxy] pregen camera.webm pronto", std::chrono::seconds(60))) << srv->log();
  ASSERT_TRUE(srv->waitLog("[proxy] pregen tela.webm pronto", std::chrono::seconds(60))) << srv->log();
  std::map<std::string, std::string> before;
  for (const auto& f : files) before[f] = identity(f);

  struct Case {
    const char* name;
    std::string screen, camera;
  } cases[] = {
      {"the same uploads", media->liveWebm, media->silentWebm},
      {"the stored tracks read back", readFile(srv->path("projects/p3/tela.webm")),
       readFile(srv->path("projects/p3/camera.webm"))},
  };
  // Only the two tracks are compared here; both saves must leave their inode and time untouched.
  for (const Case& c : cases) {
    save(c.screen, c.camera);
    for (const auto& f : {"tela.webm", "camera.webm"}) EXPECT_EQ(identity(f), before[f]) << c.name << ": " << f;
  }

  // A new camera: its proxy is built again, once the passes of the saves above had their turn.
  save(media->liveWebm, media->liveWebm);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for a second build of the camera proxy; the first one came from the save at 596.
  while (count("[proxy] pregen camera.webm pronto") < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(probe(srv->path("projects/p3/camera.proxy.mp4"), "stream=width,height"), "160\n120");
  // Exactly two camera proxy builds and one screen proxy build: the unchanged saves started none.
  EXPECT_EQ(count("[proxy] pregen camera.webm pronto"), 2) << srv->log();
  EXPECT_EQ(count("[proxy] pregen tela.webm pronto"), 1) << srv->log();
  EXPECT_EQ(identity("tela.webm"), before["tela.webm"]);
  EXPECT_EQ(identity("tela.proxy.mp4"), before["tela.proxy.mp4"]);
}

// Each case gives a screen and a camera name and the file names the server must pick for them;
// names that are empty, are only dots or reach outside the folder fall back to tela.webm and
// camera.webm.
TEST_F(Projects, SaveDefaultsAndNamesThatWouldLeaveTheFolder) {
  const std::string text = "screen-bytes";
  struct {
    const char* screenName;
    const char* cameraName;
    const char* screenFile;
    const char* cameraFile;
    // Most cases send plain text, which no remux would change; the last sends a real take, so an
    // unexpected remux would show as changed bytes.
    const std::string* screen;
  } cases[] = {
      {nullptr, nullptr, "tela.webm", "camera.webm", &text},
      {"", " . ", "tela.webm", "camera.webm", &text},
      {"..", "a/..", "tela.webm", "camera.webm", &text},
      {"/", "x\\y.webm", "tela.webm", "camera.webm", &text},
      // A real recording that a remux would change: ".WEBM" is not ".webm", so none runs.
      {"clip.WEBM", "../../../outside.webm", "clip.WEBM", "outside.webm", &media->liveWebm},
  };
  // Each case gets its own folder, projects/d0 to projects/d4.
  int i = 0;
  for (auto& c : cases) {
    std::string dir = "projects/d" + std::to_string(i++);
    Multipart m;
    m.field("dir", dir).field("projeto", "{}");
    if (c.screenName) m.field("screenName", c.screenName);
    if (c.cameraName) m.field("cameraName", c.cameraName);
    // The camera bytes are plain text in every case, stored under the chosen camera name.
    m.file("screen", "s", *c.screen).file("camera", "c", "camera-bytes");
    HttpReply r = post("/api/video/project", m);
    EXPECT_EQ(r.body, "{\"camera\":\"" + dir + "/" + c.cameraFile + "\",\"dir\":\"" + dir +
                          "\",\"ok\":true,\"projeto\":\"" + dir + "/projeto.json\",\"screen\":\"" + dir + "/" +
                          c.screenFile + "\"}\n");
    // Not a WebM that ffmpeg can read, or not remuxed at all: stored as sent.
    EXPECT_EQ(readFile(srv->path(dir + "/" + c.screenFile)), *c.screen) << c.screenFile;
    EXPECT_EQ(readFile(srv->path(dir + "/" + c.cameraFile)), "camera-bytes");
  }
  // "../../../outside.webm" was reduced to its last part inside d4, so nothing landed at the
  // workspace root or in projects/.
  EXPECT_FALSE(exists(srv->path("outside.webm")));
  EXPECT_FALSE(exists(srv->path("projects/tela.webm")));

  // The workspace root as the project folder; a music name that is refused is not stored.
  Multipart m;
  // No dir field: the project goes to the workspace root, and the reply carries no music entry
  // because the name ".." is refused.
  m.field("projeto", R"({"edit":{"music":{"id":"file","file":".."}}})").file("screen", "s", "x").file("music", "m", "y");
  EXPECT_EQ(post("/api/video/project", m).body,
            "{\"dir\":\"\",\"ok\":true,\"projeto\":\"projeto.json\",\"screen\":\"tela.webm\"}\n");
  EXPECT_EQ(readFile(srv->path("tela.webm")), "x");
}

// Saves a live WebM as the screen (tela.webm, a remux candidate) and imports it as a camera.
void saveAndImportLiveWebm(Server& srv, const std::string& webm) {
  // The screen is stored as tela.webm, a name the save remuxes.
  Multipart save;
  save.field("dir", "p").field("projeto", "{}").file("screen", "s", webm, "video/webm");
  EXPECT_EQ(srv.request("POST", "/api/video/project", save.body(), {{"Content-Type", save.contentType()}}).body,
            "{\"dir\":\"p\",\"ok\":true,\"projeto\":\"p/projeto.json\",\"screen\":\"p/tela.webm\"}\n");
  // The camera import keeps the given name Live.webm, so both uploads reach the WebM handling.
  Multipart cam;
  cam.field("dir", "p").field("name", "Live.webm").file("file", "c", webm, "video/webm");
  EXPECT_EQ(srv.request("POST", "/api/video/camera", cam.body(), {{"Content-Type", cam.contentType()}}).body,
            "{\"name\":\"Live.webm\",\"ok\":true,\"path\":\"p/Live.webm\"}\n");
}

// With ZV_NO_FFMPEG set, both uploads are kept byte for byte and nothing is left behind in the
// temporary folder.
TEST_F(Projects, WithoutFfmpegALiveWebmIsStoredUnchanged) {
  ServerOptions o;
  o.env = {{"ZV_NO_FFMPEG", "1"}, {"TMPDIR", tmp.path()}};
  Server bare(o);
  saveAndImportLiveWebm(bare, media->liveWebm);
  EXPECT_EQ(readFile(bare.path("p/tela.webm")), media->liveWebm);
  EXPECT_EQ(readFile(bare.path("p/Live.webm")), media->liveWebm);
  expectNoScratchLeft();
}

TEST_F(Projects, ARemuxThatWritesNothingKeepsTheUploadAsItCame) {
  // An ffmpeg that succeeds without writing anything: the remux output comes out empty.
  makeDirs(srv->path(".vexa-ffmpeg"));
  const std::string stub = srv->path(".vexa-ffmpeg/ffmpeg");
  const std::string calls = tmp / "stub-calls";
  // The stub takes its last argument as the output path, appends that path to `calls`, truncates
  // it to an empty file and exits with 0.
  writeFile(stub, "#!/bin/sh\nfor a; do last=$a; done\necho \"$last\" >> '" + calls + "'\n: > \"$last\"\nexit 0\n");
  ASSERT_EQ(chmod(stub.c_str(), 0755), 0);
  saveAndImportLiveWebm(*srv, media->liveWebm);
  EXPECT_EQ(readFile(srv->path("p/tela.webm")), media->liveWebm);
  EXPECT_EQ(readFile(srv->path("p/Live.webm")), media->liveWebm);
  // Both went through the remux.
  EXPECT_NE(readFile(calls).find("/tela.webm.cues.webm\n"), std::string::npos) << readFile(calls);
  EXPECT_NE(readFile(calls).find("/Live.webm.cues.webm\n"), std::string::npos) << readFile(calls);
  expectNoScratchLeft();
}

TEST_F(Projects, SaveFailures) {
  // A plain file stands where a folder is asked for, both as the folder itself and as a parent of
  // one.
  writeFile(srv->path("plain.txt"), "x");
  writeFile(srv->path("projects/docdir/projeto.json/keep"), "x");  // a folder where the document goes
  // Builds a save form with an optional document and an optional screen upload, so each case drops
  // one part.
  auto form = [](const std::string& dir, const char* projeto, bool screen) {
    Multipart m;
    m.field("dir", dir);
    if (projeto) m.field("projeto", projeto);
    if (screen) m.file("screen", "s.webm", "screen");
    return m;
  };
  struct {
    Multipart m;
    const char* message;
  } cases[] = {
      {form("plain.txt", "{}", true), "Pasta do projeto inválida."},
      {form("plain.txt/x", "{}", true), "Pasta do projeto inválida."},
      {form(".vexa-ffmpeg", "{}", true), "Pasta do projeto inválida."},
      {form("projects/../.Whisper", "{}", true), "Pasta do projeto inválida."},
      {form("projects/a", nullptr, true), "projeto.json ausente."},
      {form("projects/a", " \n\t", true), "projeto.json ausente."},
      {form("projects/a", "{\"a\":", true), "projeto.json inválido."},
      {form("projects/a", "{} {}", true), "projeto.json inválido."},
      {form("projects/a", "{}", false), "Não consegui salvar a trilha da tela."},
      {form("projects/docdir", "{}", true), "Não consegui gravar o projeto.json."},
  };
  // Failures still answer with status 200; the outcome is only in the JSON's ok and message.
  for (auto& c : cases) {
    HttpReply r = post("/api/video/project", c.m);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, std::string("{\"message\":\"") + c.message + "\",\"ok\":false}\n");
  }
  // The folder is made before the document is looked at.
  EXPECT_TRUE(exists(srv->path("projects/a")));
  // The document check failed before any track was written.
  EXPECT_FALSE(exists(srv->path("projects/a/tela.webm")));

  // A JSON body on the save route is refused as a whole, before any field is read.
  HttpReply notForm = srv->request("POST", "/api/video/project", "{}", {{"Content-Type", "application/json"}});
  EXPECT_EQ(notForm.body, "{\"message\":\"Envio inválido.\",\"ok\":false}\n");
  HttpReply get = srv->get("/api/video/project");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "use POST\n");

  // Any JSON value is a document; the listing passes over one that is not a project.
  EXPECT_EQ(post("/api/video/project", form("projects/arr", "[]", true)).body,
            "{\"dir\":\"projects/arr\",\"ok\":true,\"projeto\":\"projects/arr/projeto.json\","
            "\"screen\":\"projects/arr/tela.webm\"}\n");
  EXPECT_EQ(readFile(srv->path("projects/arr/projeto.json")), "[]");
  EXPECT_EQ(srv->get("/api/video/projects").body, "{\"ok\":true,\"projects\":null}\n");
  expectNoScratchLeft();
}

// screenPath names a finished take in the server's temporary folder; the save moves it into the
// project and refuses anything else.
TEST_F(Projects, ScreenPathIsTakenOnlyFromTheTemporaryFolder) {
  TempDir outside;
  // A real take, then a text file with a take's name, a symlink to a real take inside the folder,
  // a symlink pointing outside it, and a folder with a .webm name.
  writeFile(tmp / "rec-1.webm", media->silentWebm);
  writeFile(tmp / "notes.webm", "plain text under a recording's name");
  writeFile(tmp / "rec-2.webm", media->silentWebm);
  ASSERT_EQ(symlink((tmp / "rec-2.webm").c_str(), (tmp / "rec-link.webm").c_str()), 0);
  writeFile(outside / "secret.webm", "secret");
  ASSERT_EQ(symlink((outside / "secret.webm").c_str(), (tmp / "link.webm").c_str()), 0);
  makeDirs(tmp / "folder.webm");

  // The path is padded with spaces, so the accepted case also shows it is trimmed.
  auto save = [&](const std::string& dir, const std::string& screenPath) {
    Multipart m;
    m.field("dir", dir).field("projeto", "{}").field("screenPath", " " + screenPath + " ");
    return post("/api/video/project", m).body;
  };
  EXPECT_EQ(save("projects/s", tmp / "rec-1.webm"),
            "{\"dir\":\"projects/s\",\"ok\":true,\"projeto\":\"projects/s/projeto.json\","
            "\"screen\":\"projects/s/tela.webm\"}\n");
  EXPECT_EQ(readFile(srv->path("projects/s/tela.webm")), media->silentWebm);
  EXPECT_FALSE(exists(tmp / "rec-1.webm"));  // taken over

  const std::string refused = "{\"message\":\"Não consegui salvar a trilha da tela.\",\"ok\":false}\n";
  // Each of these is refused: text under a take's name, both symlinks, a file outside, a folder, a
  // missing file, a path that climbs out through "..", and a bare relative name.
  for (std::string p : {tmp / "notes.webm", tmp / "rec-link.webm", outside / "secret.webm", tmp / "link.webm",
                        tmp / "folder.webm", tmp / "missing.webm",
                        tmp / "../" + fs::path(outside.path()).filename().string() + "/secret.webm",
                        std::string("secret.webm")})
    EXPECT_EQ(save("projects/r", p), refused) << p;
  // Refused sources keep their bytes, and the symlinks stay as links.
  EXPECT_EQ(readFile(outside / "secret.webm"), "secret");
  EXPECT_TRUE(exists(tmp / "link.webm"));
  EXPECT_EQ(readFile(tmp / "notes.webm"), "plain text under a recording's name");  // refused files stay
  EXPECT_TRUE(fs::is_symlink(tmp / "rec-link.webm"));
  EXPECT_EQ(readFile(tmp / "rec-2.webm"), media->silentWebm);
  EXPECT_FALSE(exists(srv->path("projects/r/tela.webm")));
}

TEST(ProjectsScreenPath, AWorkspaceInsideTheTemporaryFolderKeepsItsFiles) {
  // The workspace lies inside the server's temporary folder.
  std::string base = (getenv("TMPDIR") && *getenv("TMPDIR")) ? getenv("TMPDIR") : "/tmp";
  Server srv(ServerOptions{.env = {{"TMPDIR", base}}});
  // The test only means something if the workspace root really starts with that folder.
  ASSERT_EQ(srv.root().rfind(base + "/", 0), 0u);
  writeFile(srv.path("projects/p/tela.webm"), "the only copy");
  Multipart m;
  // screenPath names the project's own tela.webm, which lies inside the temporary folder; it is
  // refused and the only copy stays.
  m.field("dir", "projects/p").field("projeto", "{}").field("screenPath", srv.path("projects/p/tela.webm"));
  HttpReply r = srv.request("POST", "/api/video/project", m.body(), {{"Content-Type", m.contentType()}});
  EXPECT_EQ(r.body, "{\"message\":\"Não consegui salvar a trilha da tela.\",\"ok\":false}\n");
  EXPECT_EQ(readFile(srv.path("projects/p/tela.webm")), "the only copy");
}

TEST_F(Projects, ListingOrderTitlesAndSkippedMedia) {
  // An empty workspace lists "projects" as null.
  EXPECT_EQ(srv->get("/api/video/projects").body, "{\"ok\":true,\"projects\":null}\n");

  std::string doc = R"({"norvVideoProject":1,"createdAt":"2024-01-01T00:00:00Z","name":" <b>Fala</b> & \"x\" ","durationMs":1500})";
  writeFile(srv->path("projects/demo/projeto.json"), doc);
  writeFile(srv->path("projects/demo/a.mp4"), "aaa");
  writeFile(srv->path("projects/demo/b.gif"), "bb");
  // Working media and proxies count toward the bytes but are never offered as the project's video.
  for (const char* w : {"tela.webm", "camera.webm", "tela.proxy.mp4", "camera.proxy.mp4", "camera-2.mp4",
                        "audio-mic.mp4", "tela.mp4", "tela-adiada.mp4"})
    writeFile(srv->path(std::string("projects/demo/") + w), "w");
  // b.gif is one second newer than a.mp4, so it comes first; each entry's createdAt comes from its
  // video's time, not the document's.
  setMtime(srv->path("projects/demo/a.mp4"), 1709528767);  // 2024-03-04T05:06:07Z
  setMtime(srv->path("projects/demo/b.gif"), 1709528768);
  // The document plus a.mp4 (3), b.gif (2) and the eight one-byte working files: doc.size() + 13.
  int64_t bytes = static_cast<int64_t>(doc.size()) + 3 + 2 + 8;
  // Only working media: one entry without video.
  writeFile(srv->path("projects/rec/projeto.json"),
            R"({"norvVideoProject":true,"createdAt":"2024-02-01T00:00:00Z","durationMs":"12"})");
  // Only a take and its proxy, so this project is listed once without video; its title is the
  // folder name, and the string durationMs becomes 0.
  writeFile(srv->path("projects/rec/tela.webm"), "t");
  writeFile(srv->path("projects/rec/tela.proxy.mp4"), "p");
  // Projects in hidden folders and in node_modules are not listed.
  writeFile(srv->path(".hidden/projeto.json"), doc);
  writeFile(srv->path("node_modules/x/projeto.json"), doc);

  std::string e = "projects/demo";
  std::string title = "\\u003cb\\u003eFala\\u003c/b\\u003e \\u0026 \\\"x\\\"";
  EXPECT_EQ(srv->get("/api/video/projects").body,
            "{\"ok\":true,\"projects\":["
            "{\"dir\":\"" + e + "\",\"projeto\":\"" + e + "/projeto.json\",\"video\":\"" + e +
                "/b.gif\",\"videoName\":\"b.gif\",\"hasVideo\":true,\"createdAt\":\"2024-03-04T05:06:08Z\","
                "\"durationMs\":1500,\"title\":\"" + title + " — b\",\"bytes\":" + std::to_string(bytes) + "},"
            "{\"dir\":\"" + e + "\",\"projeto\":\"" + e + "/projeto.json\",\"video\":\"" + e +
                "/a.mp4\",\"videoName\":\"a.mp4\",\"hasVideo\":true,\"createdAt\":\"2024-03-04T05:06:07Z\","
                "\"durationMs\":1500,\"title\":\"" + title + " — a\",\"bytes\":" + std::to_string(bytes) + "},"
            "{\"dir\":\"projects/rec\",\"projeto\":\"projects/rec/projeto.json\",\"video\":\"\",\"videoName\":\"\","
                "\"hasVideo\":false,\"createdAt\":\"2024-02-01T00:00:00Z\",\"durationMs\":0,\"title\":\"rec\","
                "\"bytes\":" + std::to_string(fs::file_size(srv->path("projects/rec/projeto.json")) + 2) + "}"
            "]}\n");

  // A project at the workspace root.
  writeFile(srv->path("projeto.json"), R"({"norvVideoProject":1,"createdAt":"2030-01-01T00:00:00Z","name":"Raiz"})");
  // A video at the root, dated 2030, puts the root project first in the newest-first order.
  writeFile(srv->path("final.mp4"), "f");
  setMtime(srv->path("final.mp4"), 1893456000);  // 2030-01-01T00:00:00Z
  std::string body = srv->get("/api/video/projects").body;
  // Only the start of the reply is compared, since the root project's byte count depends on
  // everything else in the workspace.
  EXPECT_EQ(body.rfind("{\"ok\":true,\"projects\":[{\"dir\":\"\",\"projeto\":\"projeto.json\",\"video\":\"final.mp4\","
                       "\"videoName\":\"final.mp4\",\"hasVideo\":true,\"createdAt\":\"2030-01-01T00:00:00Z\","
                       "\"durationMs\":0,\"title\":\"Raiz\",\"bytes\":",
                       0),
            0u)
      << body;
}

TEST_F(Projects, TrackServingWithRangesAndTheSiblingFallback) {
  writeFile(srv->path("p/clip.mp4"), media->mp4);
  writeFile(srv->path("p/cam.webm"), media->liveWebm);
  writeFile(srv->path("p/mp4-inside.webm"), media->mp4);
  makeDirs(srv->path("p/dir.mp4"));

  // A plain GET returns the whole file with status 200 and a type matching its MP4 content.
  HttpReply whole = srv->get("/api/video/track?path=p/clip.mp4");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.body, media->mp4);

  // Asked for a WebM that was never made: its MP4 sibling, as MP4.
  HttpReply sibling = srv->request("GET", "/api/video/track?path=p%2Fclip.webm", "", {{"Range", "bytes=4-11"}});
  EXPECT_EQ(sibling.status, 206);
  EXPECT_EQ(sibling.header("Content-Type"), "video/mp4");
  EXPECT_EQ(sibling.header("Content-Range"), "bytes 4-11/" + std::to_string(media->mp4.size()));
  EXPECT_EQ(sibling.body, media->mp4.substr(4, 8));

  HttpReply webm = srv->get("/api/video/track?path=p/CAM.mp4&x=1");
  EXPECT_EQ(webm.status, 404);  // names are case-sensitive
  // cam.mp4 does not exist, so its WebM sibling is served, with the WebM type.
  webm = srv->get("/api/video/track?path=p/cam.mp4");
  EXPECT_EQ(webm.status, 200);
  EXPECT_EQ(webm.header("Content-Type"), "video/webm");
  EXPECT_EQ(webm.body, media->liveWebm);

  // MP4 content under another name is still served as MP4.
  EXPECT_EQ(srv->get("/api/video/track?path=p/mp4-inside.webm").header("Content-Type"), "video/mp4");

  // The Last-Modified of the earlier reply sent back as If-Modified-Since gets 304.
  HttpReply cond = srv->request("GET", "/api/video/track?path=p/clip.mp4", "",
                                {{"If-Modified-Since", whole.header("Last-Modified")}});
  EXPECT_EQ(cond.status, 304);
  // HEAD reports the full length even though no body is sent.
  HttpReply head = srv->request("HEAD", "/api/video/track?path=p/clip.mp4");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(media->mp4.size()));

  // A missing file, a folder, a folder without a file name, an unknown extension, an empty path
  // and a path climbing out all get the same plain 404.
  for (const char* missing : {"p/none.mp4", "p/dir.mp4", "p", "p/clip.mov", "", "../../etc/passwd"}) {
    HttpReply r = srv->get(std::string("/api/video/track?path=") + missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.body, "404 page not found\n") << missing;
  }
}

TEST_F(Projects, CameraImport) {
  // Builds an import with an optional name and an optional file, so each case can drop either.
  auto import = [&](const std::string& dir, const char* name, const std::string* data) {
    Multipart m;
    m.field("dir", dir);
    if (name) m.field("name", name);
    if (data) m.file("file", "picked", *data);
    return post("/api/video/camera", m).body;
  };
  // A copy, so the cases can point at it after the suite's media.
  std::string bytes = media->mp4;
  auto failed = [](const char* message) { return std::string("{\"message\":\"") + message + "\",\"ok\":false}\n"; };
  struct {
    const char* name;
    const std::string* data;
    std::string reply;
  } cases[] = {
      {"Take.MOV", &bytes, "{\"name\":\"Take.MOV\",\"ok\":true,\"path\":\"projects/c/Take.MOV\"}\n"},
      {" dir/cam.mp4 ", &bytes, "{\"name\":\"cam.mp4\",\"ok\":true,\"path\":\"projects/c/cam.mp4\"}\n"},
      {"x.m4v", &bytes, "{\"name\":\"x.m4v\",\"ok\":true,\"path\":\"projects/c/x.m4v\"}\n"},
      {"clip.avi", &bytes, failed("Formato de câmera não suportado.")},
      {"", &bytes, failed("Formato de câmera não suportado.")},
      {nullptr, &bytes, failed("Formato de câmera não suportado.")},
      {"..", &bytes, failed("Formato de câmera não suportado.")},
      {"a\\b.mp4", &bytes, failed("Nome de arquivo inválido.")},
      // An older version's work shape is a plain name; the work marker is the server's alone.
      {"cam.tmp.mp4", &bytes, "{\"name\":\"cam.tmp.mp4\",\"ok\":true,\"path\":\"projects/c/cam.tmp.mp4\"}\n"},
      {".zm-out-cam.mp4", &bytes, failed("Nome de arquivo inválido.")},
      {".ZM-Tmp-cam.mp4", &bytes, failed("Nome de arquivo inválido.")},
      {"cam2.mp4", nullptr, failed("Não recebi o arquivo da câmera.")},
  };
  // Cases run in order into one folder, so cam.mp4 from the second case exists when the replace
  // check runs.
  for (auto& c : cases) EXPECT_EQ(import("projects/c", c.name, c.data), c.reply) << (c.name ? c.name : "(none)");
  EXPECT_EQ(readFile(srv->path("projects/c/Take.MOV")), media->mp4);
  // The import without a file left no file behind under the name it asked for.
  EXPECT_FALSE(exists(srv->path("projects/c/cam2.mp4")));

  // A second import of one name replaces the first.
  std::string other = "other bytes";
  EXPECT_EQ(import("projects/c", "cam.mp4", &other),
            "{\"name\":\"cam.mp4\",\"ok\":true,\"path\":\"projects/c/cam.mp4\"}\n");
  EXPECT_EQ(readFile(srv->path("projects/c/cam.mp4")), "other bytes");

  // A WebM, whatever the case of its extension, gets its cues.
  EXPECT_EQ(import("", "Live.WEBM", &media->liveWebm), "{\"name\":\"Live.WEBM\",\"ok\":true,\"path\":\"Live.WEBM\"}\n");
  EXPECT_NE(probe(srv->path("Live.WEBM"), "format=duration"), "N/A");

  writeFile(srv->path("file.txt"), "x");
  // A plain file and .vexa-fonts are refused as folders, and the refusal does not create
  // .vexa-fonts.
  EXPECT_EQ(import("file.txt", "a.mp4", &bytes), failed("Pasta do projeto inválida."));
  EXPECT_EQ(import(".vexa-fonts", "a.mp4", &bytes), failed("Pasta do projeto inválida."));
  EXPECT_FALSE(exists(srv->path(".vexa-fonts")));
  EXPECT_EQ(srv->request("POST", "/api/video/camera", "x", {{"Content-Type", "text/plain"}}).body,
            failed("Envio inválido."));
  // The camera route accepts only POST.
  EXPECT_EQ(srv->get("/api/video/camera").status, 405);
  expectNoScratchLeft();
}

// Browser takes whose first frames come late: each take's picture still starts with its sound.
TEST_F(Projects, ComposeKeepsBrowserTakesInStep) {
  TempDir takes;
  // The first take lasts 6 s, the second 4 s with its firstFrame set to 1, giving 10 s of output.
  BrowserTake first, second;
  first.seconds = 6;
  second.seconds = 4;
  second.firstFrame = 1;
  ASSERT_TRUE(writeBrowserTake(takes / "a.webm", first));
  ASSERT_TRUE(writeBrowserTake(takes / "b.webm", second));
  Multipart m;
  m.field("dir", "projects/r").field("meta", R"([{"t0":0,"dur":6},{"t0":6,"dur":4}])");
  m.file("seg0", "blob", readFile(takes / "a.webm"), "video/webm")
      .file("seg1", "blob", readFile(takes / "b.webm"), "video/webm");
  // camera-2.mp4 is the first name given in an empty folder.
  ASSERT_EQ(post("/api/video/camera/compose", m).body,
            "{\"name\":\"camera-2.mp4\",\"ok\":true,\"path\":\"projects/r/camera-2.mp4\"}\n");
  const std::string out = srv->path("projects/r/camera-2.mp4");
  EXPECT_NEAR(streamSeconds(out, "v:0"), 10, 0.1);
  EXPECT_NEAR(streamSeconds(out, "a:0"), 10, 0.1);
  // Output time -> the time of its take that the frame shows (before a first frame: that frame).
  const std::pair<double, double> shown[] = {{1.0, 2.0}, {3.05, 3.0}, {5.78, 5.7}, {6.5, 1.0}, {8.28, 2.2}};
  for (const auto& [at, want] : shown) EXPECT_NEAR(sourceTimeShown(out, at), want, 0.11) << "at " << at;
}

TEST_F(Projects, ComposeJoinsTakesAcrossAGap) {
  // Sends `parts` copies of one take as seg0, seg1 and so on; `audio` is sent only when given.
  auto compose = [&](const std::string& meta, int parts, const std::string& seg, const char* audio = nullptr) {
    Multipart m;
    m.field("dir", "projects/r").field("meta", meta);
    if (audio) m.field("audio", audio);
    for (int i = 0; i < parts; i++) m.file("seg" + std::to_string(i), "blob", seg, "video/webm");
    return post("/api/video/camera/compose", m).body;
  };
  // Two 2 s takes with the second starting at 2.5 s: 4.5 s of output across a 0.5 s gap; the extra
  // "id" key does not stop the request.
  const std::string twoTakes = R"([{"t0":0,"dur":2},{"t0":2.5,"dur":2,"id":"x"}])";
  EXPECT_EQ(compose(twoTakes, 2, media->liveWebm),
            "{\"name\":\"camera-2.mp4\",\"ok\":true,\"path\":\"projects/r/camera-2.mp4\"}\n");
  std::string out = srv->path("projects/r/camera-2.mp4");
  double dur = atof(probe(out, "format=duration").c_str());
  EXPECT_NEAR(dur, 4.5, 0.15);
  EXPECT_EQ(probe(out, "stream=width,height"), "160\n120");
  // The output carries one H.264 video stream and one AAC sound stream.
  EXPECT_EQ(shOut("ffprobe -v error -show_entries stream=codec_name -of default=nw=1:nk=1 '" + out + "'"),
            "h264\naac\n");

  // Without sound, from takes that have none; the next free number.
  EXPECT_EQ(compose(R"([{"t0":0,"dur":1}])", 1, media->silentWebm, "0"),
            "{\"name\":\"camera-3.mp4\",\"ok\":true,\"path\":\"projects/r/camera-3.mp4\"}\n");
  EXPECT_EQ(probe(srv->path("projects/r/camera-3.mp4"), "stream=width,height"), "96\n64");
  expectNoScratchLeft();
}

TEST_F(Projects, ComposeFailuresAndCameraNumbers) {
  auto failed = [](const std::string& message) { return "{\"message\":\"" + message + "\",\"ok\":false}\n"; };
  // `parts` lists which seg indices are sent, so gaps in the numbering can be tested.
  auto compose = [&](const std::string& dir, const std::string& meta, std::vector<int> parts,
                     const std::string& seg) {
    Multipart m;
    m.field("dir", dir).field("meta", meta);
    for (int i : parts) m.file("seg" + std::to_string(i), "blob", seg);
    return post("/api/video/camera/compose", m).body;
  };
  const std::string one = R"([{"t0":0,"dur":1}])";
  struct {
    std::string meta;
    std::vector<int> parts;
    std::string reply;
  } cases[] = {
      {"[]", {0}, failed("Metadados dos segmentos inválidos.")},
      {"null", {0}, failed("Metadados dos segmentos inválidos.")},
      {"{}", {0}, failed("Metadados dos segmentos inválidos.")},
      {R"([{"t0":"0","dur":1}])", {0}, failed("Metadados dos segmentos inválidos.")},
      {R"([{"t0":0}])", {0}, failed("Metadados dos segmentos inválidos.")},
      {R"([{"t0":0,"dur":1},{"t0":1,"dur":0}])", {0, 1}, failed("Metadados dos segmentos inválidos.")},
      {R"([{"t0":0,"dur":1},{"t0":1,"dur":1},{"t0":2,"dur":1}])", {0, 2}, failed("Segmento 1 não chegou.")},
      {one, {}, failed("Segmento 0 não chegou.")},
  };
  // Every malformed meta is refused before any ffmpeg run; missing uploads are named by their
  // first missing index.
  for (auto& c : cases) EXPECT_EQ(compose("projects/f", c.meta, c.parts, media->silentWebm), c.reply) << c.meta;

  // Text instead of a take reaches ffmpeg, whose exit status and error text both appear in the
  // log.
  EXPECT_EQ(compose("projects/f", one, {0}, "not a video"), failed("ffmpeg falhou ao montar a reação."));
  EXPECT_TRUE(srv->waitLog("[compose] ffmpeg falhou: exit status "));
  EXPECT_TRUE(srv->waitLog("Invalid data found when processing input"));

  writeFile(srv->path("file.txt"), "x");
  EXPECT_EQ(compose("file.txt", one, {0}, media->silentWebm), failed("Pasta do projeto inválida."));
  // A folder that climbs back into .vexa-ffmpeg is refused without creating it.
  EXPECT_EQ(compose("x/../.vexa-ffmpeg", one, {0}, media->silentWebm), failed("Pasta do projeto inválida."));
  EXPECT_FALSE(exists(srv->path(".vexa-ffmpeg")));
  EXPECT_EQ(srv->request("POST", "/api/video/camera/compose", "x", {{"Content-Type", "text/plain"}}).body,
            failed("Envio inválido."));
  EXPECT_EQ(srv->get("/api/video/camera/compose").status, 405);

  // camera-2 and camera-3 taken: camera-4. All of 2..98 taken: no name.
  writeFile(srv->path("projects/n/camera-2.mp4"), "2");
  writeFile(srv->path("projects/n/camera-3.mp4"), "3");
  Multipart m;
  m.field("dir", "projects/n").field("meta", one).field("audio", "0").file("seg0", "b", media->silentWebm);
  EXPECT_EQ(post("/api/video/camera/compose", m).body,
            "{\"name\":\"camera-4.mp4\",\"ok\":true,\"path\":\"projects/n/camera-4.mp4\"}\n");
  // Names run from camera-2 to camera-98; with all taken the compose refuses and never tries
  // camera-99.
  for (int n = 2; n <= 98; n++) writeFile(srv->path("projects/full/camera-" + std::to_string(n) + ".mp4"), "x");
  m = Multipart();
  m.field("dir", "projects/full").field("meta", one).field("audio", "0").file("seg0", "b", media->silentWebm);
  EXPECT_EQ(post("/api/video/camera/compose", m).body, failed("Sem nome livre pra câmera nova."));
  EXPECT_FALSE(exists(srv->path("projects/full/camera-99.mp4")));
  expectNoScratchLeft();
}

// The failure line quotes what the tool wrote to standard error, never its standard output,
// and ends with the quoted text itself (no space left by its final line break).
TEST(ComposeWithAFailingTool, LogQuotesStandardErrorOnly) {
  TempDir tmp;
  Server srv(ServerOptions{.env = {{"TMPDIR", tmp.path()}}});
  // The stub prints noise to standard output and a short line to standard error, then exits with
  // 1.
  writeFile(srv.path(".vexa-ffmpeg/ffmpeg"), "#!/bin/sh\nprintf OUT-NOISE\necho 'short error' >&2\nexit 1\n");
  ASSERT_EQ(chmod(srv.path(".vexa-ffmpeg/ffmpeg").c_str(), 0755), 0);
  Multipart m;
  m.field("dir", "projects/r").field("meta", R"([{"t0":0,"dur":1}])").file("seg0", "b", "webm bytes");
  EXPECT_EQ(srv.request("POST", "/api/video/camera/compose", m.body(), {{"Content-Type", m.contentType()}}).body,
            "{\"message\":\"ffmpeg falhou ao montar a reação.\",\"ok\":false}\n");
  ASSERT_TRUE(srv.waitLog("[compose] ffmpeg falhou:")) << srv.log();
  // The log line gives the exit status, an em dash and the error text, and ends right after it.
  EXPECT_NE(srv.log().find(" [compose] ffmpeg falhou: exit status 1 \u2014 short error\n"), std::string::npos)
      << srv.log();
  EXPECT_EQ(srv.log().find("OUT-NOISE"), std::string::npos) << srv.log();
}

TEST(ProjectsWithoutTools, NoFFmpegAndNoTemporaryFolder) {
  // No ffmpeg and a temporary folder that does not exist: compose reports the missing ffmpeg,
  // while camera import and save report the missing temporary folder.
  Server srv(ServerOptions{.env = {{"ZV_NO_FFMPEG", "1"}, {"TMPDIR", "/nonexistent-zm-tmp"}}});
  Multipart c;
  c.field("dir", "p").field("meta", R"([{"t0":0,"dur":1}])").file("seg0", "b", "x");
  auto post = [&](const char* target, const Multipart& m) {
    return srv.request("POST", target, m.body(), {{"Content-Type", m.contentType()}}).body;
  };
  EXPECT_EQ(post("/api/video/camera/compose", c),
            "{\"message\":\"A gravação de reação precisa do ffmpeg instalado.\",\"ok\":false}\n");
  Multipart cam;
  cam.field("dir", "p").field("name", "a.webm").file("file", "b", "x");
  EXPECT_EQ(post("/api/video/camera", cam), "{\"message\":\"Sem pasta temporária.\",\"ok\":false}\n");
  Multipart save;
  save.field("dir", "p").field("projeto", "{}").file("screen", "b", "x");
  EXPECT_EQ(post("/api/video/project", save), "{\"message\":\"Sem pasta temporária.\",\"ok\":false}\n");
}

TEST(ProjectsWithoutTools, WebmStoredUnchangedWithoutFFmpeg) {
  TempDir tmp;
  Server srv(ServerOptions{.env = {{"ZV_NO_FFMPEG", "1"}, {"TMPDIR", tmp.path()}}});
  Multipart cam;
  // With no ffmpeg the WebM is stored as sent, so bytes that are not a real take still succeed.
  cam.field("dir", "p").field("name", "a.webm").file("file", "b", "raw webm bytes");
  EXPECT_EQ(srv.request("POST", "/api/video/camera", cam.body(), {{"Content-Type", cam.contentType()}}).body,
            "{\"name\":\"a.webm\",\"ok\":true,\"path\":\"p/a.webm\"}\n");
  EXPECT_EQ(readFile(srv.path("p/a.webm")), "raw webm bytes");
}

}  // namespace
}  // namespace zm::testing
