// The main road of the product through the real binary and real ffmpeg: a take recorded in
// chunks, finished, found in the listing, previewed, saved after editing, rendered with captions
// and published to a share service (a fake one in this process), whose storage must end up
// holding exactly the rendered file.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "tests/fake_share_service.h"
#include "tests/harness.h"

namespace zm::testing {
namespace {

using namespace std::chrono_literals;

std::string ffmpegPiped(const std::string& args, const std::string& out) {
  std::string cmd = "ffmpeg -nostdin -v error -y " + args + " pipe:1 > '" + out + "' 2>/dev/null";
  EXPECT_EQ(sh(cmd), 0) << cmd;
  return readFile(out);
}

std::string ffmpegFile(const std::string& args, const std::string& out) {
  std::string cmd = "ffmpeg -nostdin -v error -y " + args + " '" + out + "' 2>/dev/null";
  EXPECT_EQ(sh(cmd), 0) << cmd;
  return readFile(out);
}

// The reply's JSON object; an empty object for anything else (a plain-text 404 included).
Json parsed(const HttpReply& r) {
  std::optional<Json> v = json::parseFirst(r.body);
  return v && v->is_object() ? *v : Json::object();
}

// Polls a job list until the job has ended (bounded).
Json waitEnded(Server& srv, const std::string& list, const std::string& id, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  Json last;
  while (std::chrono::steady_clock::now() < until) {
    Json all = parsed(srv.get(list));
    if (all.is_object() && all["jobs"].is_array())
      for (const Json& j : all["jobs"])
        if (j["id"] == id) last = j;
    if (last.is_object() && last["endAt"] != 0) return last;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << id << " did not end: " << json::encode(last).value_or("?");
  return last;
}

// Sends a track as the recorder does, in pieces at growing offsets; `resend` is sent a second
// time right after the piece that follows it, as after a lost reply.
void record(Server& srv, const std::string& kind, const std::string& data, size_t piece, size_t resend) {
  const std::string base = "/api/rec/chunk?rec=road-1&kind=" + kind + "&offset=";
  for (size_t i = 0, off = 0; off < data.size(); ++i, off += piece) {
    HttpReply r = srv.request("POST", base + std::to_string(off), data.substr(off, piece));
    ASSERT_EQ(r.status, 200) << kind << " @" << off << ": " << r.body;
    if (i == resend + 1) {
      size_t again = resend * piece;
      r = srv.request("POST", base + std::to_string(again), data.substr(again, piece));
      ASSERT_EQ(r.status, 200) << kind << " resent @" << again << ": " << r.body;
    }
  }
}

TEST(MainRoad, RecordFinishListPreviewSaveRenderPollAndPublish) {
  TempDir media;
  const std::string screen = ffmpegPiped(
      "-f lavfi -i testsrc=size=64x36:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
      "-c:v libvpx -deadline realtime -c:a libopus -f webm",
      media / "screen.webm");
  const std::string camera = ffmpegPiped(
      "-f lavfi -i testsrc2=size=48x48:rate=25:duration=2 -f lavfi -i sine=frequency=660:duration=2 "
      "-c:v libvpx -deadline realtime -c:a libopus -f webm",
      media / "camera.webm");
  const std::string bg = ffmpegFile("-f lavfi -i color=c=blue:size=64x36 -frames:v 1", media / "bg.png");
  const std::string screenMask =
      ffmpegFile("-f lavfi -i color=c=white:size=48x28 -frames:v 1 -pix_fmt gray", media / "sm.png");
  const std::string cameraMask =
      ffmpegFile("-f lavfi -i color=c=white:size=16x16 -frames:v 1 -pix_fmt gray", media / "cm.png");
  ASSERT_GT(screen.size(), 3000u);
  ASSERT_GT(camera.size(), 3000u);
  ASSERT_FALSE(bg.empty() || screenMask.empty() || cameraMask.empty());

  // A share service that accepts everything, under a share of its own name.
  FakeShareService share;
  share.setScript([](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
    if (c.kind != "create") return std::nullopt;
    return FakeShareService::Reply{
        200, R"({"id":"road","ok":true,"shareUrl":"https://share.test/s/road","uploadToken":"tok"})", {}};
  });
  TempDir tmp;
  ServerOptions opts;
  opts.env = {{"TMPDIR", tmp.path()}};
  Server srv(opts);
  // Caption fonts from the system, so the render never reaches for the network.
  for (const char* f : {"Lato-Regular.ttf", "Lato-Bold.ttf"}) {
    std::string sys = readFile(std::string("/usr/share/fonts/truetype/lato/") + f);
    writeFile(srv.path(std::string(".vexa-fonts/") + f), sys.empty() ? "not-a-font" : sys);
  }

  // 1. Record: both tracks in chunks, one chunk of each sent twice.
  record(srv, "screen", screen, 1000, 1);
  record(srv, "camera", camera, 1500, 0);
  ASSERT_EQ(readFile(srv.path("projects/road-1/tela.webm")), screen);
  ASSERT_EQ(readFile(srv.path("projects/road-1/camera.webm")), camera);

  // 2. Finish with the front end's document.
  const std::string doc = R"({"norvVideoProject":1,"name":"Estrada","createdAt":"2024-05-06T07:08:09Z"})";
  HttpReply r = srv.postJSON("/api/rec/finish", "{\"rec\":\"road-1\",\"sizes\":{\"screen\":" + std::to_string(screen.size()) +
                                                     ",\"camera\":" + std::to_string(camera.size()) + "},\"projeto\":" + doc + "}");
  ASSERT_EQ(r.body, "{\"dir\":\"projects/road-1\",\"ok\":true,\"projeto\":\"projects/road-1/projeto.json\"}\n");

  // 3. The listing shows the take as a project without a video yet.
  Json list = parsed(srv.get("/api/video/projects"));
  ASSERT_TRUE(list["projects"].is_array()) << list;
  ASSERT_EQ(list["projects"].size(), 1u) << list;
  EXPECT_EQ(list["projects"][0]["dir"], "projects/road-1");
  EXPECT_EQ(list["projects"][0]["title"], "Estrada");
  EXPECT_EQ(list["projects"][0]["hasVideo"], false);

  // 4. The preview proxy.
  r = srv.get("/api/video/proxy?path=projects/road-1/tela.webm");
  EXPECT_EQ(r.body, "{\"ok\":true,\"proxy\":\"projects/road-1/tela.proxy.mp4\",\"ready\":true}\n");
  EXPECT_EQ(readFile(srv.path("projects/road-1/tela.proxy.mp4")).substr(4, 4), "ftyp");

  // 5. Save the edited project.
  const std::string edited =
      R"({"norvVideoProject":1,"name":"Estrada","createdAt":"2024-05-06T07:08:09Z","edit":{"clips":[[0.2,1.8]]}})";
  Multipart save;
  save.field("dir", "projects/road-1")
      .field("projeto", edited)
      .file("screen", "blob", screen, "video/webm")
      .file("camera", "blob", camera, "video/webm");
  r = srv.request("POST", "/api/video/project", save.body(), {{"Content-Type", save.contentType()}});
  Json saved = parsed(r);
  ASSERT_EQ(saved["ok"], true) << r.body;
  EXPECT_EQ(saved["projeto"], "projects/road-1/projeto.json");
  EXPECT_EQ(readFile(srv.path("projects/road-1/projeto.json")), edited);

  // 6. Render it with captions into the project folder.
  Json params = Json::object();
  for (const auto& [k, v] : std::vector<std::pair<std::string, Json>>{
           {"canvasW", 64}, {"canvasH", 36}, {"screenX", 8}, {"screenY", 4}, {"screenW", 48}, {"screenH", 28},
           {"quality", "web"}, {"hasCamera", true}, {"camX", 40}, {"camY", 16}, {"camW", 16}, {"camH", 16},
           {"screenHasAudio", true}, {"cameraHasAudio", true}, {"audioVolume", 1}})
    params[k] = v;
  params["clips"] = Json::array({Json::object({{"start", 0.2}, {"end", 1.8}})});
  params["captions"] = Json::array({Json::object({{"start", 0.1}, {"end", 1.2}, {"text", "Olá, estrada"}})});
  Multipart render;
  render.field("params", json::encode(params).value())
      .field("dir", "projects/road-1")
      .field("name", "Estrada final")
      .field("title", "Estrada")
      .field("projeto", edited)
      .file("screen", "blob", screen, "video/webm")
      .file("camera", "blob", camera, "video/webm")
      .file("bg", "bg.png", bg, "image/png")
      .file("screenMask", "sm.png", screenMask, "image/png")
      .file("cameraMask", "cm.png", cameraMask, "image/png");
  r = srv.request("POST", "/api/video/render", render.body(), {{"Content-Type", render.contentType()}});
  Json accepted = parsed(r);
  ASSERT_EQ(accepted["ok"], true) << r.body;
  const std::string renderId = accepted.value("jobId", "");

  // 7. Poll the render to its end.
  Json job = waitEnded(srv, "/api/video/jobs", renderId, 180s);
  ASSERT_EQ(job["phase"], "done") << json::encode(job).value_or("?") << "\n" << srv.log();
  const std::string out = job.value("file", "");
  EXPECT_EQ(out, "projects/road-1/Estrada final.mp4");
  const std::string rendered = readFile(srv.path(out));
  ASSERT_GT(rendered.size(), 1000u);
  std::string shape = shOut("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                            srv.path(out) + "'");
  EXPECT_EQ(shape, "h264,64,36\n");
  list = parsed(srv.get("/api/video/projects"));
  ASSERT_EQ(list["projects"].size(), 1u) << list;
  EXPECT_EQ(list["projects"][0]["video"], out);

  // 8. Publish; the front end knows nothing of the video's shape, so the probe fills it in.
  Json pub = Json::object();
  pub["path"] = out;
  pub["title"] = "";
  pub["roomServer"] = share.url() + "/";
  r = srv.postJSON("/api/share/publish", json::encode(pub).value());
  Json published = parsed(r);
  ASSERT_EQ(published["ok"], true) << r.body;
  EXPECT_EQ(published["shareUrl"], "https://share.test/s/road");
  Json shareJob = waitEnded(srv, "/api/share/jobs", published.value("jobId", ""), 60s);
  EXPECT_EQ(shareJob["phase"], "done") << shareJob["error"];
  EXPECT_EQ(shareJob["title"], "Estrada final");
  EXPECT_EQ(shareJob["file"], "https://share.test/s/road");

  EXPECT_TRUE(share.stored() == rendered) << "stored " << share.stored().size() << " of " << rendered.size() << " bytes";
  std::vector<FakeShareService::Call> completions = share.calls("complete");
  Json done = completions.empty() ? Json() : json::parseFirst(completions.back().body).value_or(Json());
  EXPECT_EQ(done["width"], 64);
  EXPECT_EQ(done["height"], 36);
  EXPECT_EQ(done["title"], "Estrada final");
  EXPECT_NEAR(done.value("durationMs", 0), 1600, 200);  // the kept clip: 0.2 s to 1.8 s
}

}  // namespace
}  // namespace zm::testing
