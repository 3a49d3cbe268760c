// Renders over real HTTP with real ffmpeg and tiny media: the server composition, the client
// composite's passes (shrink, WebM transcode, GIF), the paths without ffmpeg, cancel, and the
// request's refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/testing_media.h"
#include "tests/harness.h"

namespace zm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Media made once for the whole suite: 64x36 screen and 48x48 camera recordings of 2 s with
// sound, written to a pipe as a browser recorder does; pictures; client composites.
struct RenderMedia {
  // Owns the folder every suite-wide medium is written to; each string field below holds the bytes
  // read back from one of those files.
  TempDir dir;
  // screen and camera are 2 s takes with sound; silentScreen lasts 1 s and has no audio stream.
  // bg, the masks and frame are one-frame pictures, and the masks match the 48x28 screen area and
  // the 16x16 camera area the tests use.
  std::string screen, silentScreen, camera, bg, screenMask, cameraMask, frame;
  // mp4Lossless (qp 0) is large enough that a shrink pass beats it. mp4Tiny (crf 51) is so small
  // that a crf 18 re-encode comes out larger. webm is a piped client composite with sound.
  std::string mp4Lossless, mp4Tiny, webm;
};

// Shared by every test in the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
RenderMedia* rm = nullptr;

// Runs ffmpeg and returns the output's bytes. With piped, ffmpeg writes to standard output
// redirected into the file, so the muxer cannot seek back to fill in sizes, durations or cues, as
// a browser recorder's file lacks them. A nonzero exit fails the test and shows the command.
std::string make(const std::string& args, const std::string& out, bool piped) {
  std::string cmd = "ffmpeg -v error -y " + args + (piped ? " pipe:1 > '" + out + "'" : " '" + out + "'");
  EXPECT_EQ(sh(cmd + " 2>/dev/null"), 0) << cmd;
  return readFile(out);
}

// Two lavfi inputs shared by several media: a 64x36 test pattern at 25 fps and a 440 Hz tone, both
// 2 s long. The trailing space lets codec options be appended directly.
const char kVideoWithSound[] =
    "-f lavfi -i testsrc=size=64x36:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2 ";

// One job's snapshot from /api/video/jobs (null when not listed).
json jobSnapshot(Server& srv, const std::string& id) {
  // Parsed without exceptions, so a body that is not JSON becomes a discarded value; it fails
  // is_object and yields null.
  json all = json::parse(srv.get("/api/video/jobs").body, nullptr, false);
  if (!all.is_object()) return nullptr;
  for (const json& j : all["jobs"])
    if (j["id"] == id) return j;
  return nullptr;
}

// Only these three phases are terminal. A null snapshot or any other phase, such as rendering,
// counts as still running.
bool ended(const json& s) {
  return s.is_object() && (s["phase"] == "done" || s["phase"] == "error" || s["phase"] == "canceled");
}

// Polls the job until it ends (bounded).
json waitJob(Server& srv, const std::string& id, std::chrono::seconds limit = std::chrono::seconds(120)) {
  // The deadline uses the steady clock, so wall-clock changes cannot stretch or cut the wait. At
  // 30 ms per poll, the default 120 s allows about 4000 snapshots.
  auto until = std::chrono::steady_clock::now() + limit;
  json s;
  while (std::chrono::steady_clock::now() < until) {
    s = jobSnapshot(srv, id);
    if (ended(s)) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // On timeout the last snapshot, possibly null, is still returned, so the caller's own checks
  // print what the job was doing.
  ADD_FAILURE() << "job " << id << " did not end: " << s.dump();
  return s;
}

// Fields stay empty or zero when ffprobe reports no such stream or entry; a file without sound
// therefore probes with audio == "".
struct Probe {
  std::string video, audio;
  int w = 0, h = 0;
  double duration = 0;
};

// A path as one shell word.
std::string quoted(const std::string& s) {
  // Each single quote closes the quoting, adds an escaped quote and reopens it. For example, it's
  // becomes 'it'\''s', which the shell reads back as the original single word.
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Asks ffprobe for each stream's type, codec and size and the container's duration as JSON.
// Unparsable output leaves every Probe field at its default.
Probe probe(const std::string& path) {
  json j = json::parse(shOut("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height "
                             "-show_entries format=duration -of json " +
                             quoted(path)),
                       nullptr, false);
  Probe p;
  if (!j.is_object()) return p;
  // If several streams of one type are listed, the last one listed overwrites the earlier ones.
  for (const json& s : j["streams"]) {
    if (s["codec_type"] == "video") {
      p.video = s["codec_name"];
      p.w = s.value("width", 0);
      p.h = s.value("height", 0);
    } else if (s["codec_type"] == "audio") {
      p.audio = s["codec_name"];
    }
  }
  // ffprobe prints the duration as a string, hence stod; a format entry without a duration leaves
  // 0.
  if (j["format"].contains("duration")) p.duration = std::stod(j["format"]["duration"].get<std::string>());
  return p;
}

// Lato from the system's fonts-lato, so a captioned render never reaches for the network.
void seedFonts(const std::string& root) {
  // The font files go into .vexa-fonts under the given root. When a system font file is absent,
  // the bytes not-a-font are written under its name instead.
  makeDirs(root + "/.vexa-fonts");
  for (const char* f : {"Lato-Regular.ttf", "Lato-Bold.ttf"}) {
    std::string sys = readFile(std::string("/usr/share/fonts/truetype/lato/") + f);
    writeFile(root + "/.vexa-fonts/" + f, sys.empty() ? "not-a-font" : sys);
  }
}

std::string paramsJSON(const json& extra) {
  // Base layout: a 48x28 screen at (8,4) on a 64x36 canvas leaves 8 px at each side (8+48+8=64)
  // and 4 px above and below (4+28+4=36). This matches the 48x28 screen mask.
  json p = {{"canvasW", 64}, {"canvasH", 36}, {"screenX", 8},    {"screenY", 4},
            {"screenW", 48}, {"screenH", 28}, {"quality", "web"}};
  // update replaces keys one by one, so {screenH:1} yields a 48x1 screen with the rest unchanged.
  // Anything other than an object is ignored.
  if (extra.is_object()) p.update(extra);
  return p.dump();
}

// Each test starts its own server with its own temporary folder; only the ffmpeg-made media is
// shared across tests.
class Render : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Makes the media at most once while rm is set.
    if (rm) return;
    rm = new RenderMedia;
    // The screen take carries sound, so tests that set screenHasAudio have an audio stream to map.
    rm->screen = make(std::string(kVideoWithSound) + "-c:v libvpx -deadline realtime -c:a libopus -f webm",
                      rm->dir / "screen.webm", true);
    // One second and no audio input. The composition that claims screen audio for this take is the
    // one ffmpeg refuses.
    rm->silentScreen =
        make("-f lavfi -i testsrc=size=64x36:rate=25:duration=1 -c:v libvpx -deadline realtime -f webm",
             rm->dir / "silent.webm", true);
    // testsrc2 with a 660 Hz tone gives the camera its own picture and sound, distinct from the
    // screen's.
    rm->camera = make(
        "-f lavfi -i testsrc2=size=48x48:rate=25:duration=2 -f lavfi -i sine=frequency=660:duration=2 "
        "-c:v libvpx -deadline realtime -c:a libopus -f webm",
        rm->dir / "camera.webm", true);
    // Pictures are written by ffmpeg directly rather than piped, one frame each. The masks are
    // white grayscale at exactly the screen and camera area sizes.
    rm->bg = make("-f lavfi -i color=c=blue:size=64x36 -frames:v 1", rm->dir / "bg.png", false);
    rm->screenMask =
        make("-f lavfi -i color=c=white:size=48x28 -frames:v 1 -pix_fmt gray", rm->dir / "sm.png", false);
    rm->cameraMask =
        make("-f lavfi -i color=c=white:size=16x16 -frames:v 1 -pix_fmt gray", rm->dir / "cm.png", false);
    rm->frame = make("-f lavfi -i color=c=red:size=20x20 -frames:v 1", rm->dir / "frame.png", false);
    rm->mp4Lossless =
        make(std::string(kVideoWithSound) + "-c:v libx264 -qp 0 -preset ultrafast -pix_fmt yuv420p -c:a aac",
             rm->dir / "lossless.mp4", false);
    rm->mp4Tiny = make(std::string(kVideoWithSound) + "-c:v libx264 -crf 51 -pix_fmt yuv420p -c:a aac",
                       rm->dir / "tiny.mp4", false);
    rm->webm = make(std::string(kVideoWithSound) + "-c:v libvpx -deadline realtime -c:a libopus -f webm",
                    rm->dir / "composite.webm", true);
  }

  // rm is reset after the delete, so a later SetUpTestSuite builds the media anew.
  static void TearDownTestSuite() {
    delete rm;
    rm = nullptr;
  }

  void SetUp() override {
    // Checks five of the media before each test. A machine without ffmpeg then stops at one clear
    // message rather than many unrelated failures.
    for (const std::string* m : {&rm->screen, &rm->camera, &rm->bg, &rm->mp4Lossless, &rm->webm})
      ASSERT_FALSE(m->empty()) << "fixture media missing (is ffmpeg installed?)";
  }

  // TMPDIR is appended after the caller's variables and points at this fixture's tmp. The server's
  // scratch folders therefore land where expectNoScratchLeft looks.
  std::unique_ptr<Server> start(std::vector<std::pair<std::string, std::string>> env = {}) {
    ServerOptions o;
    o.env = std::move(env);
    o.env.push_back({"TMPDIR", tmp.path()});
    return std::make_unique<Server>(o);
  }

  static HttpReply post(Server& srv, const Multipart& m) {
    // Sends the multipart body with its boundary-bearing Content-Type. Refusals also come back
    // through here as JSON bodies.
    return srv.request("POST", "/api/video/render", m.body(), {{"Content-Type", m.contentType()}});
  }

  // Posts a render that must be accepted; returns the job id.
  static std::string submit(Server& srv, const Multipart& m) {
    HttpReply r = post(srv, m);
    json j = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j["ok"] == true) << r.body;
    // A reply without jobId returns an empty id, which no listed job matches.
    if (!j.is_object() || !j.contains("jobId")) return "";
    std::string id = j["jobId"];
    // The acceptance reply is compared byte for byte, so an extra key or another key order fails.
    // An id rnd-x must arrive as {"jobId":"rnd-x","ok":true} and a newline.
    EXPECT_EQ(r.body, "{\"jobId\":\"" + id + "\",\"ok\":true}\n");
    // rfind from position 0 matches only at the start, making this a prefix check.
    EXPECT_EQ(id.rfind("rnd-", 0), 0u) << id;
    return id;
  }

  void expectNoScratchLeft() {
    for (auto& e : fs::directory_iterator(tmp.path())) {
      std::string n = e.path().filename().string();
      // Any entry with the vexa-render- prefix means a render left its scratch folder behind,
      // whichever way its job ended.
      EXPECT_NE(n.rfind("vexa-render-", 0), 0u) << n;
    }
  }

  // The four parts every server composition needs; tests add camera, music, clips and other fields
  // on top.
  Multipart serverComposition(const json& extra) {
    Multipart m;
    m.field("params", paramsJSON(extra))
        .file("screen", "blob", rm->screen, "video/webm")
        .file("bg", "bg.png", rm->bg, "image/png")
        .file("screenMask", "sm.png", rm->screenMask, "image/png");
    return m;
  }

  TempDir tmp;  // the server's system temporary folder
};

TEST_F(Render, ServerCompositionWithClipsCameraFrameCaptionsMusicAndADocument) {
  auto srv = start();
  // Fonts are seeded before submitting, since this composition has captions.
  seedFonts(srv->root());
  // The document the render is filed under; its recordings index is written beside it.
  writeFile(srv->path("notes/aula.md"), "# aula\n");
  // The leading space and trailing newline make the byte comparison below show the project is
  // stored exactly as posted.
  const std::string projeto =
      " {\"norvVideoProject\":1,\"edit\":{\"music\":{\"id\":\"file\",\"file\":\"trilha.mp3\"}}}\n";
  // Clips are given out of order, 1.0–1.8 before 0–0.5; the kept length is 0.8 + 0.5 = 1.3 s. The
  // caption holds a comma, braces, a colon and a backslash, and the render must still finish.
  Multipart m =
      serverComposition({{"hasCamera", true},
                         {"camX", 40},
                         {"camY", 16},
                         {"camW", 16},
                         {"camH", 16},
                         {"camMirror", true},
                         {"frameMargin", 2},
                         {"clips", {{{"start", 1.0}, {"end", 1.8}}, {{"start", 0}, {"end", 0.5}}}},
                         {"screenHasAudio", true},
                         {"cameraHasAudio", true},
                         {"audioVolume", 1.2},
                         {"captions", {{{"start", 0.1}, {"end", 1.5}, {"text", "Olá, {mundo} C:\\Novo"}}}}});
  // Spaces around dir and title are trimmed, and the .webm in the name gives way to .mp4, as the
  // snapshot checks show.
  m.field("dir", " out/aulas ")
      .field("name", "Aula 1.webm")
      .field("title", "  Minha aula ")
      .field("projeto", projeto)
      .field("docs", R"([{"path":"notes/aula.md","seconds":1.9}])")
      .file("camera", "blob", rm->camera, "video/webm")
      .file("cameraMask", "cm.png", rm->cameraMask, "image/png")
      .file("cameraFrame", "frame.png", rm->frame, "image/png")
      .file("music", "trilha.mp3", "ID3-music-bytes", "audio/mpeg");
  std::string id = submit(*srv, m);
  json s = waitJob(*srv, id);
  EXPECT_EQ(s["phase"], "done") << s.dump();
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(s["pct"], 100);
  EXPECT_EQ(s["file"], "out/aulas/Aula 1.mp4");
  EXPECT_EQ(s["title"], "Minha aula");
  EXPECT_EQ(s["doc"], "notes/aula.md");
  EXPECT_EQ(s["link"], "");

  // The output keeps the canvas size, 64x36, with H.264 video and AAC sound.
  Probe p = probe(srv->path("out/aulas/Aula 1.mp4"));
  EXPECT_EQ(p.video, "h264");
  EXPECT_EQ(p.audio, "aac");
  EXPECT_EQ(p.w, 64);
  EXPECT_EQ(p.h, 36);
  EXPECT_NEAR(p.duration, 1.3, 0.2);  // 0.5 s + 0.8 s kept

  // The project beside the video: the document as sent, the tracks (with cues), the music.
  EXPECT_EQ(readFile(srv->path("out/aulas/projeto.json")), projeto);
  // The music part is copied beside the video under its uploaded name, bytes unchanged; the bytes
  // need not be real audio.
  EXPECT_EQ(readFile(srv->path("out/aulas/trilha.mp3")), "ID3-music-bytes");
  for (const char* track : {"out/aulas/tela.webm", "out/aulas/camera.webm"}) {
    std::string t = readFile(srv->path(track));
    // Compares the track's first four bytes with a fixed prefix. A duration above 1.5 s shows the
    // whole 2 s take was kept, not the 1.3 s cut.
    EXPECT_EQ(t.substr(0, 4), std::string("\x1a\x45\xdf\xa3", 4)) << track;
    EXPECT_GT(probe(srv->path(track)).duration, 1.5) << track;
  }
  // The index is named after the document with .recordings.json appended.
  json idx = json::parse(readFile(srv->path("notes/aula.md.recordings.json")), nullptr, false);
  ASSERT_TRUE(idx.is_object()) << readFile(srv->path("notes/aula.md.recordings.json"));
  ASSERT_EQ(idx["recordings"].size(), 1u);
  EXPECT_EQ(idx["recordings"][0]["file"], "out/aulas/Aula 1.mp4");
  // The document time 1.9 is recorded as 1, so the fraction is dropped, not rounded.
  EXPECT_EQ(idx["recordings"][0]["seconds"], 1);
  expectNoScratchLeft();

  // The same name again: the first output stays, the second takes the next free name.
  Multipart again = serverComposition({{"clips", {{{"start", 0}, {"end", 0.4}}}}});
  // The name has no extension here, yet .mp4 is still added.
  again.field("dir", "out/aulas").field("name", "Aula 1");
  s = waitJob(*srv, submit(*srv, again));
  // The counter goes between the base name and the extension.
  EXPECT_EQ(s["file"], "out/aulas/Aula 1 (1).mp4");
  EXPECT_EQ(probe(srv->path("out/aulas/Aula 1 (1).mp4")).audio, "");  // no volume: no sound
}

// A browser take of 20 s whose frames stop from 10 s to 15 s and only begin at 2 s: each output
// instant shows the source instant of the clip's start plus that time, the last frame held
// through the stretch without frames, and the picture lasts as long as the sound.
TEST_F(Render, ClipsKeepSourceTimeWhereTheTakeHasNoFrames) {
  TempDir media;
  BrowserTake shape;
  // Frames are absent over source 10 s to 15 s.
  shape.still = {{10, 15}};
  ASSERT_TRUE(writeBrowserTake(media / "take.webm", shape));
  // Case 1, clip 12–18 (6 s): output 0.5 is source 12.5, inside the gap, so the last frame before
  // it (about 9.9) shows until output 3.0, where source 15 arrives. Output 4.28 shows about 12 +
  // 4.28 = 16.28, checked as 16.2 within 0.11.
  struct Case {
    json clips;
    double seconds;
    std::vector<std::pair<double, double>> shown;  // output time -> source time it shows
  } cases[] = {
      {{{{"start", 12}, {"end", 18}}},
       6,
       {{0.5, 9.9}, {2.9, 9.9}, {3.05, 15.0}, {4.28, 16.2}, {5.78, 17.7}}},
      // Before the first frame the first one is shown; a second clip starts at its own start.
      {{{{"start", 1}, {"end", 4}}, {{"start", 12}, {"end", 18}}},
       9,
       {{0.5, 2.0}, {1.58, 2.5}, {2.78, 3.7}, {3.5, 9.9}, {6.08, 15.0}, {8.58, 17.5}}},
  };
  auto srv = start();
  // Case 2 lasts 3 + 6 = 9 s. Output 0.5 would be source 1.5, before the first frame, so 2.0
  // shows. Output 3.5 is 0.5 s into the second clip, source 12.5, inside the gap, so about 9.9
  // shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clips.dump());
    Multipart m;
    // The screen fills the whole 160x90 canvas, so each output frame is the take's frame.
    m.field("params", paramsJSON({{"canvasW", 160}, {"canvasH", 90}, {"screenX", 0}, {"screenY", 0},
                                  {"screenW", 160}, {"screenH", 90}, {"clips", c.clips},
                                  {"screenHasAudio", true}, {"audioVolume", 1}}))
        .file("screen", "blob", readFile(media / "take.webm"), "video/webm")
        .file("bg", "bg.png", rm->bg, "image/png")
        .file("screenMask", "sm.png", rm->screenMask, "image/png");
    json s = waitJob(*srv, submit(*srv, m));
    ASSERT_EQ(s["phase"], "done") << s.dump();
    const std::string out = srv->path(s["file"].get<std::string>());
    // Picture and sound are each checked within 0.1 s of the summed clip lengths, so a held frame
    // must cover the gap rather than shorten the picture.
    EXPECT_NEAR(streamSeconds(out, "v:0"), c.seconds, 0.1);
    EXPECT_NEAR(streamSeconds(out, "a:0"), c.seconds, 0.1);
    for (const auto& [at, want] : c.shown) EXPECT_NEAR(sourceTimeShown(out, at), want, 0.11) << "at " << at;
  }
}

// The output's rate is that of its moving sources, never the background picture's.
TEST_F(Render, FrameRateFollowsTheMovingSources) {
  TempDir media;
  const std::string vp8 = " -c:v libvpx -deadline realtime -f webm";
  // Made at 30 fps, so the expected rates differ from the suite's 25 fps screen.
  const std::string thirty =
      make("-f lavfi -i testsrc=size=64x36:rate=30:duration=2" + vp8, media / "thirty.webm", true);
  const std::string camera30 =
      make("-f lavfi -i testsrc2=size=48x48:rate=30:duration=2" + vp8, media / "camera30.webm", true);
  // A browser-made take kept in the source tree.
  const std::string browser =
      readFile(std::string(ZM_SOURCE_DIR) + "/tests/fixtures/browser-take/take.webm");
  struct Case {
    const char* name;
    std::string screen, camera;
    std::string rate;
  } cases[] = {
      {"30 fps screen and camera", thirty, camera30, "30/1"},
      {"25 fps screen, 30 fps camera", rm->screen, camera30, "30/1"},
      {"25 fps screen", rm->screen, "", "25/1"},
      {"browser take drawn at 60 Hz", browser, "", "60/1"},
  };
  auto srv = start();
  // The faster moving source sets the rate: a 25 fps screen with a 30 fps camera gives 30/1, and
  // the screen alone gives 25/1. The background picture is present in every case and never decides
  // the rate.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json extra = {{"clips", {{{"start", 0}, {"end", 1.5}}}}};
    // Camera fields are added only for cases with a camera: a 16x16 area at (40,16), the size of
    // the camera mask.
    if (!c.camera.empty()) extra.update({{"hasCamera", true}, {"camX", 40}, {"camY", 16}, {"camW", 16}, {"camH", 16}});
    Multipart m;
    m.field("params", paramsJSON(extra))
        .file("screen", "blob", c.screen, "video/webm")
        .file("bg", "bg.png", rm->bg, "image/png")
        .file("screenMask", "sm.png", rm->screenMask, "image/png");
    if (!c.camera.empty())
      m.file("camera", "blob", c.camera, "video/webm").file("cameraMask", "cm.png", rm->cameraMask, "image/png");
    json s = waitJob(*srv, submit(*srv, m));
    ASSERT_EQ(s["phase"], "done") << s.dump();
    const std::string out = srv->path(s["file"].get<std::string>());
    // avg_frame_rate is compared as ffprobe's fraction text, so it must be exactly 30/1, not
    // 30000/1001.
    EXPECT_EQ(probeEntry(out, "v:0", "stream=avg_frame_rate"), c.rate);
  }
}

// The client's own composite, recorded by a browser, keeps its frames in the MP4.
// A browser's composite (1 ms time base, frames only while the picture moves, a still ending):
// the MP4 runs at the rate the picture moves, never at the time base's 1000 frames a second,
// and its picture lasts as long as the composite's sound.
TEST_F(Render, ClientBrowserCompositeRunsAtItsMovingRateToItsEnd) {
  const std::string take = std::string(ZM_SOURCE_DIR) + "/tests/fixtures/browser-take/take.webm";
  auto srv = start();
  Multipart m;
  // Only composited and format are set; the upload is the take itself, with no screen or
  // background parts and no content type.
  m.field("params", R"({"composited":true,"format":"mp4"})").file("composited", "c.webm", readFile(take));
  json s = waitJob(*srv, submit(*srv, m));
  ASSERT_EQ(s["phase"], "done") << s.dump();
  const std::string out = srv->path(s["file"].get<std::string>());
  const double seconds = streamSeconds(out, "v:0");
  // The picture is measured against the take's audio stream within 0.1 s, so the still ending must
  // be held until the sound ends.
  EXPECT_NEAR(seconds, streamSeconds(take, "a:0"), 0.1);
  // This take moves at about 60 frames a second (its frames come 13 to 30 ms apart).
  EXPECT_EQ(probeEntry(out, "v:0", "stream=avg_frame_rate"), "60/1");
  // A constant 60 fps fills every slot: 2.0 s of picture means 120 packets, give or take one.
  EXPECT_NEAR(static_cast<double>(packetCount(out, "v:0")), seconds * 60, 1);
}

TEST_F(Render, CaptionsRenderWhereFolderNamesHoldGraphCharacters) {
  TempDir base;
  // A comma, brackets, a semicolon, a quote and a colon each have a meaning inside an ffmpeg
  // filter graph, and the caption and font paths pass under this name.
  const std::string weird = "Vídeos, 2024 [a]; it's: x";
  const std::string root = base / weird;
  // The server's temporary folder carries the same name, so scratch paths hold these characters
  // too.
  const std::string tmpWeird = tmp / weird;
  makeDirs(root + "/web");  // else the server falls back to its working folder
  makeDirs(tmpWeird);
  seedFonts(root);
  ServerOptions o;
  // The root is given explicitly as -root.
  o.args = {"-root", root};
  o.env = {{"TMPDIR", tmpWeird}};
  o.passRoot = false;
  Server srv(o);
  Multipart m = serverComposition({{"captions", {{{"start", 0}, {"end", 1}, {"text", "legenda"}}}}});
  json s = waitJob(srv, submit(srv, m));
  EXPECT_EQ(s["phase"], "done") << s.dump();
  // Without a name field, the output is video-final.mp4 at the root.
  EXPECT_EQ(s["file"], "video-final.mp4");
  EXPECT_EQ(probe(root + "/video-final.mp4").w, 64) << srv.log();

  // The caption is drawn: the same composition without it gives another picture.
  Multipart plain = serverComposition({});
  plain.field("name", "plain");
  EXPECT_EQ(waitJob(srv, submit(srv, plain))["phase"], "done");
  // Grabs one grayscale frame at 0.5 s, inside the caption's 0–1 s, as raw bytes: one byte per
  // pixel, so 64x36 gives 2304 bytes.
  auto frame = [&](const std::string& file) {
    return shOut("ffmpeg -v error -ss 0.5 -i " + quoted(root + "/" + file) +
                 " -frames:v 1 -f rawvideo -pix_fmt gray -");
  };
  std::string captioned = frame("video-final.mp4");
  EXPECT_EQ(captioned.size(), 64u * 36u);
  EXPECT_NE(captioned, frame("plain.mp4"));
}

TEST_F(Render, ACompositionThatFfmpegRefusesReportsItsError) {
  auto srv = start();
  Multipart m;
  // Claims screen audio at volume 1 for the silent take, which has no audio stream, so ffmpeg's
  // audio mapping fails.
  m.field("params", paramsJSON({{"screenHasAudio", true}, {"audioVolume", 1}}))
      .file("screen", "blob", rm->silentScreen)
      .file("bg", "bg.png", rm->bg)
      .file("screenMask", "sm.png", rm->screenMask);
  json s = waitJob(*srv, submit(*srv, m));
  EXPECT_EQ(s["phase"], "error");
  std::string err = s["error"];
  // The message carries the server's prefix followed by ffmpeg's own error text.
  EXPECT_EQ(err.rfind("O render falhou: ", 0), 0u) << err;
  EXPECT_NE(err.find("matches no streams"), std::string::npos) << err;
  // A failed job names no file, and its scratch folder is still removed.
  EXPECT_EQ(s["file"], "");
  expectNoScratchLeft();
}

TEST_F(Render, ShrinkKeepsTheSmallerFile) {
  auto srv = start();
  Multipart big;
  // shrink with quality web re-encodes the lossless upload, and the smaller result is stored.
  big.field("params", R"({"composited":true,"shrink":true,"quality":"web"})")
      .field("name", "big")
      .file("composited", "c.mp4", rm->mp4Lossless, "video/mp4");
  json s = waitJob(*srv, submit(*srv, big));
  EXPECT_EQ(s["phase"], "done") << s.dump();
  std::string stored = readFile(srv->path("big.mp4"));
  EXPECT_LT(stored.size(), rm->mp4Lossless.size());
  EXPECT_EQ(probe(srv->path("big.mp4")).video, "h264");
  // The log gives the before and after byte counts; only the text up to the opening parenthesis is
  // matched.
  EXPECT_TRUE(srv->waitLog("render: compactação " + std::to_string(rm->mp4Lossless.size()) + " → " +
                           std::to_string(stored.size()) + " bytes ("));

  Multipart tiny;
  // shrinkCrf 18 asks for more quality than the crf 51 upload had, so the re-encode grows and the
  // upload is stored unchanged.
  tiny.field("params", R"({"composited":true,"shrink":true,"shrinkCrf":18})")
      .field("name", "tiny.MP4")
      .file("composited", "c.mp4", rm->mp4Tiny, "video/mp4");
  s = waitJob(*srv, submit(*srv, tiny));
  EXPECT_EQ(s["phase"], "done") << s.dump();
  EXPECT_EQ(s["file"], "tiny.mp4");
  EXPECT_EQ(readFile(srv->path("tiny.mp4")), rm->mp4Tiny);  // the re-encode was larger
  expectNoScratchLeft();
}

TEST_F(Render, ClientWebmToGif) {
  auto srv = start();
  Multipart m;
  // gifWidth 33 comes out as 32, an even width; the name's .webm becomes .gif.
  m.field("params", R"({"composited":true,"format":"gif","gifFps":5,"gifWidth":33})")
      .field("name", "anim.webm")
      .file("composited", "c.webm", rm->webm, "video/webm");
  json s = waitJob(*srv, submit(*srv, m));
  EXPECT_EQ(s["phase"], "done") << s.dump();
  EXPECT_EQ(s["file"], "anim.gif");
  EXPECT_EQ(readFile(srv->path("anim.gif")).substr(0, 6), "GIF89a");
  Probe p = probe(srv->path("anim.gif"));
  EXPECT_EQ(p.video, "gif");
  EXPECT_EQ(p.w, 32);
  expectNoScratchLeft();
}

TEST_F(Render, WithoutFfmpeg) {
  // With ZV_NO_FFMPEG set, the server runs as if no ffmpeg were present.
  auto srv = start({{"ZV_NO_FFMPEG", "1"}});
  Multipart webm;
  // The mp4 request for a webm composite stores the webm as uploaded, bytes unchanged.
  webm.field("params", R"({"composited":true,"format":"mp4"})").file("composited", "c.webm", rm->webm);
  json s = waitJob(*srv, submit(*srv, webm));
  EXPECT_EQ(s["phase"], "done");
  EXPECT_EQ(s["file"], "video-final.webm");
  EXPECT_EQ(readFile(srv->path("video-final.webm")), rm->webm);

  Multipart mp4;
  // Shrink is skipped and the mp4 is stored as uploaded.
  mp4.field("params", R"({"composited":true,"shrink":true})").file("composited", "c.mp4", rm->mp4Tiny);
  s = waitJob(*srv, submit(*srv, mp4));
  EXPECT_EQ(s["file"], "video-final.mp4");
  EXPECT_EQ(readFile(srv->path("video-final.mp4")), rm->mp4Tiny);

  Multipart gif;
  gif.field("params", R"({"composited":true,"format":"gif"})");  // refused before the composite is looked at
  // Both refusals come straight back in the POST reply instead of as a failed job.
  EXPECT_EQ(post(*srv, gif).body,
            "{\"message\":\"Exportar GIF precisa do renderizador (ffmpeg) — instale-o e tente de "
            "novo.\",\"ok\":false}\n");
  EXPECT_EQ(post(*srv, serverComposition({})).body,
            "{\"message\":\"Este export precisa do renderizador (ffmpeg) — instale-o ou use o caminho padrão "
            "(WebCodecs).\",\"ok\":false}\n");
  expectNoScratchLeft();
}

// A stand-in for ffmpeg in the workspace's managed slot: it notes each start and then hangs,
// so a render stays in its pass until it is canceled.
void hangingFfmpeg(Server& srv) {
  // Each start appends the 8 bytes started\n to starts.txt. exec then replaces the shell with
  // sleep, so the process the server runs is the sleeping one. chmod makes the script executable.
  makeDirs(srv.path(".vexa-ffmpeg"));
  std::string path = srv.path(".vexa-ffmpeg/ffmpeg");
  writeFile(path, "#!/bin/sh\necho started >> '" + srv.path("starts.txt") + "'\nexec sleep 120\n");
  chmod(path.c_str(), 0755);
}

// Polls every 20 ms for up to 20 s and returns true once the file holds at least size bytes; 8
// bytes is one started line.
bool waitFileSize(const std::string& path, size_t size) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (readFile(path).size() >= size) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST_F(Render, CancelWhileRunningAndWhileWaitingForTheLock) {
  auto srv = start();
  hangingFfmpeg(*srv);
  Multipart first;
  first.field("params", R"({"composited":true})").field("name", "a").file("composited", "c.webm", rm->webm);
  std::string a = submit(*srv, first);
  // Waiting for one started line shows job a's pass is inside the hanging script.
  ASSERT_TRUE(waitFileSize(srv->path("starts.txt"), 8)) << "the first pass never started";

  Multipart second;
  second.field("params", R"({"composited":true})").field("name", "b").file("composited", "c.webm", rm->webm);
  // Job b queues behind a but already reports rendering.
  std::string b = submit(*srv, second);
  EXPECT_EQ(jobSnapshot(*srv, b)["phase"], "rendering");
  // The cancel is answered ok at once, even though b cannot end yet.
  EXPECT_EQ(srv->postJSON("/api/video/job/cancel", "{\"id\":\"" + b + "\"}").body, "{\"ok\":true}\n");
  EXPECT_FALSE(ended(jobSnapshot(*srv, b)));  // still waiting behind the first

  // Timed from a's cancel: both jobs must end well before the 120 s sleep would finish, so the
  // hung process is stopped rather than waited out.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(srv->postJSON("/api/video/job/cancel", "{\"id\":\"" + a + "\"}").body, "{\"ok\":true}\n");
  json sa = waitJob(*srv, a, std::chrono::seconds(30));
  json sb = waitJob(*srv, b, std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  for (const json& s : {sa, sb}) {
    EXPECT_EQ(s["phase"], "canceled") << s.dump();
    // cancelado is the error text of every canceled job.
    EXPECT_EQ(s["error"], "cancelado");
    EXPECT_EQ(s["file"], "");
  }
  // Neither output exists, and both scratch folders are gone.
  EXPECT_FALSE(exists(srv->path("a.mp4")));
  EXPECT_FALSE(exists(srv->path("b.mp4")));
  expectNoScratchLeft();

  // After the end a cancel changes nothing.
  EXPECT_EQ(srv->postJSON("/api/video/job/cancel", "{\"id\":\"" + a + "\"}").body, "{\"ok\":true}\n");
  // An unchanged endAt shows the late cancel left the ended job alone.
  EXPECT_EQ(jobSnapshot(*srv, a)["endAt"], sa["endAt"]);
}

TEST_F(Render, Refusals) {
  auto srv = start();
  // A file where a destination folder is expected.
  writeFile(srv->path("plain.txt"), "x");
  // A playlist naming a local file. Posted as the composite or the screen, it is refused as if
  // that part were missing.
  const std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\nfile:///etc/passwd\n";
  // A form holding only params; cases chain further parts onto it.
  auto form = [](const std::string& params) {
    Multipart m;
    m.field("params", params);
    return m;
  };
  const std::string ok = paramsJSON({});
  struct Case {
    const char* name;
    Multipart m;
    std::string message;
  };
  // Each case supplies everything checked before its own message. The list follows the server's
  // order of checks: destination, parameters, composite, sizes, screen, background, screen mask.
  std::vector<Case> cases;
  {
    Multipart m;
    m.field("dir", "plain.txt").field("params", ok);
    cases.push_back({"dir names a file", m, "Pasta de destino inválida."});
  }
  {
    Multipart m;
    // The .. climbs out of out into the tool folder, which is refused like a file.
    m.field("dir", "out/../.vexa-ffmpeg").field("params", ok);
    cases.push_back({"dir in a tool folder", m, "Pasta de destino inválida."});
  }
  // dir made/here is valid, so the refusal concerns params, and the folder is still created.
  cases.push_back({"params missing", Multipart().field("dir", "made/here"), "Parâmetros inválidos."});
  cases.push_back({"params not JSON", form("{"), "Parâmetros inválidos."});
  // canvasW must be a whole number; 1.5 has the wrong shape.
  cases.push_back({"params of the wrong shape", form(R"({"canvasW":1.5})"), "Parâmetros inválidos."});
  cases.push_back({"no composite", form(R"({"composited":true})"), "Composição do cliente ausente."});
  cases.push_back({"a playlist as the composite",
                   form(R"({"composited":true})").file("composited", "c.webm", playlist),
                   "Composição do cliente ausente."});
  // null parses, so it passes the params check and fails at the sizes.
  cases.push_back({"null params need sizes", form("null"), "Dimensões inválidas."});
  // A side of 1 is below the minimum of 2.
  cases.push_back({"a side below 2", form(paramsJSON({{"screenH", 1}})), "Dimensões inválidas."});
  cases.push_back({"no screen",
                   form(ok).file("bg", "bg.png", rm->bg).file("screenMask", "m.png", rm->screenMask),
                   "Trilha da tela ausente."});
  cases.push_back({"a playlist as the screen",
                   form(ok).file("screen", "s.webm", playlist).file("bg", "bg.png", rm->bg),
                   "Trilha da tela ausente."});
  cases.push_back({"no background", form(ok).file("screen", "s", rm->screen), "Fundo ausente."});
  // A video where a picture is expected is refused like a missing background.
  cases.push_back({"a video as the background",
                   form(ok).file("screen", "s", rm->screen).file("bg", "bg.png", rm->screen),
                   "Fundo ausente."});
  cases.push_back({"no screen mask", form(ok).file("screen", "s", rm->screen).file("bg", "bg.png", rm->bg),
                   "Máscara da tela ausente."});
  for (Case& c : cases) {
    HttpReply r = post(*srv, c.m);
    // Every refusal is an HTTP 200 JSON reply with ok false and the message, never an error
    // status.
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << c.name;
    EXPECT_EQ(r.body, "{\"message\":\"" + c.message + "\",\"ok\":false}\n") << c.name;
  }
  // The destination folder is made before the parameters are read.
  struct stat st;
  EXPECT_EQ(stat(srv->path("made/here").c_str(), &st), 0);

  HttpReply get = srv->get("/api/video/render");
  // A GET is answered with 405 in plain text.
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "use POST\n");
  EXPECT_EQ(get.header("Content-Type"), "text/plain; charset=utf-8");
  // A JSON body in place of multipart is refused as an invalid upload.
  EXPECT_EQ(srv->request("POST", "/api/video/render", "{}", {{"Content-Type", "application/json"}}).body,
            "{\"message\":\"Envio inválido.\",\"ok\":false}\n");
  expectNoScratchLeft();
  // No refusal left a job listed.
  EXPECT_EQ(srv->get("/api/video/jobs").body, "{\"jobs\":[]}\n");

  // No temporary folder can be made.
  ServerOptions o;
  // TMPDIR names a folder that does not exist, so making the scratch folder fails.
  o.env = {{"TMPDIR", tmp / "missing"}};
  Server noTmp(o);
  // form(ok) has no screen part, so getting this message rather than the missing-screen one shows
  // the scratch folder is made before the parts are checked.
  EXPECT_EQ(post(noTmp, form(ok)).body,
            "{\"message\":\"Não consegui criar a pasta temporária.\",\"ok\":false}\n");
}

}  // namespace
}  // namespace zm::testing
