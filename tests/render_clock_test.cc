// Renders and reaction composes keep picture and sound on the recording's own clock: measured by
// decoding where each source beep is heard and each source flash is seen in the output, over
// browser-like takes whose sound starts late, whose picture ends in a still stretch or starts
// late, and over edits with many cuts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/testing_media.h"
#include "tests/harness.h"

namespace zm::testing {
namespace {

using nlohmann::json;

struct Clip {
  double start, end;
};

// The takes, made once: each with the times its own beeps and flashes decode at.
struct ClockTakes {
  TempDir dir;
  std::string bg, mask;
  // 8 s; sound from 0.547 s (a late microphone); no frames after 5.52 s (closing words over a
  // still screen). The last frame is white (a flash from 5.51 s) and the one before it is not;
  // it comes at about 5.52 s, in the second half of a 30 fps frame, with a 1 ms duration.
  std::string stillEnd;
  // 36 s of Chromium-like sound that starts 47 ms after the picture, one beep and flash a second.
  std::string cuts;
  // 8 s without sound whose first frame comes at 3.156 s.
  std::string lateFrame;
};

ClockTakes* takes = nullptr;

std::string pngOf(const std::string& source, const std::string& path) {
  EXPECT_EQ(sh("ffmpeg -v error -y -f lavfi -i " + shellQuote(source) + " -frames:v 1 " + shellQuote(path)), 0);
  return readFile(path);
}

// Maps source instants through a clip list to output instants; those outside every clip are
// left out, and so are those closer than `margin` to a clip's end.
std::vector<double> mapped(const std::vector<double>& source, const std::vector<Clip>& clips, double margin) {
  std::vector<double> out;
  double at = 0;
  for (const Clip& c : clips) {
    for (double t : source)
      if (t >= c.start && t + margin < c.end) out.push_back(at + t - c.start);
    at += c.end - c.start;
  }
  return out;
}

// Each wanted instant has one found within `tolerance`, and nothing else was found; returns the
// found instant matched to each wanted one (NAN when missing).
std::vector<double> expectLandings(const std::vector<double>& found, const std::vector<double>& want,
                                   double tolerance, const char* what) {
  std::vector<double> matched;
  for (double w : want) {
    auto it = std::min_element(found.begin(), found.end(),
                               [&](double a, double b) { return std::fabs(a - w) < std::fabs(b - w); });
    bool ok = it != found.end() && std::fabs(*it - w) <= tolerance;
    EXPECT_TRUE(ok) << what << " of source mapped to " << w << " lands at " << (it == found.end() ? NAN : *it);
    matched.push_back(ok ? *it : NAN);
  }
  EXPECT_EQ(found.size(), want.size()) << what << "s found: " << ::testing::PrintToString(found);
  return matched;
}

// The still take's last frame is the only white one after 4.7 s: a check that tells it from
// the frame 13 ms before it.
bool showsLastFrame(const std::string& file, double at, const std::string& crop = "") {
  return meanLumaAt(file, at, crop) > 200;
}

double frameRateOf(const std::string& file) {
  int num = 0, den = 1;
  std::sscanf(probeEntry(file, "v:0", "stream=avg_frame_rate").c_str(), "%d/%d", &num, &den);
  return den > 0 ? static_cast<double>(num) / den : 0;
}

// A still-ending render: its length, what it shows, and where it shows the take's last frame.
struct StillCase {
  const char* name;
  std::vector<Clip> clips;
  std::string format;
  bool camera;
  double seconds;
  std::vector<std::pair<double, double>> shown;  // output time -> source time it shows
  std::vector<double> lastFrame;                  // output times that show the take's last frame
};

class RenderClock : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (takes) return;
    takes = new ClockTakes;
    ClockTakes& t = *takes;
    t.bg = pngOf("color=c=blue:size=160x90", t.dir / "bg.png");
    t.mask = pngOf("color=c=white:size=160x90", t.dir / "mask.png");

    BrowserTake still;
    still.seconds = 8;
    still.firstFrame = 0;
    still.still = {{5.52, 8}};
    still.firstSound = 0.547;
    still.beeps = {0.3, 1.25, 2.5, 3.75, 4.6, 5.51, 6.2, 7.4};
    if (writeBrowserTake(t.dir / "still.webm", still)) t.stillEnd = t.dir / "still.webm";

    BrowserTake cuts;
    cuts.seconds = 36;
    cuts.firstFrame = 0;
    cuts.firstSound = 0.047;
    for (int i = 0; i < 36; ++i) cuts.beeps.push_back(i + 0.45);
    if (writeBrowserTake(t.dir / "cuts.webm", cuts)) t.cuts = t.dir / "cuts.webm";

    BrowserTake late;
    late.seconds = 8;
    late.firstFrame = 3.156;
    late.audio = false;
    if (writeBrowserTake(t.dir / "late.webm", late)) t.lateFrame = t.dir / "late.webm";
  }

  static void TearDownTestSuite() {
    delete takes;
    takes = nullptr;
  }

  void SetUp() override {
    for (const std::string* m : {&takes->stillEnd, &takes->cuts, &takes->lateFrame, &takes->bg})
      ASSERT_FALSE(m->empty()) << "fixture media missing (is ffmpeg installed?)";
    ServerOptions o;
    o.env.push_back({"TMPDIR", tmp.path()});
    srv = std::make_unique<Server>(o);
  }

  // A server composition of `take` (screen only, with its sound unless `sound` is false) cut to
  // `clips` (none: the whole take); the stored output's path, "" when the job failed.
  std::string render(const std::string& take, const std::vector<Clip>& clips, const std::string& format = "mp4",
                     bool sound = true, bool camera = false) {
    json list = json::array();
    for (const Clip& c : clips) list.push_back({{"start", c.start}, {"end", c.end}});
    json params = {{"canvasW", 160},     {"canvasH", 90},     {"screenX", 0},     {"screenY", 0},
                   {"screenW", 160},     {"screenH", 90},     {"quality", "web"}, {"screenHasAudio", sound},
                   {"audioVolume", 1},   {"format", format},  {"gifFps", 10}};
    if (!clips.empty()) params["clips"] = list;
    // With a camera: the same take, over the right half of the canvas.
    if (camera) params.update({{"hasCamera", true}, {"camX", 80}, {"camY", 0}, {"camW", 80}, {"camH", 90}});
    Multipart m;
    m.field("params", params.dump())
        .file("screen", "blob", readFile(take), "video/webm")
        .file("bg", "bg.png", takes->bg, "image/png")
        .file("screenMask", "sm.png", takes->mask, "image/png");
    if (camera) {
      m.file("camera", "blob", readFile(take), "video/webm").file("cameraMask", "cm.png", takes->mask, "image/png");
    }
    return renderJob(m);
  }

  // The front end's own composite (`file`, a WebM or MP4 recording) in `format`; the stored
  // output's path, "" when the job failed.
  std::string renderComposite(const std::string& file, const std::string& format) {
    Multipart m;
    json params = {{"composited", true}, {"format", format}, {"gifFps", 10}, {"quality", "web"}};
    m.field("params", params.dump()).file("composited", "blob", readFile(file), "application/octet-stream");
    return renderJob(m);
  }

  std::string renderJob(const Multipart& m) {
    HttpReply r = srv->request("POST", "/api/video/render", m.body(), {{"Content-Type", m.contentType()}});
    json j = json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j.contains("jobId")) {
      ADD_FAILURE() << r.body;
      return "";
    }
    const std::string id = j["jobId"];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (std::chrono::steady_clock::now() < until) {
      json all = json::parse(srv->get("/api/video/jobs").body, nullptr, false);
      for (const json& s : all["jobs"]) {
        if (s["id"] != id) continue;
        if (s["phase"] == "done") return srv->path(s["file"].get<std::string>());
        if (s["phase"] == "error" || s["phase"] == "canceled") {
          ADD_FAILURE() << s.dump();
          return "";
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "render " << id << " did not end";
    return "";
  }

  // Every source beep is heard within 5 ms, and every source flash is seen within one output
  // frame, of the output instant the clip list maps it to. Returns the largest difference of
  // picture minus sound over the beeps that have both.
  static double expectOnSourceClock(const std::string& out, const std::string& take, const std::vector<Clip>& clips) {
    const double frame = 1 / frameRateOf(out);
    const std::vector<double> wantHeard = mapped(beepTimes(take), clips, kBeepSeconds);
    const std::vector<double> wantSeen = mapped(flashTimes(take), clips, frame);
    std::vector<double> heard = expectLandings(beepTimes(out), wantHeard, 0.005, "beep");
    std::vector<double> seen = expectLandings(flashTimes(out), wantSeen, frame + 0.002, "flash");
    double worst = 0;
    if (wantSeen.size() != wantHeard.size()) return NAN;
    for (size_t i = 0; i < seen.size(); ++i) {
      double drift = (seen[i] - heard[i]) - (wantSeen[i] - wantHeard[i]);
      if (std::fabs(drift) > std::fabs(worst)) worst = drift;
    }
    return worst;
  }

  // Renders the still take for each case and checks it.
  void expectStillEnding(const std::vector<StillCase>& cases);

  TempDir tmp;
  std::unique_ptr<Server> srv;
};

void RenderClock::expectStillEnding(const std::vector<StillCase>& cases) {
  for (const StillCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = render(takes->stillEnd, c.clips, c.format, true, c.camera);
    ASSERT_FALSE(out.empty());
    const double frame = 1 / frameRateOf(out);
    EXPECT_NEAR(streamSeconds(out, "v:0"), c.seconds, frame + 0.002);
    if (c.format == "mp4") {
      EXPECT_NEAR(soundSeconds(out), c.seconds, 0.025);
    }
    for (const auto& [at, want] : c.shown) EXPECT_NEAR(sourceTimeShown(out, at), want, 0.11) << "at " << at;
    // The screen's visible part and, with a camera, the camera's box.
    const std::vector<std::string> areas = c.camera ? std::vector<std::string>{"80:90:0:0", "80:90:80:0"}
                                                    : std::vector<std::string>{""};
    for (double at : c.lastFrame)
      for (const std::string& area : areas)
        EXPECT_TRUE(showsLastFrame(out, at, area))
            << "at " << at << " in " << area << ": luma " << meanLumaAt(out, at, area);
  }
}

// Closing words over a still screen: the take's last frame (the white one, 13 ms after the one
// before it) is held as long as the sound runs, in a render of a clip that ends in the still
// stretch, of the whole take, and in a GIF.
TEST_F(RenderClock, StillEndingKeepsThePictureAsLongAsTheSound) {
  // The case the rate change used to drop: a last frame in the second half of an output frame,
  // written with a 1 ms duration.
  const std::vector<double> frames = packetTimes(takes->stillEnd, "v:0");
  ASSERT_FALSE(frames.empty());
  const double last = *std::max_element(frames.begin(), frames.end());
  EXPECT_GE(last * 30 - std::floor(last * 30), 0.5) << last;
  EXPECT_EQ(probeEntry(takes->stillEnd, "v:0", "packet=duration_time",
                       "-read_intervals " + std::to_string(last - 0.0005) + "%+0.001"),
            "0.001000");
  expectStillEnding({
      {"clip into the still stretch", {{4, 7}}, "mp4", false, 3, {{0.5, 4.5}}, {1.6, 2.9}},
      {"clip past the take's end", {{4, 60}}, "mp4", false, 4, {}, {1.6, 3.9}},
      {"whole take", {}, "mp4", false, 8, {{1.05, 1.0}}, {5.6, 7.9}},
      {"GIF of a clip into the still stretch", {{4, 7}}, "gif", false, 3, {}, {2.9}},
  });
}

// Clips that start after the take's last frame show that frame for their whole length: alone,
// after another clip, with a camera, and as a GIF.
TEST_F(RenderClock, ClipsWhollyInAStillEndingShowTheLastFrame) {
  expectStillEnding({
      {"clip wholly in the still stretch", {{6, 7.5}}, "mp4", false, 1.5, {}, {0.02, 1.45}},
      {"two clips, the second wholly in the still stretch", {{1, 2}, {6, 7.5}}, "mp4", false, 2.5, {{0.5, 1.5}},
       {1.02, 2.45}},
      {"with a camera, two clips, the second wholly in the still stretch", {{1, 2}, {6, 7.5}}, "mp4", true, 2.5, {},
       {1.02, 2.45}},
      {"GIF of a clip wholly in the still stretch", {{6, 7.5}}, "gif", false, 1.5, {}, {0.05, 1.4}},
  });
}

// The front end's composite of a take with a still ending: the transcode to MP4 holds the last
// frame as long as the sound runs, and so does a GIF of it, whether the composite came as a
// WebM or as an MP4 (kept as it is for the GIF).
TEST_F(RenderClock, ClientCompositeKeepsItsPictureAsLongAsItsSound) {
  const std::string mp4 = tmp / "composite.mp4";
  ASSERT_EQ(sh("ffmpeg -v error -y -i " + shellQuote(takes->stillEnd) +
               " -fps_mode vfr -c:v libx264 -preset ultrafast -c:a aac " + shellQuote(mp4)),
            0);
  ASSERT_LT(streamSeconds(mp4, "v:0"), 6) << "the MP4 composite must keep its still ending";
  struct Case {
    const char* name;
    std::string composite, format;
  } cases[] = {
      {"WebM composite to MP4", takes->stillEnd, "mp4"},
      {"WebM composite to GIF", takes->stillEnd, "gif"},
      {"MP4 composite to GIF", mp4, "gif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = renderComposite(c.composite, c.format);
    ASSERT_FALSE(out.empty());
    const double frame = 1 / frameRateOf(out);
    EXPECT_NEAR(streamSeconds(out, "v:0"), 8, frame + 0.002);
    if (c.format == "mp4") {
      EXPECT_NEAR(soundSeconds(out), 8, 0.025);
      expectOnSourceClock(out, takes->stillEnd, {{0, 8}});
    }
    for (double at : {5.6, 7.9}) EXPECT_TRUE(showsLastFrame(out, at)) << "at " << at << ": luma " << meanLumaAt(out, at);
  }
}

// A microphone that starts 0.547 s after the picture: where the source has no sound yet the
// output is silent, and every later beep is heard at its own time, whichever clip holds it.
TEST_F(RenderClock, LateSoundStaysOnTheSourceClock) {
  struct Case {
    const char* name;
    std::vector<Clip> clips;
  } cases[] = {
      {"whole take", {}},
      {"clip from before the first sample", {{0.2, 2.6}}},
      {"two clips, the first before the first sample", {{0.1, 1.4}, {2.3, 4.7}}},
      {"10 ms before the first sample", {{0.1, 0.11}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = render(takes->stillEnd, c.clips);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(probeEntry(out, "a:0", "stream=codec_type"), "audio");
    std::vector<Clip> clips = c.clips.empty() ? std::vector<Clip>{{0, 8}} : c.clips;
    expectOnSourceClock(out, takes->stillEnd, clips);
  }
}

// A filler-word edit: 35 clips of 0.55 to 0.9 s at millisecond bounds. Picture and sound cut at
// the same instant at every cut, with no drift however many cuts came before.
TEST_F(RenderClock, ManyCutsKeepPictureAndSoundTogether) {
  std::vector<Clip> clips;
  uint32_t seed = 28;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % 1000;
  };
  for (int i = 0; i < 35; ++i) {
    double start = i + 0.05 + next() * 0.0002;     // i + 0.050 ... i + 0.250
    double length = 0.55 + next() * 0.00035;       // 0.550 ... 0.900
    clips.push_back({start, std::round((start + length) * 1000) / 1000});
  }
  const std::string out = render(takes->cuts, clips);
  ASSERT_FALSE(out.empty());
  const double frame = 1 / frameRateOf(out);
  const double worst = expectOnSourceClock(out, takes->cuts, clips);
  EXPECT_LE(std::fabs(worst), frame + 0.002) << "largest picture minus sound at a cut: " << worst;
  double length = 0;
  for (const Clip& c : clips) length += c.end - c.start;
  EXPECT_NEAR(streamSeconds(out, "v:0"), length, frame);
  EXPECT_NEAR(soundSeconds(out), length, 0.025);
}

// A take whose first frame comes at 3.156 s: a clip shows its own source time from output 0,
// and before the first frame that frame is held.
TEST_F(RenderClock, LateFirstFrameKeepsItsOffset) {
  struct Case {
    std::vector<Clip> clips;
    std::vector<std::pair<double, double>> shown;
  } cases[] = {
      {{{4, 7}}, {{0.05, 4.0}, {1.55, 5.5}, {2.9, 6.9}}},
      {{{1, 5}}, {{0.5, 3.1}, {2.5, 3.5}, {3.9, 4.9}}},
  };
  for (const Case& c : cases) {
    const std::string out = render(takes->lateFrame, c.clips, "mp4", false);
    ASSERT_FALSE(out.empty());
    for (const auto& [at, want] : c.shown) EXPECT_NEAR(sourceTimeShown(out, at), want, 0.11) << "at " << at;
  }
}

// The reaction compose: each take's beeps are heard, and its flashes seen, at the take's place
// plus their own time in the take, whether its sound starts late, its picture ends in a still
// stretch (held to the take's end and across the gap after it) or its first frame comes late.
TEST_F(RenderClock, ComposePlacesEachTakeOnItsOwnClock) {
  struct Take {
    const std::string* file;
    double t0, dur;
  };
  struct Case {
    const char* name;
    std::vector<Take> takes;
    bool sound;
    double seconds;
    std::vector<std::pair<double, double>> shown;  // output time -> source time it shows
    std::vector<double> lastFrame;                  // output times that show the still take's last frame
  } cases[] = {
      {"late sound, cut where the next take starts",
       {{&takes->stillEnd, 10, 8}, {&takes->cuts, 13, 4}},
       true,
       7,
       {{2.9, 2.9}, {3.7, 0.7}},
       {}},
      {"still ending held to the take's end and across a gap",
       {{&takes->stillEnd, 10, 8}, {&takes->cuts, 19, 4}},
       true,
       13,
       {{5.0, 5.0}, {9.7, 0.7}},
       {5.6, 7.9, 8.9}},
      {"late first frame keeps its offset",
       {{&takes->lateFrame, 0, 6}, {&takes->stillEnd, 6, 2}},
       false,
       8,
       {{1.0, 3.156}, {4.5, 4.5}, {5.9, 5.9}, {6.5, 0.5}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json meta = json::array();
    Multipart m;
    m.field("dir", "projects/r");
    for (size_t i = 0; i < c.takes.size(); ++i) {
      meta.push_back({{"t0", c.takes[i].t0}, {"dur", c.takes[i].dur}});
      m.file("seg" + std::to_string(i), "blob", readFile(*c.takes[i].file), "video/webm");
    }
    m.field("meta", meta.dump()).field("audio", c.sound ? "1" : "0");
    HttpReply r = srv->request("POST", "/api/video/camera/compose", m.body(), {{"Content-Type", m.contentType()}});
    json j = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(j.is_object() && j.value("ok", false)) << r.body;
    const std::string out = srv->path(j["path"].get<std::string>());

    // Where each take's beeps and flashes belong: its place plus their time, within its span.
    std::vector<double> heard, seen;
    double place = 0;
    for (size_t i = 0; i < c.takes.size(); ++i) {
      const double span = i + 1 < c.takes.size() ? c.takes[i + 1].t0 - c.takes[i].t0 : c.takes[i].dur;
      const double own = std::min(span, c.takes[i].dur);
      if (c.sound)
        for (double b : beepTimes(*c.takes[i].file))
          if (b + kBeepSeconds < own) heard.push_back(place + b);
      for (double f : flashTimes(*c.takes[i].file))
        if (f + 1 / 30.0 < own) seen.push_back(place + f);
      place += span;
    }
    if (c.sound) {
      expectLandings(beepTimes(out), heard, 0.005, "beep");
      EXPECT_NEAR(soundSeconds(out), c.seconds, 0.025);
    }
    expectLandings(flashTimes(out), seen, 1 / 30.0 + 0.002, "flash");
    EXPECT_NEAR(streamSeconds(out, "v:0"), c.seconds, 1 / 30.0 + 0.002);
    for (const auto& [at, want] : c.shown) EXPECT_NEAR(sourceTimeShown(out, at), want, 0.11) << "at " << at;
    for (double at : c.lastFrame)
      EXPECT_TRUE(showsLastFrame(out, at)) << "at " << at << ": luma " << meanLumaAt(out, at);
  }
}

}  // namespace
}  // namespace zm::testing
