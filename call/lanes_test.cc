/*
 * Tests of lane building, the ffmpeg argument lists, the container choice and the adoption of a
 * cursor-less screen file. The lane tests pass muxers that record each call and return a file
 * name, or fail, so no ffmpeg runs. Every track sits at a set distance from one recording start.
 * The screen tests make real files of each sort in a temporary folder and fake the probe with a
 * lambda that returns a chosen duration.
 */
#include "call/lanes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing_files.h"
#include "base/testing_log.h"

namespace zm {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::writeFile;

// The recording start in epoch milliseconds; trackAt places every first frame relative to it.
constexpr double kStart = 1.7e12;

// A track with a file whose first frame sits `at` ms after the recording start.
FaixaImportada trackAt(const std::string& id, const std::string& kind, const std::string& participant, double at) {
  // The file path is /rec/<id>.mp4 and the reason is empty, so each such track counts as
  // downloaded.
  return {id, CallTrack{.kind = kind, .participant = participant, .firstFrameEpochMs = kStart + at}, "/rec/" + id + ".mp4",
          ""};
}

struct MuxCall {
  std::string video, audio, out;
  double delta;
};

TEST(CallLanes, PairedAudioMovesItsPictureAndIsMuxedIn) {
  std::vector<FaixaImportada> fs = {trackAt("p-camera", "camera", "p", 1000), trackAt("p-mic", "mic", "p", 1200)};
  // Only the mic's result has "audio" confidence, so it alone sets the correction: 1150 against
  // its clock 1200 gives -50 for both tracks.
  std::map<std::string, OffsetResultado> res = {{"p-camera", {1000, "clock-only", 0}}, {"p-mic", {1150, "audio", 0.9}}};
  std::vector<MuxCall> calls;
  LaneAssembly m = montarTrilhas(fs, res, kStart, "/rec", [&](auto& v, auto& a, double d, auto& o) -> Result<std::string> {
    calls.push_back({v, a, o, d});
    return o + ".mp4";
  });
  ASSERT_EQ(m.lanes.size(), 1u);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].video, "/rec/p-camera.mp4");
  EXPECT_EQ(calls[0].audio, "/rec/p-mic.mp4");
  EXPECT_EQ(calls[0].out, "/rec/p-camera-av");
  // The mux delta uses clock positions only: 1200 - 1000 = 200, whatever the correction.
  EXPECT_DOUBLE_EQ(calls[0].delta, 200);
  const TrilhaMontada& t = m.lanes[0];
  EXPECT_EQ(t.arquivo, "/rec/p-camera-av.mp4");
  EXPECT_TRUE(t.comAudio);
  // The muxed file starts at the corrected video position, 950, which comes before the audio's
  // 1150.
  EXPECT_DOUBLE_EQ(t.offsetMs, 950);
  EXPECT_DOUBLE_EQ(t.offsetVideoMs, 950);
  EXPECT_DOUBLE_EQ(m.finais["p-camera"], 950);
  EXPECT_DOUBLE_EQ(m.finais["p-mic"], 1150);
  EXPECT_TRUE(m.warnings.empty());
}

TEST(CallLanes, EarlierAudioStartsTheMuxedFileAndAFailedMuxKeepsTheSilentVideo) {
  std::vector<FaixaImportada> fs = {trackAt("p-camera", "camera", "p", 1200), trackAt("p-mic", "mic", "p", 1000)};
  std::map<std::string, OffsetResultado> res = {{"p-camera", {1200, "clock-only", 0}}, {"p-mic", {1000, "clock-only", 0}}};
  double delta = 0;
  LaneAssembly ok = montarTrilhas(fs, res, kStart, "/rec", [&](auto&, auto&, double d, auto& o) -> Result<std::string> {
    delta = d;
    return o + ".webm";
  });
  // The mic starts 200 ms before the camera, so the delta is negative and the lane begins at the
  // mic's 1000.
  EXPECT_DOUBLE_EQ(delta, -200);
  EXPECT_DOUBLE_EQ(ok.lanes[0].offsetMs, 1000);
  EXPECT_EQ(ok.lanes[0].arquivo, "/rec/p-camera-av.webm");  // the file the mux wrote

  TempDir dir;
  // Files left at both candidate outputs must be removed when the mux fails.
  writeFile(dir / "p-camera-av.mp4", "an earlier import's");
  writeFile(dir / "p-camera-av.webm", "an earlier import's");
  LogCapture log;
  LaneAssembly bad = montarTrilhas(fs, res, kStart, dir.path(), [&](auto&, auto&, double, auto&) -> Result<std::string> {
    return fail("Invalid data\nfound");
  });
  const TrilhaMontada& t = bad.lanes[0];
  // After a failed mux the lane is the silent camera again, placed at its own 1200.
  EXPECT_DOUBLE_EQ(t.offsetMs, 1200);
  EXPECT_EQ(t.arquivo, "/rec/p-camera.mp4");
  EXPECT_FALSE(t.comAudio);
  EXPECT_FALSE(testing::exists(dir / "p-camera-av.mp4"));
  EXPECT_FALSE(testing::exists(dir / "p-camera-av.webm"));
  EXPECT_EQ(bad.warnings, (std::vector<std::string>{"não consegui juntar o áudio da faixa p-camera: Invalid data\nfound"}));
  // The warning keeps the error text as it came, while the log line has the newline turned into a
  // space.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[call] remux p-camera falhou: Invalid data found"}));
}

TEST(CallLanes, PairingFollowsParticipantAndKind) {
  // Participant a has two cameras and two mics; b has a camera, a screen and its audio; c has only
  // a mic; b's mic, added below, has no file.
  std::vector<FaixaImportada> fs = {
      trackAt("a-camera", "camera", "a", 0),  trackAt("a-camera-2", "camera", "a", 0), trackAt("a-mic", "mic", "a", 0),
      trackAt("b-camera", "camera", "b", 0),  trackAt("b-screen", "screen", "b", 0),  trackAt("b-screenaudio", "screenAudio", "b", 0),
      trackAt("c-mic", "mic", "c", 0),        trackAt("a-mic-2", "mic", "a", 0),
  };
  fs.push_back({"gone-mic", CallTrack{.kind = "mic", .participant = "b"}, "", "o convidado nunca enviou esta faixa"});
  std::vector<std::string> muxed;
  LaneAssembly m = montarTrilhas(fs, {}, kStart, "/rec", [&](auto& v, auto& a, double, auto& o) -> Result<std::string> {
    muxed.push_back(v + "+" + a);
    return o + ".mp4";
  });
  std::vector<std::string> lanes;
  for (const TrilhaMontada& t : m.lanes) lanes.push_back(t.video.id + (t.audio ? "+" + t.audio->id : ""));
  // The last mic of a participant stands for them; audio tracks never make lanes; a missing
  // track pairs with nothing.
  EXPECT_EQ(lanes, (std::vector<std::string>{"a-camera+a-mic-2", "a-camera-2+a-mic-2", "b-camera", "b-screen+b-screenaudio"}));
  // Three muxes: both of a's cameras and b's screen. b's camera finds no mic with a file, and c's
  // mic makes no lane.
  EXPECT_EQ(muxed.size(), 3u);
  EXPECT_TRUE(m.warnings.empty());
  // finais holds the eight tracks that have a file; the missing mic is absent.
  EXPECT_EQ(m.finais.size(), 8u);
}

TEST(CallLanes, WithoutFfmpegEveryPairedLaneWarnsAndStaysSilent) {
  std::vector<FaixaImportada> fs = {trackAt("p-camera", "camera", "p", 1000), trackAt("p-mic", "mic", "p", 800)};
  // A null muxer stands for no ffmpeg. With no alignment results the lane starts at the camera's
  // own 1000, even though the mic began earlier at 800.
  LaneAssembly m = montarTrilhas(fs, {}, kStart, "/rec", nullptr);
  ASSERT_EQ(m.lanes.size(), 1u);
  EXPECT_DOUBLE_EQ(m.lanes[0].offsetMs, 1000);
  EXPECT_EQ(m.lanes[0].arquivo, "/rec/p-camera.mp4");
  EXPECT_EQ(m.warnings, (std::vector<std::string>{"sem ffmpeg: a faixa p-camera entrou sem áudio (o áudio está em p-mic)"}));
}

TEST(CallLanes, MuxAndDelayArgumentLists) {
  std::vector<std::string> tail = {"-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-movflags", "+faststart", "o.mp4"};
  // Each track is opened only as a recording, whatever its bytes are.
  auto in = [](const char* path) {
    return std::vector<std::string>{"-format_whitelist", "matroska,webm,mov,mp4", "-protocol_whitelist", "file",
                                    "-i", path};
  };
  auto cat = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<std::string> head = {"-y", "-v", "error", "-nostdin"};
  // Positive and zero deltas delay the audio, so -itsoffset sits between the two inputs.
  EXPECT_EQ(argsMux("v", "a", 200, "o.mp4"), cat({head, in("v"), {"-itsoffset", "0.200000"}, in("a"), tail}));
  EXPECT_EQ(argsMux("v", "a", 0, "o.mp4"), cat({head, in("v"), {"-itsoffset", "0.000000"}, in("a"), tail}));
  // A negative delta delays the video instead, its size rounded to six decimals.
  EXPECT_EQ(argsMux("v", "a", -1234.5678, "o.mp4"),
            cat({head, {"-itsoffset", "1.234568"}, in("v"), in("a"), tail}));
  // An output name without an extension still gets the MP4 faststart flag.
  EXPECT_EQ(argsDelay("in", 300, "out"),
            cat({head, {"-itsoffset", "0.300000"}, in("in"), {"-c", "copy", "-movflags", "+faststart", "out"}}));
  // A WebM gets its cues in front instead.
  EXPECT_EQ(argsMux("v", "a", 200, "o.webm"),
            cat({head, in("v"), {"-itsoffset", "0.200000"}, in("a"),
                 {"-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-cues_to_front", "1", "o.webm"}}));
  EXPECT_EQ(argsDelay("in", 300, "out.webm"),
            cat({head, {"-itsoffset", "0.300000"}, in("in"), {"-c", "copy", "-cues_to_front", "1", "out.webm"}}));
}

TEST(CallLanes, ContainerByCodecs) {
  struct Case {
    std::string video, audio, want;
  } cases[] = {
      {"h264", "aac", ".mp4"},   {"h264", "opus", ".mp4"}, {"hevc", "aac", ".mp4"},
      {"vp9", "opus", ".mp4"},   {"av1", "opus", ".mp4"},  {"mpeg4", "", ".mp4"},
      {"vp8", "opus", ".webm"},  {"vp8", "vorbis", ".webm"}, {"vp8", "", ".webm"},  // browsers' defaults
      {"vp8", "aac", ".mp4"},    // neither holds the pair: the mux fails and says so
      {"theora", "vorbis", ".mp4"},
      {"", "opus", ".mp4"},      // unknown: as always
  };
  // Every pair in the table goes to MP4 except VP8 with Opus, Vorbis or no audio, including an
  // unknown video codec.
  for (const Case& c : cases) EXPECT_EQ(streamCopyExtension(c.video, c.audio), c.want) << c.video << "+" << c.audio;
}

// The first bytes of an MP4 file: enough for the recording check; the probe is faked.
const std::string kMp4Head = std::string("\0\0\0\x18", 4) + "ftypisom";

TEST(CallScreen, CursorLessScreenIsCheckedAndPlaced) {
  TempDir dir;
  writeFile(dir / "tela.mp4", kMp4Head + "video");
  writeFile(dir / "tela.webm", std::string("\x1a\x45\xdf\xa3", 4) + "video");
  writeFile(dir / "empty.mp4", "");
  writeFile(dir / "notes.txt", "a text file from elsewhere on the machine");
  // A link to a valid recording, a folder and a pipe, all named .mp4, must each be refused as not
  // a plain file.
  ASSERT_EQ(::symlink((dir / "tela.mp4").c_str(), (dir / "link.mp4").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder.mp4").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.mp4").c_str(), 0644), 0);
  const std::string notFound = "a tela sem cursor não foi encontrada; usei a gravação com o cursor real";
  const std::string notPlain = "a tela sem cursor não é um arquivo comum; usei a gravação com o cursor real";
  const std::string notRecording = "a tela sem cursor não é uma gravação; usei a gravação com o cursor real";
  const std::string unmeasured = "não consegui medir a duração da tela sem cursor; usei a gravação com o cursor real";
  const std::string adopted = "[call] tela sem cursor (SCK) adotada: ";
  struct Case {
    std::string name;
    std::string path;
    double expectedMs;      // the screen track's durationMs
    double measuredMs;      // what the probe says (0: cannot)
    double inicioMs;        // after the screen's first frame; 0: not given
    bool adopted;
    std::string warning;
    double offset;          // the lane's offset afterwards
    std::vector<std::string> log;
  } cases[] = {
      {"within 10 %", dir / "tela.mp4", 120000, 118000, 0, true, "", 400, {adopted + dir / "tela.mp4"}},
      {"a WebM recording", dir / "tela.webm", 120000, 118000, 0, true, "", 400, {adopted + dir / "tela.webm"}},
      {"too short", dir / "tela.mp4", 120000, 100000, 0, false,
       "a tela sem cursor tem 100 s e a gravação tem 120 s; usei a gravação com o cursor real", 300, {}},
      {"short track: 2 s tolerance, edge passes", dir / "tela.mp4", 10000, 12000, 0, true, "", 400,
       {adopted + dir / "tela.mp4"}},
      {"short track: past 2 s", dir / "tela.mp4", 10000, 12001, 0, false,
       "a tela sem cursor tem 12 s e a gravação tem 10 s; usei a gravação com o cursor real", 300, {}},
      {"unknown length: measured, not compared", dir / "tela.mp4", 0, 5000, 2500, true, "", 400 + 2500,
       {"[call] tela nativa: offset corrigido em +2500 ms", adopted + dir / "tela.mp4"}},
      // Whatever the client names is placed in the project and served from there: only a
      // plain file that is a recording and can be measured is taken.
      {"missing", dir / "nope.mp4", 10000, 10000, 0, false, notFound, 300, {}},
      {"empty", dir / "empty.mp4", 10000, 10000, 0, false, notFound, 300, {}},
      {"a text file", dir / "notes.txt", 10000, 10000, 0, false, notRecording, 300, {}},
      {"a link to a recording", dir / "link.mp4", 10000, 10000, 0, false, notPlain, 300, {}},
      {"a folder", dir / "folder.mp4", 10000, 10000, 0, false, notPlain, 300, {}},
      {"a pipe", dir / "fifo.mp4", 10000, 10000, 0, false, notPlain, 300, {}},
      {"a system file", "/proc/self/status", 10000, 10000, 0, false, notFound, 300, {}},
      {"cannot be measured", dir / "tela.mp4", 10000, 0, 2500, false, unmeasured, 300, {}},
      {"cannot be measured, unknown length", dir / "tela.mp4", 0, 0, 0, false, unmeasured, 300, {}},
  };
  // Every case starts from a lane at 300 whose picture begins at 400: an adopted file moves the
  // offset to 400, and a refused one leaves 300.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A muxed screen lane whose audio started 100 ms before the picture.
    TrilhaMontada lane;
    lane.video = trackAt("h-screen", "screen", "h", 400);
    lane.video.track.durationMs = c.expectedMs;
    lane.arquivo = "/rec/h-screen-av.mp4";
    lane.comAudio = true;
    lane.offsetMs = 300;
    lane.offsetVideoMs = 400;
    // inicioMs is an epoch time c.inicioMs after the screen's first frame at kStart + 400, or 0
    // when not given; in "unknown length" the 2500 ms later start adds to 400, giving 2900.
    TelaNativaReq req{c.path, c.inicioMs > 0 ? kStart + 400 + c.inicioMs : 0};
    LogCapture log;
    // The fake probe also checks that it is asked about the path the client named.
    NativeScreenResult r = usarTelaNativa(lane, req, [&](const std::string& p) {
      EXPECT_EQ(p, c.path);
      return c.measuredMs;
    });
    EXPECT_EQ(r.adopted, c.adopted);
    EXPECT_EQ(r.warning, c.warning);
    EXPECT_DOUBLE_EQ(lane.offsetMs, c.offset);
    // An adopted file carries no muxed audio, so comAudio ends false exactly when the file was
    // taken.
    EXPECT_EQ(lane.comAudio, !c.adopted);
    EXPECT_EQ(lane.arquivo, c.adopted ? c.path : "/rec/h-screen-av.mp4");
    // Only an adoption writes to the log, after the offset-correction line when there is one.
    EXPECT_EQ(log.lines(), c.log);
  }
  // Without a probe nothing can be measured, so nothing is taken.
  TrilhaMontada lane;
  lane.video = trackAt("h-screen", "screen", "h", 400);
  lane.arquivo = "/rec/h-screen-av.mp4";
  // A null meter makes the duration 0, so the file is refused as unmeasured and the lane keeps its
  // muxed file.
  NativeScreenResult r = usarTelaNativa(lane, {dir / "tela.mp4", 0}, nullptr);
  EXPECT_FALSE(r.adopted);
  EXPECT_EQ(r.warning, unmeasured);
  EXPECT_EQ(lane.arquivo, "/rec/h-screen-av.mp4");
}

TEST(CallScreen, StartCorrectionOnlyForAShortLaterStart) {
  // Later starts of 2500 and 9999 ms move the lane; 10000, 12000 and an earlier start (-500) leave
  // it at 0.
  for (auto [after, moved] : std::vector<std::pair<double, double>>{{2500, 2500}, {9999, 9999}, {10000, 0}, {12000, 0}, {-500, 0}}) {
    TrilhaMontada lane;
    lane.video = trackAt("h-screen", "screen", "h", 0);
    lane.offsetMs = lane.offsetVideoMs = 0;
    TempDir dir;
    // A file holding only the MP4 head is used for every case, with a meter that always answers
    // 1000 ms, so the cases differ only in the start given.
    writeFile(dir / "t.mp4", kMp4Head);
    LogCapture log;
    usarTelaNativa(lane, {dir / "t.mp4", kStart + after}, [](const std::string&) { return 1000.0; });
    EXPECT_DOUBLE_EQ(lane.offsetMs, moved) << after;
  }
}

}  // namespace
}  // namespace zm
