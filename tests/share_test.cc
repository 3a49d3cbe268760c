// Share publishing over real HTTP: the publish endpoint of the real binary against a fake share
// service and fake storage living in this test process.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "tests/fake_share_service.h"
#include "tests/harness.h"
#include "tests/loopback.h"

namespace zm::testing {
namespace {

using namespace std::chrono_literals;

// 8 << 20 is 8,388,608 bytes. The put counts below assume uploads are split at this size: a file
// of 2 * kPart + 1000 bytes takes three puts, and one of kPart + 3 bytes takes two.
constexpr size_t kPart = size_t{8} << 20;

// ---- Helpers -------------------------------------------------------------------------------

std::string publishBody(const std::string& path, const std::string& room, const std::string& title = "",
                        int64_t durationMs = 1000, int64_t width = 320, int64_t height = 240,
                        const std::string& machineId = "") {
  // Every field is always written, so a test changes only what it varies. An empty title or
  // machine id is sent as an empty string, not left out.
  Json b = Json::object();
  b["path"] = path;
  b["title"] = title;
  b["roomServer"] = room;
  b["machineId"] = machineId;
  b["durationMs"] = durationMs;
  b["width"] = width;
  b["height"] = height;
  // encode returns an optional, and value() throws on failure rather than quietly sending an empty
  // body.
  return json::encode(b).value();
}

// The reply's JSON object; an empty object for anything else (a plain-text 404 included).
Json parsed(const HttpReply& r) {
  // A body that does not parse, or that parses to something other than an object, such as an
  // array, becomes an empty object so callers can index it without checks.
  std::optional<Json> v = json::parseFirst(r.body);
  return v && v->is_object() ? *v : Json::object();
}

// The job's snapshot from the share job list; null when it is not listed.
Json shareJob(Server& srv, const std::string& id) {
  // The list is fetched fresh on every call. A reply with no "jobs" array gives null, the same as
  // an id that is not listed.
  Json list = parsed(srv.get("/api/share/jobs"));
  if (list.is_object() && list["jobs"].is_array())
    for (const Json& j : list["jobs"])
      if (j["id"] == id) return j;
  return Json();
}

// Polls the job list (bounded) until the job has ended.
Json waitEnded(Server& srv, const std::string& id) {
  // A 60 s ceiling polled every 20 ms. A running job reports endAt as 0, so any nonzero value
  // marks it ended.
  auto until = std::chrono::steady_clock::now() + 60s;
  Json j;
  while (std::chrono::steady_clock::now() < until) {
    j = shareJob(srv, id);
    if (j.is_object() && j["endAt"] != 0) return j;
    std::this_thread::sleep_for(20ms);
  }
  // On timeout the test is marked failed, but the last snapshot (possibly null) is still returned,
  // so the caller's own checks report what was seen.
  ADD_FAILURE() << "job " << id << " did not end: " << json::encode(j).value_or("?");
  return j;
}

// Publishes and returns the job id ("" when the publish was refused).
std::string publish(Server& srv, const std::string& body) {
  // EXPECT rather than ASSERT: a refused publish records a failure, and the caller carries on with
  // an empty id that shareJob never finds.
  HttpReply r = srv.postJSON("/api/share/publish", body);
  Json v = parsed(r);
  EXPECT_EQ(v["ok"], true) << r.body;
  return v.value("jobId", "");
}

// ---- Tests ---------------------------------------------------------------------------------

TEST(ShareHttp, RefusedRequestsAnswerTheirTextAndStartNoJob) {
  // Each refusal below must come back as status 200 with a JSON message. The rows run from
  // malformed bodies, through an unset or blank room server, then file checks and the size limit,
  // to the service's own error replies.
  FakeShareService fake;
  // The creation answers by title, so one fake serves every row.
  std::map<std::string, FakeShareService::Reply> byTitle = {
      {"rate", {500, R"({"ok":false,"error":"rate_limited"})", {}}},
      {"r2", {200, R"({"ok":false,"message":"r2_nao_configurado"})", {}}},
      {"gateway", {502, "<html>bad gateway</html>", {}}},
      {"no token", {200, R"({"ok":true,"id":"x","uploadToken":""})", {}}},
      {"custom", {400, R"({"ok":false,"message":"título proibido","error":"rate_limited"})", {}}},
  };
  // The create call is matched by the title in its body. Returning nullopt leaves any other call
  // to the fake's own handling.
  fake.setScript([&](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
    Json b = json::parseFirst(c.body).value_or(Json());
    auto it = byTitle.find(b.value("title", ""));
    if (it == byTitle.end()) return std::nullopt;
    return it->second;
  });
  Server srv;
  // v.mp4 passes every file check. "folder" is a directory at a video's path and is refused like a
  // missing file.
  writeFile(srv.path("v.mp4"), "video");
  makeDirs(srv.path("folder"));
  {
    std::string big = srv.path("big.mp4");
    writeFile(big, "");
    // A sparse file of (4 << 30) + 1 = 4,294,967,297 bytes, one byte over the size that is
    // accepted in the exact-limit test, taking no real disk space.
    ASSERT_EQ(::truncate(big.c_str(), (int64_t{4} << 30) + 1), 0);
  }
  RefusingPort refusing;
  // Used as a room server that cannot be reached.
  const int deadPort = refusing.port();
  const std::string room = fake.url();
  // Every creation failure starts with this prefix, followed by the reason mapped from the
  // service's reply.
  const std::string create = "Não consegui criar o link: ";

  // A room of " \t// " counts as unconfigured, so surrounding whitespace and slashes are trimmed
  // before the room is checked. Only the last five rows, which differ by title, reach the fake.
  struct {
    std::string body;
    std::string message;
  } cases[] = {
      {"", "corpo inválido"},
      {"{\"path\":", "corpo inválido"},
      {"[1]", "corpo inválido"},
      {R"({"path":"v.mp4","roomServer":"x","width":1.5})", "corpo inválido"},
      {R"({"path":"v.mp4","roomServer":"x","durationMs":"5"})", "corpo inválido"},
      {R"({"path":"v.mp4"})", "Servidor de compartilhamento não configurado."},
      {publishBody("v.mp4", " \t// "), "Servidor de compartilhamento não configurado."},
      {publishBody("missing.mp4", room), "arquivo não encontrado"},
      {publishBody("folder", room), "arquivo não encontrado"},
      {publishBody("", room), "arquivo não encontrado"},
      {publishBody("big.mp4", room), "vídeo maior que o limite de compartilhamento (4 GB)"},
      {publishBody("v.mp4", room, "rate"), create + "muitos vídeos publicados nesta hora; tente mais tarde"},
      {publishBody("v.mp4", room, "r2"), create + "o servidor de compartilhamento está sem armazenamento configurado"},
      {publishBody("v.mp4", room, "gateway"), create + "HTTP 502"},
      {publishBody("v.mp4", room, "no token"), create + "resposta sem id/token"},
      {publishBody("v.mp4", room, "custom"), create + "título proibido"},
  };
  // Whatever the cause, a refusal is HTTP 200 with a JSON content type and exactly the body
  // {"message":…,"ok":false} plus a trailing newline.
  for (const auto& c : cases) {
    HttpReply r = srv.postJSON("/api/share/publish", c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8") << c.body;
    EXPECT_EQ(r.body, "{\"message\":\"" + c.message + "\",\"ok\":false}\n") << c.body;
  }
  // Only the rate, r2, gateway, no token and custom rows reach create. Bad bodies, a missing room,
  // file problems and the oversize file are all refused before any call.
  EXPECT_EQ(fake.calls("create").size(), 5u);

  // Failures before any reply: a refused connection, and a machine id that would inject a header.
  for (const auto& [body, hint] : std::vector<std::pair<std::string, std::string>>{
           {publishBody("v.mp4", "http://127.0.0.1:" + std::to_string(deadPort)), ""},
           {publishBody("v.mp4", room, "t", 1, 1, 1, "m\r\nX-Evil: 1"), "X-Machine-Id"},
           {publishBody("v.mp4", "ftp://127.0.0.1:" + std::to_string(deadPort)), "ftp"}}) {
    // These fail before the service answers, so only the prefix, a non-empty reason and a hint are
    // fixed: a refused connection, a machine id carrying CR LF that must not become an
    // X-Machine-Id header, and an ftp scheme.
    Json v = parsed(srv.postJSON("/api/share/publish", body));
    EXPECT_EQ(v["ok"], false) << body;
    std::string message = v.value("message", "");
    EXPECT_TRUE(message.starts_with(create) && message.size() > create.size()) << message;
    EXPECT_NE(message.find(hint), std::string::npos) << message;
  }
  // Still five: the machine id row points at the live fake, yet no create reached it, so the id
  // was refused before anything was sent.
  EXPECT_EQ(fake.calls("create").size(), 5u);

  // The endpoint takes only POST; a GET gets a plain-text 405.
  HttpReply get = srv.get("/api/share/publish");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "use POST\n");
  // None of the refusals or service failures above left a job behind.
  EXPECT_EQ(srv.get("/api/share/jobs").body, "{\"jobs\":[]}\n");
}

TEST(ShareHttp, PublishesAMultiPartFileAndListsItsJobs) {
  FakeShareService fake;
  Server srv;
  const std::string data = patterned(2 * kPart + 1000);
  writeFile(srv.path("out/video final.mp4"), data);
  writeFile(srv.path("out/CLIP.GIF"), "GIF89a");

  // The path goes through out/../out, and the room has leading spaces and trailing slashes plus
  // spaces; both are normalized. A blank title of spaces falls back to the file's base name
  // without extension, "video final".
  HttpReply r = srv.postJSON("/api/share/publish",
                             publishBody("out/../out/video final.mp4", "  " + fake.url() + "//  ", "   ", 5000, 1280, 720, "m-1"));
  Json v = parsed(r);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  // The success reply carries exactly these four keys, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "jobId", "ok", "shareUrl"})) << r.body;
  EXPECT_EQ(v["id"], "sh-1");
  EXPECT_EQ(v["shareUrl"], "https://share.test/s/sh-1");
  const std::string first = v.value("jobId", "");
  ASSERT_TRUE(first.starts_with("share-")) << r.body;

  // The upload runs after the reply, so the job list is polled until it ends.
  Json job = waitEnded(srv, first);
  EXPECT_EQ(job["phase"], "done") << job["error"];
  EXPECT_EQ(job["pct"], 100);
  // Once done, both file and link carry the share URL, and doc and error stay empty.
  EXPECT_EQ(job["file"], "https://share.test/s/sh-1");
  EXPECT_EQ(job["link"], "https://share.test/s/sh-1");
  EXPECT_EQ(job["title"], "video final");
  EXPECT_EQ(job["doc"], "");
  EXPECT_EQ(job["error"], "");
  // The bytes stored across the three parts must equal the source byte for byte.
  EXPECT_TRUE(fake.stored() == data) << "stored " << fake.stored().size() << " of " << data.size() << " bytes";

  std::vector<FakeShareService::Call> creates = fake.calls("create");
  ASSERT_EQ(creates.size(), 1u);
  // The content type comes from the extension. The machine id travels only as a header, never in
  // the JSON body.
  EXPECT_EQ(creates[0].body, R"({"contentType":"video/mp4","title":"video final"})");
  EXPECT_EQ(creates[0].headers.get("X-Machine-Id"), "m-1");
  EXPECT_EQ(creates[0].headers.get("Content-Type"), "application/json");
  // 16,778,216 bytes split as 8,388,608 + 8,388,608 + 1,000 gives three puts.
  EXPECT_EQ(fake.calls("put").size(), 3u);
  std::vector<FakeShareService::Call> completes = fake.calls("complete");
  ASSERT_EQ(completes.size(), 1u);
  // The finishing call carries the duration, width and height from the publish body, with the
  // resolved title.
  EXPECT_EQ(completes[0].body, R"({"durationMs":5000,"height":720,"title":"video final","width":1280})");
  // 16,778,216 / 1,048,576 = 16.0009, printed as "16.0 MB", so the log divides by 2^20 and keeps
  // one decimal. The path appears normalized, without the "..".
  EXPECT_TRUE(srv.waitLog("[share] publicado sh-1 (out/video final.mp4, 16.0 MB)")) << srv.log();
  EXPECT_EQ(srv.log().find("tok-1"), std::string::npos);

  // A second publish: a GIF in capitals is announced as one; the list shows the newest first,
  // whatever method asks.
  const std::string second = publish(srv, publishBody("out/CLIP.GIF", fake.url(), "", 1000, 10, 10));
  EXPECT_EQ(waitEnded(srv, second)["phase"], "done");
  creates = fake.calls("create");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[1].body, R"({"contentType":"image/gif","title":"CLIP"})");
  // With no machine id, the header is left out rather than sent empty.
  EXPECT_FALSE(creates[1].headers.has("X-Machine-Id"));
  // The job list also answers a POST, and it lists the newest job first.
  Json list = parsed(srv.request("POST", "/api/share/jobs"));
  ASSERT_EQ(list["jobs"].size(), 2u) << list;
  EXPECT_EQ(list["jobs"][0]["id"], second);
  EXPECT_EQ(list["jobs"][1]["id"], first);
}

TEST(ShareHttp, AFailedPartIsRetriedFromAFreshPresign) {
  FakeShareService fake;
  fake.setScript([](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
    // Only the first attempt at part 1 fails, with a 503. Every later call gets the fake's normal
    // answer.
    if (c.kind == "put" && c.part == 1 && c.nth == 1) return FakeShareService::Reply{503, "slow down", {}};
    return std::nullopt;
  });
  Server srv;
  // kPart + 3 bytes makes two parts: one of 8 MiB, then one of 3 bytes.
  const std::string data = patterned(kPart + 3);
  writeFile(srv.path("v.mp4"), data);
  const std::string id = publish(srv, publishBody("v.mp4", fake.url()));
  Json job = waitEnded(srv, id);
  EXPECT_EQ(job["phase"], "done") << job["error"];
  EXPECT_TRUE(fake.stored() == data);
  std::vector<FakeShareService::Call> puts = fake.calls("put");
  ASSERT_EQ(puts.size(), 3u);
  // The failed attempt and the retry of part 1 go to different storage paths, so each attempt
  // fetches its own presigned URL before the single put for part 2.
  EXPECT_EQ(puts[0].rawPath, "/store/1/1");
  EXPECT_EQ(puts[1].rawPath, "/store/1/2");
  EXPECT_EQ(puts[2].rawPath, "/store/2/1");
}

TEST(ShareHttp, UploadFailuresEndTheJobWithTheirMessage) {
  FakeShareService fake;
  fake.setScript([](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
    // Creation and upload succeed, and only the finishing call fails, with 500 and the body
    // "boom".
    if (c.kind == "complete") return FakeShareService::Reply{500, "boom", {}};
    return std::nullopt;
  });
  Server srv;
  writeFile(srv.path("v.mp4"), patterned(1000));
  // A socket has a status and a size but cannot be opened.
  std::string sock = srv.path("sock.mp4");
  // stat on a bound Unix socket gives a type and size, so publish accepts it; the later open fails
  // with ENXIO, whose text is "No such device or address".
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sa was zero-filled, so a path shorter than sun_path keeps its terminating NUL.
  ASSERT_LT(sock.size(), sizeof sa.sun_path);
  memcpy(sa.sun_path, sock.c_str(), sock.size());
  // bind creates the socket file at sock's path inside the workspace.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"v.mp4", "Não consegui publicar o vídeo: HTTP 500: boom"},
      {"sock.mp4", "Não consegui abrir o vídeo: open " + sock + ": No such device or address"},
  };
  // Both failures happen after the link was created, so the job ends in error with an empty file
  // but still holds the link.
  for (const auto& c : cases) {
    Json job = waitEnded(srv, publish(srv, publishBody(c.path, fake.url())));
    EXPECT_EQ(job["phase"], "error") << c.path;
    EXPECT_EQ(job["error"], c.error) << c.path;
    EXPECT_EQ(job["file"], "") << c.path;
    EXPECT_EQ(job["link"], "https://share.test/s/sh-1") << c.path;
  }
  ::close(fd);
  // Neither failed job may log the success line.
  EXPECT_EQ(srv.log().find("[share] publicado"), std::string::npos);
}

// A part can hang in two ways: the service holds its presign reply, or the presigned URL leads to
// a port that accepts but never reads. Either way a cancel must end the job promptly.
TEST(ShareHttp, ACancelStopsThePartInFlight) {
  SilentPort silent;  // a storage that takes the connection and never reads
  struct Case {
    const char* what;
    bool storageStopsReading;  // else the service holds the presign's reply
  } cases[] = {{"a held presign", false}, {"a storage that stops reading", true}};
  for (const Case& c : cases) {
    FakeShareService fake;
    fake.setScript([&](const FakeShareService::Call& call) -> std::optional<FakeShareService::Reply> {
      if (call.kind != "presign") return std::nullopt;
      if (c.storageStopsReading) return FakeShareService::Reply{200, R"({"ok":true,"url":")" + silent.url("/put") + "\"}", {}};
      // The trailing true marks the reply as held, per the Case comment, so this presign never
      // answers.
      return FakeShareService::Reply{200, R"({"ok":true,"url":")" + fake.url() + "/store/1/1\"}", {}, true};
    });
    Server srv;
    writeFile(srv.path("v.mp4"), patterned(kPart + 7));
    const std::string id = publish(srv, publishBody("v.mp4", fake.url()));
    ASSERT_TRUE(fake.waitFor("presign")) << c.what;
    // The pause lets the part get under way before the job is inspected.
    std::this_thread::sleep_for(300ms);  // the part is out, going nowhere

    Json job = shareJob(srv, id);
    EXPECT_EQ(job["phase"], "uploading") << c.what;
    // Phase uploading with pct 0 means no part has finished.
    EXPECT_EQ(job["pct"], 0) << c.what;
    auto t0 = std::chrono::steady_clock::now();
    // A share job is canceled through the video job endpoint, by its id.
    EXPECT_EQ(parsed(srv.postJSON("/api/video/job/cancel", "{\"id\":\"" + id + "\"}"))["ok"], true) << c.what;
    job = waitEnded(srv, id);
    // The part never finishes on its own, so ending within 5 s shows the cancel cuts the wait
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.what;
    EXPECT_EQ(job["phase"], "canceled") << c.what;
    EXPECT_EQ(job["error"], "") << c.what;
    // The link from the creation remains, and a cancel records no error.
    EXPECT_EQ(job["link"], "https://share.test/s/sh-1") << c.what;
    // In the silent-storage case the put went to the silent port, so in both cases the fake sees
    // one presign and nothing after it.
    EXPECT_EQ(fake.calls("presign").size(), 1u) << c.what;
    EXPECT_TRUE(fake.calls("put").empty()) << c.what;
    EXPECT_TRUE(fake.calls("confirm").empty()) << c.what;
    EXPECT_TRUE(fake.calls("complete").empty()) << c.what;
  }
}

// The creation is made while the publish request waits: a service that trickles its answer
// holds it only as long as that request's client stays.
TEST(ShareHttp, TheCreationEndsWhenItsClientLeaves) {
  FakeShareService fake;
  fake.setScript([](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
    // The create reply is trickled with the 300 ms setting, keeping the creation open while the
    // raw client waits.
    if (c.kind == "create") return FakeShareService::Reply{.status = 200, .trickle = 300ms};
    return std::nullopt;
  });
  Server srv;
  writeFile(srv.path("v.mp4"), patterned(100));
  const std::string body = publishBody("v.mp4", fake.url());
  // The request is built by hand so the client can give up after a fixed wait; raw returns ""
  // because no reply came within 1000 ms.
  const std::string request = "POST /api/share/publish HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(srv.raw(request, 1000ms), "");  // the client gives up after a second
  auto left = std::chrono::steady_clock::now();
  // waitLeft shows the server dropped its create connection once its client had gone, within the 5
  // s bound.
  EXPECT_TRUE(fake.waitLeft("create", 5000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - left, 5s);
  // No job was started, and the create was the only call the fake saw.
  EXPECT_EQ(parsed(srv.get("/api/share/jobs"))["jobs"], Json::array());
  EXPECT_EQ(fake.calls().size(), 1u);
}

TEST(ShareHttp, AFileOfExactlyTheLimitIsAcceptedAndASilentServiceLeavesItUploading) {
  FakeShareService fake;
  // The storage never answers; the test ends (and kills the server) with the part in flight.
  fake.setScript([](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
    // The presign is held with an empty body, so the first part stays in flight until the server
    // is stopped.
    if (c.kind == "presign") return FakeShareService::Reply{200, "", {}, true};
    return std::nullopt;
  });
  Server srv;
  std::string big = srv.path("limit.mp4");
  writeFile(big, "");
  // Exactly 4 << 30 = 4,294,967,296 bytes is accepted; one more byte is refused in the refusal
  // test.
  ASSERT_EQ(::truncate(big.c_str(), int64_t{4} << 30), 0);
  const std::string id = publish(srv, publishBody("limit.mp4", fake.url()));
  ASSERT_TRUE(fake.waitFor("presign"));
  Json job = shareJob(srv, id);
  EXPECT_EQ(job["phase"], "uploading");
  EXPECT_EQ(job["pct"], 0);
  // endAt stays 0 while the job runs.
  EXPECT_EQ(job["endAt"], 0);
  EXPECT_TRUE(fake.calls("put").empty());
}

TEST(ShareProbe, AMissingDurationOrWidthIsFilledFromTheProbe) {
  TempDir bin;
  // Probes every file but "bad*" as 1920x1080 of 12.3456 s, and notes what it was asked.
  writeFile(bin / "ffprobe",
            "#!/bin/sh\n"
            "for a; do last=$a; done\n"
            "echo \"$last\" >> '" + (bin / "probed") + "'\n"
            "case \"$last\" in *bad*) echo broken >&2; exit 1;; esac\n"
            "echo '{\"streams\":[{\"width\":1920,\"height\":1080}],\"format\":{\"duration\":\"12.345600\"}}'\n");
  // The script records its last argument, the file path, in "probed". It fails for names
  // containing "bad" and otherwise prints 1920x1080 and 12.345600 s.
  ASSERT_EQ(::chmod((bin / "ffprobe").c_str(), 0755), 0);
  const char* path = getenv("PATH");
  ServerOptions opts;
  // bin goes first on PATH so this ffprobe is found before any installed one; with PATH unset,
  // /usr/bin:/bin follows it.
  opts.env = {{"PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin")}};
  FakeShareService fake;
  Server srv(opts);

  // A zero duration or a zero width triggers a probe, but a zero height alone does not (d). A zero
  // width takes both dimensions from the probe, even over a given height (c). 12.3456 s becomes
  // 12345 ms, truncated. A failed probe leaves zeros, and the job still finishes.
  struct {
    const char* file;
    int64_t dur, w, h;
    std::string wantComplete;
    bool probed;
  } cases[] = {
      {"a.mp4", 0, 0, 0, R"({"durationMs":12345,"height":1080,"title":"a","width":1920})", true},
      {"b.mp4", 0, 640, 480, R"({"durationMs":12345,"height":480,"title":"b","width":640})", true},
      {"c.mp4", 5000, 0, 480, R"({"durationMs":5000,"height":1080,"title":"c","width":1920})", true},
      {"d.mp4", 5000, 640, 0, R"({"durationMs":5000,"height":0,"title":"d","width":640})", false},
      {"bad.mp4", 0, 0, 7, R"({"durationMs":0,"height":7,"title":"bad","width":0})", true},
  };
  for (const auto& c : cases) {
    writeFile(srv.path(c.file), "not really a video");
    size_t before = fake.calls("complete").size();
    Json job = waitEnded(srv, publish(srv, publishBody(c.file, fake.url(), "", c.dur, c.w, c.h)));
    EXPECT_EQ(job["phase"], "done") << c.file << ": " << job["error"];
    std::vector<FakeShareService::Call> completes = fake.calls("complete");
    ASSERT_EQ(completes.size(), before + 1) << c.file;
    EXPECT_EQ(completes.back().body, c.wantComplete) << c.file;
    // The script appends the full path and a newline, so "/name\n" marks this file as probed.
    EXPECT_EQ(readFile(bin / "probed").find("/" + std::string(c.file) + "\n") != std::string::npos, c.probed) << c.file;
  }
}

// The real ffprobe over a playlist published under a video's name: it names a video outside the
// workspace, whose length and size must not reach the share service.
TEST(ShareProbe, APlaylistUnderAVideoNameIsNotMeasured) {
  // ffmpeg writes a real 3 s, 176x144 video outside the workspace. p.mp4 is a playlist pointing at
  // it.
  TempDir outside;
  ASSERT_EQ(sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=10:duration=3 -pix_fmt yuv420p '" +
               (outside / "secret.mp4") + "'"),
            0);
  FakeShareService fake;
  Server srv;
  writeFile(srv.path("p.mp4"), "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\n" + (outside / "secret.mp4") +
                                   "\n#EXT-X-ENDLIST\n");
  Json job = waitEnded(srv, publish(srv, publishBody("p.mp4", fake.url(), "", 0, 0, 0)));
  EXPECT_EQ(job["phase"], "done") << job["error"];
  std::vector<FakeShareService::Call> completes = fake.calls("complete");
  ASSERT_EQ(completes.size(), 1u);
  // All zeros: nothing measured from the referenced file reaches the finishing call.
  EXPECT_EQ(completes.back().body, R"({"durationMs":0,"height":0,"title":"p","width":0})");
}

}  // namespace
}  // namespace zm::testing
