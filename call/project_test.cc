/*
 * Exercises the call-project writer from end to end: each test fills a Call fixture with tracks,
 * lanes, sync results and a request inside a temporary workspace, runs escreverProjetoChamada
 * through write(), then reads projeto.json and the placed files back. A track's file holds its own
 * id, so reading a placed file shows which track was put there. The fixture's tools record every
 * requested delay, return a set measured length and a fixed clock, which lets whole document texts
 * be compared exactly. A few tests instead call interrupcoes, ligarOuCopiar or storeUpload
 * directly.
 */
#include "call/project.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing_files.h"
#include "base/testing_log.h"
#include "core/upload_store.h"

namespace zm {
namespace {

using testing::exists;
using testing::inode;
using testing::LogCapture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The first bytes of a WebM file: a track's file that begins with them is placed as one.
const std::string kWebmHead = std::string("\x1a\x45\xdf\xa3", 4);

// One call import's state just before the writer runs, in a temporary workspace.
struct Call {
  // Workspace root; paths under it are built with `/`, and the writer is expected to report paths
  // relative to it.
  TempDir ws;
  CallManifest manifest{.roomId = "room", .recordingId = "rec_1", .recordingStartEpochMs = 1000};
  std::vector<FaixaImportada> imported;
  std::vector<TrilhaMontada> lanes;
  std::map<std::string, OffsetResultado> results;
  std::map<std::string, double> finais;
  std::vector<std::string> warnings;
  CallImportReq request;
  // Each delay the writer asked for, in whole milliseconds, so a test can check whether the screen
  // was delayed and by how much.
  std::vector<std::string> delays;
  // When set, delayStart fails with a message like ffmpeg's; noFfmpeg leaves delayStart empty,
  // which the writer takes as no ffmpeg at all.
  bool delayFails = false;
  bool noFfmpeg = false;
  // What tools.measure returns for the cursor-less screen; 0 means it cannot be measured.
  double measured = 0;

  // The source name always ends in .mp4; tests that want a WebM source rewrite its bytes, so the
  // placed extension has to be judged from content, not from this name.
  std::string file(const std::string& id) { return ws / ("recordings/r/" + id + ".mp4"); }

  // A track with a file (content: its id) at `offset` on the call timeline.
  FaixaImportada& track(const std::string& id, const std::string& kind, const std::string& role, double offset,
                        const std::string& name = "") {
    writeFile(file(id), id);
    imported.push_back({id, CallTrack{.kind = kind, .role = role, .participant = role + "-p", .name = name}, file(id), ""});
    // The sync result and the final offset start out equal; a test can change finais afterwards to
    // move a track without touching its result.
    results[id] = {offset, "clock-only", 0};
    finais[id] = offset;
    return imported.back();
  }
  void missing(const std::string& id, const std::string& kind, const std::string& motivo) {
    // A track with no file and a reason: the document lists it under faltando and turns it into a
    // warning.
    imported.push_back({id, CallTrack{.kind = kind, .role = "guest", .participant = "g"}, "", motivo});
  }
  // A lane of the last video track added, optionally muxed with `audio`.
  TrilhaMontada& lane(const std::string& videoId, const std::string& audioId = "") {
    // Video and audio are found by id among the imported tracks; an id that matches nothing leaves
    // that side default-constructed.
    TrilhaMontada t;
    for (const FaixaImportada& f : imported) {
      if (f.id == videoId) t.video = f;
      if (f.id == audioId) t.audio = f;
    }
    t.arquivo = t.video.caminho;
    // Both lane offsets are copied from finais at this moment, so a later change to finais is not
    // seen by the lane.
    t.offsetMs = t.offsetVideoMs = finais[videoId];
    if (!audioId.empty()) {
      // A muxed lane gets its own file whose content "video+audio" shows that the placed camera is
      // the combined one.
      t.arquivo = ws / ("recordings/r/" + videoId + "-av.mp4");
      writeFile(t.arquivo, videoId + "+" + audioId);
      t.comAudio = true;
    }
    lanes.push_back(t);
    return lanes.back();
  }

  Result<std::string> write() {
    ProjectTools tools;
    if (!noFfmpeg) {
      // The delayed output's extension follows the input's content, and a WebM output keeps the
      // WebM head in front of "delayed ", so placement still recognizes it as WebM.
      tools.delayStart = [this](const std::string& in, double ms, const std::string& stem) -> Result<std::string> {
        delays.push_back(std::to_string(static_cast<int>(ms)));
        // What ffmpeg says of a file it cannot read: its path and the address of its reader.
        if (delayFails) return fail("[matroska,webm @ 0x5610d4154b40] " + in + ": Invalid data found when processing input");
        std::string out = stem + (readFile(in).starts_with(kWebmHead) ? ".webm" : ".mp4");
        writeFile(out, readFile(in).starts_with(kWebmHead) ? kWebmHead + "delayed " + readFile(in).substr(kWebmHead.size())
                                                            : "delayed " + readFile(in));
        return out;
      };
    }
    tools.measure = [this](const std::string&) { return measured; };
    tools.now = [] { return std::string("2026-12-14T10:00:00Z"); };
    // The lanes and warnings are copied into the input; the other fields point into this fixture,
    // which outlives the call.
    return escreverProjetoChamada({ws.path(), "rec_1", &manifest, &imported, lanes, &results, &finais, warnings, &request},
                                  tools);
  }
  std::string dir() const { return ws / "projects/chamada-rec_1"; }
  // Dereferences the parse result, so a test fails outright if projeto.json is not valid JSON.
  Json doc() const { return *json::parseWhole(readFile(dir() + "/projeto.json")); }
};

TEST(CallProject, DocumentTextOfAScreenAndACamera) {
  Call c;
  c.manifest.recordingStartEpochMs = 1000;
  // Odd screen dimensions come out one less in "out": 1281x721 gives 1280x720.
  c.track("host-screen", "screen", "host", 0).track.width = 1281;
  c.imported.back().track.height = 721;
  c.track("host-camera", "camera", "host", 0);
  // The mic's 2500 ms is the only known length, so durationMs is 2500 and the single clip ends at
  // 2.5 s.
  c.track("host-mic", "mic", "host", 0).track.durationMs = 2500;
  c.results["host-mic"] = {0, "audio", 0.75};
  c.lane("host-screen");
  // The camera is muxed with the mic, so camHasAudio is true, the mic's audio track names its
  // camera in combinadaCom and no audio-host-mic file is placed.
  c.lane("host-camera", "host-mic");
  c.request.mouse = {{0.5, 10, 20}};
  LogCapture log;
  Result<std::string> r = c.write();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "projects/chamada-rec_1/projeto.json");
  // With no warnings avisos is null, not an empty list; the main camera appears in edit.cams as
  // "cam1" with a null src because the top-level "camera" field carries its file.
  EXPECT_EQ(readFile(c.dir() + "/projeto.json"), R"({
  "audioTracks": [
    {
      "combinadaCom": "host-camera",
      "correlacao": 0.75,
      "id": "host-mic",
      "kind": "mic",
      "name": "Anfitrião",
      "offset": 0,
      "offsetMs": 0,
      "participant": "host-p",
      "role": "host",
      "syncConfidence": "audio"
    }
  ],
  "callImport": {
    "avisos": null,
    "faltando": [],
    "importedAt": "2026-12-14T10:00:00Z",
    "interrupcoes": [],
    "parcial": false,
    "recordingId": "rec_1",
    "recordingStartEpochMs": 1000,
    "roomId": "room"
  },
  "camBaked": false,
  "camHasAudio": true,
  "camOffset": 0,
  "camera": "camera.mp4",
  "cameras": [],
  "clicks": [],
  "createdAt": "2026-12-14T10:00:00Z",
  "durationMs": 2500,
  "edit": {
    "aspect": "auto",
    "audio": {
      "mic": true,
      "muted": false,
      "system": false,
      "volume": 1
    },
    "cams": [
      {
        "id": "cam1",
        "name": "Anfitrião",
        "offset": 0,
        "show": true,
        "src": null,
        "srcId": "cam1"
      }
    ],
    "clips": [
      {
        "end": 2.5,
        "id": "c1",
        "start": 0
      }
    ],
    "cursor": {
      "show": false
    },
    "layout": "bubble"
  },
  "mouse": [
    {
      "t": 0.5,
      "x": 10,
      "y": 20
    }
  ],
  "name": "Chamada rec_1",
  "norvVideoProject": 1,
  "out": {
    "h": 720,
    "w": 1280
  },
  "pages": [],
  "screen": "tela.mp4",
  "screenHasAudio": false,
  "transcript": null
})");
  EXPECT_EQ(readFile(c.dir() + "/tela.mp4"), "host-screen");
  EXPECT_EQ(readFile(c.dir() + "/camera.mp4"), "host-camera+host-mic");
  EXPECT_FALSE(exists(c.dir() + "/audio-host-mic.mp4"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[call] rec_1: 3 faixa(s), 0 faltando, 0 interrupção(ões), projeto em projects/chamada-rec_1"}));
}

TEST(CallProject, HostScreenAndHostCamerasComeFirst) {
  Call c;
  c.track("guest-screen", "screen", "guest", 0);
  c.track("guest-camera", "camera", "guest", 0);
  // An upper-case "HOST" still counts as host, so this screen wins over the guest screen added
  // before it.
  c.track("host-screen", "screen", "HOST", 0);
  c.track("guest-camera-2", "camera", "guest", 0);
  // The host camera comes first even though it was added after two guest cameras; its padded name
  // is trimmed to "Ana".
  c.track("host-camera", "camera", "host", 0, "  Ana  ");
  c.track("guest-mic", "mic", "guest", 0);
  c.track("guest-mic-2", "mic", "guest", 0);
  // A browser's camera and voice (WebM) are placed under names that say so.
  writeFile(c.file("guest-camera-2"), kWebmHead + "guest-camera-2");
  writeFile(c.file("guest-mic-2"), kWebmHead + "guest-mic-2");
  // Only screens and cameras get lanes; the two mics stay unmuxed audio tracks.
  for (const char* id : {"guest-screen", "guest-camera", "host-screen", "guest-camera-2", "host-camera"}) c.lane(id);
  ASSERT_TRUE(c.write());
  Json d = c.doc();
  EXPECT_EQ(readFile(c.dir() + "/tela.mp4"), "host-screen");
  EXPECT_EQ(readFile(c.dir() + "/camera.mp4"), "host-camera");
  EXPECT_EQ(readFile(c.dir() + "/camera-2.mp4"), "guest-camera");
  EXPECT_EQ(readFile(c.dir() + "/camera-3.webm"), kWebmHead + "guest-camera-2");
  EXPECT_EQ(d["edit"]["layout"], "bubble");
  EXPECT_EQ(d["camera"], "camera.mp4");
  ASSERT_EQ(d["edit"]["cams"].size(), 3u);
  EXPECT_EQ(d["edit"]["cams"][0]["name"], "Ana");
  EXPECT_EQ(d["edit"]["cams"][1]["name"], "Convidado");
  EXPECT_EQ(d["edit"]["cams"][2]["name"], "Convidado 2");
  EXPECT_EQ(d["edit"]["cams"][1]["id"], "cam-guest-camera");
  EXPECT_EQ(d["edit"]["cams"][1]["src"], "camera-2.mp4");
  // The top-level "cameras" list holds only the cameras after the main one, each with id "cam-"
  // plus its track id.
  EXPECT_EQ(d["cameras"], Json::parse(R"([{"id":"cam-guest-camera","name":"Convidado","offset":0,"src":"camera-2.mp4"},
      {"id":"cam-guest-camera-2","name":"Convidado 2","offset":0,"src":"camera-3.webm"}])"));
  // Audio tracks use the plain label, and each unmuxed one gets its own file.
  EXPECT_EQ(d["audioTracks"][0]["name"], "Convidado");
  EXPECT_EQ(d["audioTracks"][1]["name"], "Convidado");
  EXPECT_EQ(d["audioTracks"][0]["src"], "audio-guest-mic.mp4");
  EXPECT_EQ(d["audioTracks"][1]["src"], "audio-guest-mic-2.webm");
  EXPECT_EQ(readFile(c.dir() + "/audio-guest-mic-2.webm"), kWebmHead + "guest-mic-2");
}

TEST(CallProject, ACameraThatCannotBePlacedLeavesItsNameUnused) {
  Call c;
  c.track("host-camera", "camera", "host", 0);
  c.track("guest-camera", "camera", "guest", 500);
  // The main camera's lane points to a file that does not exist, so placing it fails.
  c.lane("host-camera").arquivo = c.ws / "recordings/r/gone.mp4";
  c.lane("guest-camera");
  ASSERT_TRUE(c.write());
  Json d = c.doc();
  // The failed camera keeps the name camera.mp4 unused: the next camera is still placed as
  // camera-2.mp4.
  EXPECT_EQ(d["camera"], "camera-2.mp4");
  // With no screen, positions are relative to 0 on the call timeline: 500 ms gives 0.5 s.
  EXPECT_EQ(d["camOffset"], 0.5);
  EXPECT_EQ(d["edit"]["cams"].size(), 1u);
  EXPECT_EQ(d["edit"]["cams"][0]["id"], "cam-guest-camera");
  EXPECT_EQ(d["edit"]["cams"][0]["offset"], 0);
  // One camera was placed, so the layout is cam-full, counted from placed cameras rather than
  // lanes.
  EXPECT_EQ(d["edit"]["layout"], "cam-full");
  ASSERT_EQ(d["callImport"]["avisos"].size(), 1u);
  EXPECT_TRUE(d["callImport"]["avisos"][0].get<std::string>().starts_with("não consegui posicionar camera.mp4: "));
}

// Pattern of the address part of the delay failure: the log must keep it, the document must not.
TEST(CallProject, LateScreen) {
  const std::string unreadable = "[matroska,webm @ 0x5610d4154b40] ";
  struct Case {
    std::string name;
    double screenAt;
    bool noFfmpeg, delayFails, webm;
    std::vector<std::string> delays;
    std::string telaName, tela;
    double camOffset;
    std::vector<std::string> warnings;
  } cases[] = {
      {"delayed", 300, false, false, false, {"300"}, "tela.mp4", "delayed host-screen", 0, {}},
      // A browser's VP8 screen cannot go into MP4: delayed and placed as WebM, and named so.
      {"delayed WebM", 300, false, false, true, {"300"}, "tela.webm", kWebmHead + "delayed host-screen", 0, {}},
      {"on time WebM", 100, false, false, true, {}, "tela.webm", kWebmHead + "host-screen", -0.1, {}},
      {"250 ms is on time", 250, false, false, false, {}, "tela.mp4", "host-screen", -0.25, {}},
      {"no ffmpeg", 300, true, false, false, {}, "tela.mp4", "host-screen", -0.3,
       {"a tela entrou no meio da gravação e não há ffmpeg para alinhá-la: as câmeras podem sair adiantadas"}},
      // The document travels to other machines: the tool's words keep the workspace's paths
      // relative to it and lose the reader's address.
      {"delay fails", 300, false, true, false, {"300"}, "tela.mp4", "host-screen", -0.3,
       {"não consegui alinhar a tela que entrou no meio: [matroska,webm] recordings/r/host-screen.mp4: Invalid data "
        "found when processing input"}},
  };
  // Across the cases 250 ms counts as on time while 300 ms is delayed; a delayed screen starts at
  // 0, so the camera's offset is 0 rather than -0.3.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Call c;
    c.noFfmpeg = k.noFfmpeg;
    c.delayFails = k.delayFails;
    c.track("host-screen", "screen", "host", k.screenAt);
    if (k.webm) writeFile(c.file("host-screen"), kWebmHead + "host-screen");
    c.track("host-camera", "camera", "host", 0);
    c.lane("host-screen");
    c.lane("host-camera");
    LogCapture log;
    ASSERT_TRUE(c.write());
    Json d = c.doc();
    EXPECT_EQ(c.delays, k.delays);
    EXPECT_EQ(d["screen"], k.telaName);
    EXPECT_EQ(readFile(c.dir() + "/" + k.telaName), k.tela);
    // Only one screen file is left in the folder, and none of the intermediate delayed files
    // remain.
    EXPECT_FALSE(exists(c.dir() + "/" + (k.telaName == "tela.mp4" ? "tela.webm" : "tela.mp4")));
    EXPECT_FALSE(exists(c.dir() + "/tela-adiada.mp4"));
    EXPECT_FALSE(exists(c.dir() + "/tela-adiada.webm"));
    // Without a delay, camOffset is the camera minus the screen in seconds: 0 − 250 ms gives
    // -0.25.
    EXPECT_DOUBLE_EQ(d["camOffset"].get<double>(), k.camOffset);
    Json want = k.warnings.empty() ? Json(nullptr) : Json(k.warnings);
    EXPECT_EQ(d["callImport"]["avisos"], want);
    // The log stays on this machine and keeps the whole text.
    if (k.delayFails) {
      EXPECT_NE(log.text().find("[call] adiarInicio falhou: " + unreadable + c.file("host-screen")), std::string::npos);
    }
  }
}

TEST(CallProject, LayoutWithoutAScreenFollowsTheCameraCount) {
  // Each count builds a fresh workspace, with cameras at 100 ms and no screen.
  for (auto [n, layout] : std::vector<std::pair<int, std::string>>{{0, "cam-full"}, {1, "cam-full"}, {2, "cams-side"}, {3, "cams-grid"}}) {
    Call c;
    for (int i = 0; i < n; i++) {
      c.track("g" + std::to_string(i) + "-camera", "camera", "g" + std::to_string(i), 100);
      c.lane("g" + std::to_string(i) + "-camera");
    }
    ASSERT_TRUE(c.write());
    Json d = c.doc();
    EXPECT_EQ(d["edit"]["layout"], layout) << n;
    // The document still names tela.mp4 although no such file is placed, and "out" falls back to
    // 1920x1080.
    EXPECT_EQ(d["screen"], "tela.mp4");
    EXPECT_FALSE(exists(c.dir() + "/tela.mp4"));
    EXPECT_EQ(d["out"], Json::parse(R"({"h":1080,"w":1920})"));
    if (n > 0) {
      EXPECT_DOUBLE_EQ(d["camOffset"].get<double>(), 0.1) << n;  // relative to 0 on the timeline
    } else {
      EXPECT_EQ(d["camera"], nullptr);
    }
  }
}

TEST(CallProject, MissingTracksInterruptionsAndDuration) {
  Call c;
  FaixaImportada& cam = c.track("guest-camera", "camera", "guest", 0);
  // Wall clock runs 4000 ms between each pair of starts while media time runs 3000 ms, leaving a
  // 1000 ms gap each time.
  cam.track.segments = {{.startEpochMs = 1000, .firstTimestampUs = 0},
                        {.startEpochMs = 5000, .firstTimestampUs = 3000000},
                        {.startEpochMs = 9000, .firstTimestampUs = 6000000}};
  c.lane("guest-camera");
  c.missing("guest-mic", "mic", "o convidado nunca enviou esta faixa");
  c.missing("guest-screen", "screen", "falha no download: open " + c.ws / "recordings/r/guest-screen.mp4.part" +
                                          ": permission denied");
  // Set after the lane was made, so the 200 ms shift seen below comes from the finais map rather
  // than from the lane's offset.
  c.finais["guest-camera"] = 200;
  ASSERT_TRUE(c.write());
  Json d = c.doc();
  // The reason's workspace path is written relative to the workspace, as in the late-screen case.
  EXPECT_EQ(d["callImport"]["faltando"], Json::parse(R"([{"id":"guest-mic","kind":"mic",
      "motivo":"o convidado nunca enviou esta faixa","participant":"g","role":"guest"},
      {"id":"guest-screen","kind":"screen",
      "motivo":"falha no download: open recordings/r/guest-screen.mp4.part: permission denied",
      "participant":"g","role":"guest"}])"));
  EXPECT_EQ(d["callImport"]["parcial"], true);
  // Gaps of 1 s ending 4 s and 8 s after the first segment, moved by the track's position.
  EXPECT_EQ(d["callImport"]["interrupcoes"], Json::parse(R"([{"faixa":"guest-camera","fimMs":4200,"inicioMs":3200},
      {"faixa":"guest-camera","fimMs":8200,"inicioMs":7200}])"));
  // Warnings list the missing tracks first, in import order, then the interrupted tracks.
  EXPECT_EQ(d["callImport"]["avisos"], Json::parse(R"(["faixa guest-mic ausente: o convidado nunca enviou esta faixa",
      "faixa guest-screen ausente: falha no download: open recordings/r/guest-screen.mp4.part: permission denied",
      "faixa guest-camera teve 2 interrupção(ões) (reconexão do participante); há buracos na mídia"])"));
  // Length from the segments (8 s) plus the track's place (200 ms after the screenless origin).
  EXPECT_EQ(d["durationMs"], 8200);
}

TEST(CallProject, NothingWithAKnownLengthLastsOneSecond) {
  Call c;
  // The screen has no durationMs and the measurer returns 0, so nothing has a known length.
  c.track("host-screen", "screen", "host", 0);
  c.lane("host-screen");
  ASSERT_TRUE(c.write());
  Json d = c.doc();
  EXPECT_EQ(d["durationMs"], 1000);
  EXPECT_EQ(d["edit"]["clips"][0]["end"], 1);
}

TEST(CallProject, InterruptionsOfOneTrack) {
  CallTrack t;
  t.segments = {{.startEpochMs = 0, .firstTimestampUs = 0},
                {.startEpochMs = 2000, .firstTimestampUs = 2000000},  // no gap: still listed, length 0
                {.startEpochMs = 2000, .firstTimestampUs = 2500000},  // no wall time: skipped
                {.startEpochMs = 5000, .firstTimestampUs = 9000000},  // media ran ahead: gap 0
                {.startEpochMs = 9000, .firstTimestampUs = 0}};       // media went back: the whole wall time
  // Gap times count from the first segment's start, which is 0 here, so each gap ends at the later
  // segment's start.
  std::vector<Interrupcao> g = interrupcoes(t);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_DOUBLE_EQ(g[0].InicioMs, 2000);
  EXPECT_DOUBLE_EQ(g[0].FimMs, 2000);
  EXPECT_DOUBLE_EQ(g[1].InicioMs, 5000);
  // The media that ran ahead leaves a zero-length gap, still listed at 5000 ms.
  EXPECT_DOUBLE_EQ(g[2].InicioMs, 5000);
  EXPECT_DOUBLE_EQ(g[2].FimMs, 9000);
}

TEST(CallProject, AdoptedCursorLessScreenLosesItsMuxedAudio) {
  Call c;
  c.track("host-screen", "screen", "host", 400);
  c.track("host-screenaudio", "screenAudio", "host", 300);
  // The screen's picture starts at 400 but the lane, muxed with screen audio, sits at 300.
  c.lane("host-screen", "host-screenaudio").offsetMs = 300;
  const std::string clean = std::string("\0\0\0\x18", 4) + "ftypisom clean screen";
  writeFile(c.ws / "nativa.mp4", clean);
  // A request for a cursor-less screen; with a nonzero measured length below, the writer adopts
  // it.
  c.request.telaNativa = TelaNativaReq{c.ws / "nativa.mp4", 0};
  c.measured = 5000;
  LogCapture log;
  ASSERT_TRUE(c.write());
  Json d = c.doc();
  // The adopted file, not the lane's muxed file, becomes tela.mp4, so the screen audio loses its
  // carrier and gets its own audio file.
  EXPECT_EQ(readFile(c.dir() + "/tela.mp4"), clean);
  EXPECT_EQ(d["screenHasAudio"], false);
  EXPECT_EQ(d["edit"]["audio"]["system"], false);
  // Adopting the cursor-less screen turns the editor's own cursor on.
  EXPECT_EQ(d["edit"]["cursor"]["show"], true);
  // Placed at its own picture's start (400), so the audio sits 100 ms before the screen.
  EXPECT_EQ(d["audioTracks"][0]["offsetMs"], -100);
  EXPECT_EQ(d["audioTracks"][0]["src"], "audio-host-screenaudio.mp4");
  EXPECT_FALSE(d["audioTracks"][0].contains("combinadaCom"));
}

TEST(CallProject, ReimportKeepsLinkedFilesAndReplacesTheDocument) {
  Call c;
  c.track("host-camera", "camera", "host", 0);
  c.lane("host-camera");
  ASSERT_TRUE(c.write());
  // The first write places the camera as a hard link: the same inode as the track's source.
  ino_t first = inode(c.dir() + "/camera.mp4");
  EXPECT_EQ(first, inode(c.file("host-camera")));
  writeFile(c.dir() + "/projeto.json", "old");
  // The second write finds camera.mp4 already the same file and leaves it, while projeto.json is
  // rewritten over the "old" text.
  ASSERT_TRUE(c.write());
  EXPECT_EQ(inode(c.dir() + "/camera.mp4"), first);
  EXPECT_NE(readFile(c.dir() + "/projeto.json"), "old");
}

TEST(CallProject, ACopyReplacesItsTargetWhole) {
  TempDir d;
  writeFile(d / "src", "new bytes");
  writeFile(d / "dst", "old bytes that were longer");
  // Copies src over "dst" in folder d; the test checks the whole-file replacement that
  // ligarOuCopiar relies on.
  auto copy = [&](const std::string& src) { return storeUpload(d.path(), "", "dst", StoreSource::file(src), true); };
  ASSERT_TRUE(copy(d / "src"));
  // The new, shorter content leaves no tail of the old, longer bytes.
  EXPECT_EQ(readFile(d / "dst"), "new bytes");
  auto r = copy(d / "none");
  // A missing source fails without touching the previous copy.
  ASSERT_FALSE(r);
  EXPECT_EQ(readFile(d / "dst"), "new bytes");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(d.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // Only the two named files remain, so neither copy leaves a temporary file behind.
  EXPECT_EQ(left, (std::vector<std::string>{"dst", "src"}));
}

// A source on another file system cannot be linked: it is copied whole, under the track's lock,
// and a second placement over the copy replaces it.
TEST(CallProject, ASourceOnAnotherFileSystemIsCopied) {
  // /dev/shm is used as a likely different file system; the test skips when it is absent or shares
  // a device with the temporary folder.
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir d;
  std::string src = "/dev/shm/zm-call-src-" + std::to_string(::getpid());
  struct Gone {
    std::string p;
    // Removes the /dev/shm file when the test ends, skipped or not.
    ~Gone() { ::unlink(p.c_str()); }
  } gone{src};
  writeFile(src, "track bytes");
  struct stat a, b;
  ASSERT_EQ(::stat(src.c_str(), &a), 0);
  ASSERT_EQ(::stat(d.path().c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "the temporary folder is on /dev/shm's file system";
  writeFile(d / "audio-x.mp4", "old");
  // The first round replaces "old" with a copy; the second finds a copy with a different inode,
  // not the same file, and replaces it again.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ligarOuCopiar(src, d.path(), "audio-x.mp4")) << i;
    EXPECT_EQ(readFile(d / "audio-x.mp4"), "track bytes");
  }
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(d.path())) left.push_back(e.path().filename());
  // The folder ends with the target alone: no link attempt or temporary copy is left behind.
  EXPECT_EQ(left, (std::vector<std::string>{"audio-x.mp4"}));
}

TEST(CallProject, AFolderThatCannotBeMadeFailsTheWriter) {
  Call c;
  // A plain file named "projects" stops the project folder from being created, and unlike media
  // failures this fails the writer with the system's error text.
  writeFile(c.ws / "projects", "a file");
  Result<std::string> r = c.write();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("Not a directory"), std::string::npos);
}

}  // namespace
}  // namespace zm
