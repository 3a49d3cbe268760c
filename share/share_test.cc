/*
 * Tests the share publishing code: the pure helpers for room server, content type, title and path
 * segment, the decoding of creation replies and publish requests, the shared client's options, and
 * the upload worker run against a FakeShareService. The Upload fixture prepares a job, a request
 * and an accepted share, and its run writes the data to a temporary file and runs subirShare and
 * then finish on the calling thread. Each test scripts the fake's replies by call kind (create,
 * presign, put, confirm, complete), then checks the recorded calls, the stored bytes and the job
 * snapshot. The retry pause hook and the stall limit are process-wide, so TearDown must restore
 * them after every test.
 */
#include "share/share.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json_text.h"
#include "base/testing_files.h"
#include "tests/fake_share_service.h"
#include "tests/loopback.h"

namespace zm {
namespace {

// Runs the upload worker to its end on the calling thread and ends the job with its outcome, as
// runJob does.
void upload(const std::shared_ptr<Job>& job, const SharePublishReq& req, const ShareCriado& share,
            const std::string& abs, const std::string& rel, int64_t size, const std::string& title) {
  // subirShare moves the job through its phases and returns the file and error. finish then ends
  // the job with them, so the phase, error and file read after upload come from this pair of
  // calls.
  JobOutcome o = subirShare(*job, req, share, abs, rel, size, title);
  job->finish(std::move(o.file), std::move(o.err));
}

using namespace std::chrono_literals;
using testing::FakeShareService;
using testing::patterned;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// ---- Fixtures ------------------------------------------------------------------------------

constexpr size_t kPart = kSharePartSize;

// Each test starts from a job already in the "uploading" phase with its link set, an accepted
// share "sh-1" with token "tok-1", and a request aimed at this fixture's fake.
class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    // With divisor 1000, a 2 s pause sleeps 2 ms.
    pauseScaledDown(1000);
    // Tests that need a fresh call log build a local FakeShareService and point roomServer at it
    // instead.
    req.roomServer = fake.url();
    // These three values come back in the completion body, as the multi-part test checks.
    req.durationMs = 4000;
    req.width = 640;
    req.height = 360;
    share.ok = true;
    share.id = "sh-1";
    share.uploadToken = "tok-1";
    share.shareUrl = "https://share.test/s/sh-1";
    job = jobs.create("share-test", "clip", "");
    // The link is set before the worker runs; the cancel and completion-failure tests check that
    // it is still there afterwards.
    job->setLink(share.shareUrl);
    job->setPhase("uploading");
  }
  void TearDown() override {
    // Without these resets, a test's recording hook or short stall limit would carry over into
    // every later test. The stall limit goes back to 60 s.
    shareRetryPause().setHookForTesting(nullptr);
    setShareStallLimitForTesting(60000ms);
  }

  // Every retry pause is slept `divisor` times shorter, so that five failed attempts do not take 20 s.
  static void pauseScaledDown(int divisor) {
    // The hook replaces the real sleep, so the pause schedule itself is unchanged and only the
    // time slept shrinks.
    shareRetryPause().setHookForTesting(
        [divisor](std::chrono::milliseconds d) { std::this_thread::sleep_for(d / divisor); });
  }

  // Runs the worker to its end on `data` written to a file.
  void run(const std::string& data) {
    std::string abs = dir / "clip.mp4";
    writeFile(abs, data);
    // The size passed is the data's length, and "clip" is the title that later appears in the
    // completion body.
    upload(job, req, share, abs, "out/clip.mp4", static_cast<int64_t>(data.size()), "clip");
  }

  std::string phase() const { return job->snapshot()["phase"].get<std::string>(); }
  std::string error() const { return job->snapshot()["error"].get<std::string>(); }

  // Declared first, so it is destroyed after the job and registry that used its URL.
  FakeShareService fake;
  TempDir dir;
  JobRegistry jobs;
  std::shared_ptr<Job> job;
  SharePublishReq req;
  // The worker builds its request paths from id and sends uploadToken as a Bearer token.
  ShareCriado share;
};

// ---- Pure pieces ---------------------------------------------------------------------------

TEST(ShareNames, RoomServerContentTypeTitleAndSegments) {
  // Whitespace is trimmed first, including non-ASCII spaces, then trailing slashes are dropped. So
  // " / / " becomes "/ /" and then "/ ", because trimming is not repeated. "\t//\n" becomes "//"
  // and then "".
  struct {
    const char* in;
    const char* want;
  } rooms[] = {
      {"  http://h:1//  ", "http://h:1"}, {" / / ", "/ "}, {"\t//\n", ""}, {"http://h/a/", "http://h/a"},
      {"\xc2\xa0http://h\xe2\x80\x83", "http://h"},  // Unicode spaces around it
  };
  for (const auto& r : rooms) EXPECT_EQ(trimRoomServer(r.in), r.want) << r.in;

  // Only a final ".gif" extension, in any letter case, gives image/gif. A ".gif" that is not last,
  // a bare "gif", a ".gif" directory and an empty path all give video/mp4.
  struct {
    const char* path;
    const char* want;
  } types[] = {{"a/b.gif", "image/gif"}, {"CLIP.GIF", "image/gif"}, {"x.Gif", "image/gif"}, {"x.gif.mp4", "video/mp4"},
               {"gif", "video/mp4"},     {"a.gif/b", "video/mp4"},  {"x.webm", "video/mp4"}, {"", "video/mp4"}};
  for (const auto& t : types) EXPECT_EQ(shareContentType(t.path), t.want) << t.path;

  // A title that is not blank is used trimmed. A blank one falls back to the file name without its
  // last extension: "my clip.final.mp4" gives "my clip.final", while ".hidden" gives "" because
  // the whole name counts as the extension.
  struct {
    const char* title;
    const char* path;
    const char* want;
  } titles[] = {{"  Demo  ", "/w/a.mp4", "Demo"},
                {" \t ", "/w/out/my clip.final.mp4", "my clip.final"},
                {"", "/w/noext", "noext"},
                {"", "/w/.hidden", ""},
                {"\xe3\x80\x80", "/w/a.GIF", "a"}};
  for (const auto& t : titles) EXPECT_EQ(shareTitle(t.title, t.path), t.want) << t.path;

  // Letters, digits and "-_.~" pass through, and every other byte becomes %XX in upper-case hex.
  // "." and ".." are encoded whole so they cannot act as dot segments. "../x" keeps its dots
  // because its slash is encoded. "%" is encoded too, so "a%2F" cannot decode twice into a slash.
  struct {
    const char* id;
    const char* want;
  } ids[] = {{"abc-_.~9", "abc-_.~9"}, {"..", "%2E%2E"}, {".", "%2E"}, {"../x", "..%2Fx"},
             {"a b?c#d", "a%20b%3Fc%23d"}, {"\xc3\xa9", "%C3%A9"}, {"a%2F", "a%252F"}};
  for (const auto& i : ids) EXPECT_EQ(escapeSegment(i.id), i.want) << i.id;
}

// A reply is accepted whatever its HTTP status if it parses with ok true and a non-empty id and
// uploadToken. Keys match in any letter case, and text after the first JSON value is ignored. A
// non-empty message wins over error. A body that does not parse, or has a field of the wrong type,
// reports only "HTTP <status>".
TEST(ShareCreation, ReplyDecodingAndFailureTexts) {
  struct {
    int status;
    std::string body;
    std::string wantErr;  // "" = accepted
  } cases[] = {
      {201, R"({"ok":true,"id":"s1","uploadToken":"t","shareUrl":"u"})", ""},
      // A good reply counts whatever its status.
      {500, R"({"OK":true,"ID":"s1","UploadToken":"t"}  trailing)", ""},
      {500, R"({"ok":false,"error":"rate_limited"})", "muitos vídeos publicados nesta hora; tente mais tarde"},
      {200, R"({"ok":false,"message":"r2_nao_configurado"})",
       "o servidor de compartilhamento está sem armazenamento configurado"},
      {200, R"({"ok":false,"message":"custom","error":"rate_limited"})", "custom"},
      {429, R"({"ok":false,"message":"","error":"quota"})", "quota"},
      {502, "<html>bad gateway</html>", "HTTP 502"},
      {200, "", "HTTP 200"},
      {200, "null", "HTTP 200"},
      // A wrong type makes the whole reply unreadable: its message is not used.
      {403, R"({"ok":"yes","message":"hidden"})", "HTTP 403"},
      {200, R"({"ok":true,"id":"s1","uploadToken":""})", "resposta sem id/token"},
      {500, R"({"ok":true,"id":"","uploadToken":"t"})", "resposta sem id/token"},
      {200, R"({"ok":true,"id":"s1","uploadToken":"t","message":"rate_limited"})", ""},
  };
  for (const auto& c : cases) {
    Result<ShareCriado> got = readShareCriado(c.status, c.body);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << c.body << " -> " << got.error().text;
      // Every accepted row uses id "s1", so this also shows the id was read through
      // case-insensitive keys.
      EXPECT_EQ(got->id, "s1");
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_EQ(got.error().text, c.wantErr) << c.body;
    }
  }
}

// Keys match in any letter case and unknown keys are skipped. machineId keeps its spaces. Numbers
// must be integers, so 1.5 is refused, and so is "5" given as a string. A top level that is not an
// object is refused.
TEST(SharePublishBody, DecodesTheRecordAndRefusesWrongTypes) {
  SharePublishReq r;
  ASSERT_TRUE(decodeSharePublishReq(
      json::parseFirst(R"({"PATH":"a.mp4","title":"t","roomserver":"r","machineId":" m ","durationMs":5,"width":6,"height":7,"x":[]})")
          .value(),
      r));
  EXPECT_EQ(r.path, "a.mp4");
  EXPECT_EQ(r.roomServer, "r");
  EXPECT_EQ(r.machineId, " m ");
  EXPECT_EQ(r.durationMs, 5);
  EXPECT_EQ(r.width, 6);
  EXPECT_EQ(r.height, 7);
  for (const char* bad : {R"({"width":1.5})", R"({"durationMs":"5"})", R"({"path":3})", R"([1])", R"("x")"})
    EXPECT_FALSE(decodeSharePublishReq(json::parseFirst(bad).value(), r)) << bad;
  // An explicit null for a field is accepted and is not treated as a wrong type.
  EXPECT_TRUE(decodeSharePublishReq(json::parseFirst(R"({"path":null})").value(), r));
}

TEST(ShareClient, TimeOutsOfTheOneClient) {
  // total 0 means no overall limit for a call. Only the header wait of 60 s and the keep-alive of
  // 90 s for idle connections apply.
  http::ClientOptions o = shareClientOptions();
  EXPECT_EQ(o.total.count(), 0);
  EXPECT_EQ(o.headerWait, std::chrono::seconds(60));
  EXPECT_EQ(o.idleKeep, std::chrono::seconds(90));
  // shareHTTP hands out the same client object on every call.
  EXPECT_EQ(&shareHTTP(), &shareHTTP());
}

// ---- Calls against the fake service --------------------------------------------------------

TEST(ShareCalls, CreationSendsItsBodyAndHeadersAndReadsAtMostOneMiB) {
  FakeShareService fake;
  SharePublishReq req;
  req.roomServer = fake.url();
  Result<ShareCriado> c = criarShare(req, "Título <1>", "image/gif");
  ASSERT_TRUE(c.has_value()) << c.error().text;
  EXPECT_EQ(c->uploadToken, "tok-1");
  req.machineId = "m-1";
  ASSERT_TRUE(criarShare(req, "t", "video/mp4").has_value());
  std::vector<FakeShareService::Call> calls = fake.calls("create");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"({"contentType":"image/gif","title":"Título \u003c1\u003e"})");
  EXPECT_EQ(calls[0].headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(calls[0].headers.has("X-Machine-Id"));
  EXPECT_FALSE(calls[0].headers.has("Authorization"));
  EXPECT_EQ(calls[1].headers.get("X-Machine-Id"), "m-1");

  // A machine id of white space only is still a machine id: the header goes out (a receiver
  // reads the value without its surrounding white space, so it arrives empty).
  fake.setScript(nullptr);
  req.machineId = " \t ";
  ASSERT_TRUE(criarShare(req, "t", "video/mp4").has_value());
  calls = fake.calls("create");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[2].headers.has("X-Machine-Id"));
  EXPECT_EQ(calls[2].headers.get("X-Machine-Id"), "");
  req.machineId = "m-1";

  // A reply whose first value ends exactly at 1 MiB is read; one byte further it is cut and
  // no longer decodes.
  const std::string head = R"({"ok":true,"id":"s","uploadToken":"t","pad":")";
  // The body is built to an exact total length: the head, then 'a' padding, then the two closing
  // characters. At kShareReplyCap it parses. At one byte more, the read stops at the cap and the
  // cut text fails to parse, so only "HTTP 200" is reported.
  for (size_t total : {kShareReplyCap, kShareReplyCap + 1}) {
    std::string body = head + std::string(total - head.size() - 2, 'a') + "\"}";
    ASSERT_EQ(body.size(), total);
    fake.setScript([&](const FakeShareService::Call&) { return FakeShareService::Reply{200, body, {}}; });
    Result<ShareCriado> got = criarShare(req, "t", "video/mp4");
    if (total == kShareReplyCap) {
      EXPECT_TRUE(got.has_value()) << got.error().text;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, "HTTP 200");
    }
  }

  // Header injection through the machine id never reaches the wire.
  fake.setScript(nullptr);
  // A machine id holding CR/LF is refused before any connection is made, and the error names the
  // header rather than the value.
  size_t before = fake.calls().size();
  req.machineId = "m\r\nX-Evil: 1";
  Result<ShareCriado> refused = criarShare(req, "t", "video/mp4");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text.find("X-Machine-Id"), std::string::npos) << refused.error().text;
  EXPECT_EQ(fake.calls().size(), before);
}

TEST(ShareCalls, ConnectionFailureGivesThePlatformText) {
  SharePublishReq req;
  {
    // The fake closes at the end of this block, so its URL no longer answers and the error text
    // comes from the failed connection.
    FakeShareService gone;
    req.roomServer = gone.url();
  }
  Result<ShareCriado> c = criarShare(req, "t", "video/mp4");
  ASSERT_FALSE(c.has_value());
  EXPECT_FALSE(c.error().text.empty());
}

TEST_F(Upload, MultiPartUploadStoresTheFileAndWalksThePercentages) {
  // 2 * kPart + 1000 bytes give three parts: two whole parts and a last part of 1000 bytes.
  const std::string data = patterned(2 * kPart + 1000);
  std::vector<int> pctAtPresign;
  fake.setScript([&](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
    // Progress is recorded at each presign, which is when a part is about to start.
    if (c.kind == "presign") pctAtPresign.push_back(job->pct());
    if (c.kind == "complete") {
      EXPECT_EQ(phase(), "finishing");
      EXPECT_EQ(job->pct(), 98);
    }
    return std::nullopt;
  });
  run(data);

  EXPECT_EQ(phase(), "done") << error();
  EXPECT_EQ(job->pct(), 100);
  Json snap = job->snapshot();
  EXPECT_EQ(snap["file"], share.shareUrl);
  EXPECT_EQ(snap["link"], share.shareUrl);
  EXPECT_TRUE(fake.stored() == data) << "stored " << fake.stored().size() << " bytes";
  const int64_t size = static_cast<int64_t>(data.size());
  // Before part n, progress is 97 * (n - 1) * kPart / size, truncated to an integer. Uploading
  // goes up to 97, the completion step shows 98, and done shows 100.
  std::vector<int> wantPct = {0, static_cast<int>(97.0 * kPart / size), static_cast<int>(97.0 * 2 * kPart / size)};
  EXPECT_EQ(pctAtPresign, wantPct);

  std::vector<FakeShareService::Call> presigns = fake.calls("presign"), puts = fake.calls("put"),
                               confirms = fake.calls("confirm"), completes = fake.calls("complete");
  ASSERT_EQ(presigns.size(), 3u);
  ASSERT_EQ(puts.size(), 3u);
  ASSERT_EQ(confirms.size(), 3u);
  ASSERT_EQ(completes.size(), 1u);
  for (int n = 1; n <= 3; ++n) {
    const auto& p = presigns[n - 1];
    EXPECT_EQ(p.rawPath, "/api/shares/sh-1/presign");
    EXPECT_EQ(p.body, "{\"partNumber\":" + std::to_string(n) + "}");
    EXPECT_EQ(p.headers.get("Authorization"), "Bearer tok-1");
    EXPECT_EQ(p.headers.get("Content-Type"), "application/json");
    // The upload carries the bytes and nothing of ours: no token, no type, no 100-continue wait.
    const auto& u = puts[n - 1];
    // The fake's presigned URLs name the part and the attempt, so "/store/2/1" is part 2, attempt
    // 1.
    EXPECT_EQ(u.rawPath, "/store/" + std::to_string(n) + "/1");
    EXPECT_EQ(u.bodySize, n < 3 ? kPart : 1000u);
    EXPECT_FALSE(u.headers.has("Authorization"));
    EXPECT_FALSE(u.headers.has("Content-Type"));
    EXPECT_FALSE(u.headers.has("Expect"));
    EXPECT_FALSE(u.headers.has("Transfer-Encoding"));
    // Each confirm carries the ETag from the PUT, the part number and the bytes actually sent:
    // 1000 for the short last part.
    EXPECT_EQ(confirms[n - 1].body, "{\"etag\":\"e-" + std::to_string(n) + "-1\",\"partNumber\":" + std::to_string(n) +
                                        ",\"size\":" + std::to_string(n < 3 ? kPart : 1000u) + "}");
    EXPECT_EQ(confirms[n - 1].rawPath, "/api/shares/sh-1/complete-part");
  }
  EXPECT_EQ(completes[0].rawPath, "/api/shares/sh-1/complete");
  // The completion body holds the request's duration and size and the chosen title.
  EXPECT_EQ(completes[0].body, R"({"durationMs":4000,"height":360,"title":"clip","width":640})");
  EXPECT_EQ(completes[0].headers.get("Authorization"), "Bearer tok-1");
}

TEST_F(Upload, WholePartsAndEmptyFilesSendNoEmptyPart) {
  struct {
    size_t size;
    size_t parts;
  } cases[] = {{2 * kPart, 2}, {kPart, 1}, {0, 0}, {1, 1}};
  for (const auto& c : cases) {
    FakeShareService local;
    req.roomServer = local.url();
    // Each case gets its own service and job, so call counts and stored bytes start from nothing.
    job = jobs.create("share-" + std::to_string(c.size), "clip", "");
    const std::string data = patterned(c.size);
    run(data);
    EXPECT_EQ(phase(), "done") << c.size << ": " << error();
    EXPECT_EQ(local.calls("put").size(), c.parts) << c.size;
    EXPECT_EQ(local.calls("complete").size(), 1u) << c.size;
    EXPECT_TRUE(local.stored() == data) << c.size;
  }
}

TEST_F(Upload, FailedAttemptsRetryFromAFreshPresign) {
  // Part 2 fails twice in two different steps; each retry asks for a new URL.
  const std::string data = patterned(kPart + 10);
  // Part 2, attempt 1 fails at the PUT. Attempt 2 has a good PUT but its confirm fails. Attempt 3
  // succeeds. That makes four PUTs and four presigns in all: one for part 1 and three for part 2.
  fake.setScript([](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
    if (c.kind == "put" && c.part == 2 && c.nth == 1) return FakeShareService::Reply{503, "busy", {}};
    if (c.kind == "confirm" && c.part == 2 && c.nth == 1) return FakeShareService::Reply{500, "later", {}};
    return std::nullopt;
  });
  run(data);
  EXPECT_EQ(phase(), "done") << error();
  EXPECT_TRUE(fake.stored() == data);
  std::vector<FakeShareService::Call> puts = fake.calls("put");
  ASSERT_EQ(puts.size(), 4u);
  EXPECT_EQ(puts[1].rawPath, "/store/2/1");
  EXPECT_EQ(puts[2].rawPath, "/store/2/2");
  EXPECT_EQ(puts[3].rawPath, "/store/2/3");
  EXPECT_EQ(fake.calls("presign").size(), 4u);
}

// Each case makes every attempt fail the same way. After all five attempts the job's error is the
// last attempt's error, under the prefix "Falha ao enviar o vídeo: ".
TEST_F(Upload, FiveFailedAttemptsEndTheJobWithTheLastError) {
  std::string longBody(300, 'x');
  longBody += "END";
  struct Case {
    const char* what;
    FakeShareService::Script script;
    std::string want;
  } cases[] = {
      {"presign 500",
       [](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
         // The presign count in the body shows that the error kept is the one from the fifth
         // attempt.
         if (c.kind == "presign") return FakeShareService::Reply{500, "nope " + std::to_string(c.nth), {}};
         return std::nullopt;
       },
       "HTTP 500: nope 5"},
      {"presign not ok",
       [](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
         // A reply with ok false is invalid even when it carries a URL.
         if (c.kind == "presign") return FakeShareService::Reply{200, R"({"ok":false,"url":"http://x/"})", {}};
         return std::nullopt;
       },
       "presign inválido"},
      {"presign without url",
       [](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
         if (c.kind == "presign") return FakeShareService::Reply{201, R"({"ok":true})", {}};
         return std::nullopt;
       },
       "presign inválido"},
      {"presign not json",
       [](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
         if (c.kind == "presign") return FakeShareService::Reply{200, "<ok/>", {}};
         return std::nullopt;
       },
       "presign inválido"},
      {"put 403",
       [](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
         // A failed PUT status wins over an ETag in that same reply.
         if (c.kind == "put") return FakeShareService::Reply{403, "denied", {{"ETag", "\"e\""}}};
         return std::nullopt;
       },
       "PUT parte: HTTP 403"},
      {"put without etag",
       [](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
         if (c.kind == "put") return FakeShareService::Reply{200, "", {}};
         return std::nullopt;
       },
       "parte sem ETag"},
      {"put with quotes only",
       [](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
         // An ETag made only of quote characters counts as missing.
         if (c.kind == "put") return FakeShareService::Reply{200, "", {{"ETag", "\"\"\""}}};
         return std::nullopt;
       },
       "parte sem ETag"},
      {"confirm 409 with a long body",
       [&](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
         if (c.kind == "confirm") return FakeShareService::Reply{409, longBody, {}};
         return std::nullopt;
       },
       "HTTP 409: " + longBody.substr(longBody.size() - 200)},
  };
  for (const Case& c : cases) {
    FakeShareService local;
    local.setScript(c.script);
    req.roomServer = local.url();
    job = jobs.create(std::string("share-") + c.what, "clip", "");
    run(patterned(kPart + 1));
    EXPECT_EQ(phase(), "error") << c.what;
    EXPECT_EQ(error(), "Falha ao enviar o vídeo: " + c.want) << c.what;
    EXPECT_EQ(local.calls("presign").size(), 5u) << c.what;
    EXPECT_TRUE(local.calls("complete").empty()) << c.what;
    EXPECT_EQ(job->snapshot()["file"], "") << c.what;
  }
}

TEST_F(Upload, PausesBetweenAttemptsGrowByTwoUnits) {
  // At divisor 50, the n-th pause of 2n s becomes 40n ms. That gives the lower bound for the gap
  // before each later presign.
  pauseScaledDown(50);
  fake.setScript([](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
    if (c.kind == "presign") return FakeShareService::Reply{500, "", {}};
    return std::nullopt;
  });
  run(patterned(10));
  std::vector<FakeShareService::Call> presigns = fake.calls("presign");
  ASSERT_EQ(presigns.size(), 5u);
  for (size_t k = 1; k < presigns.size(); ++k) {
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(presigns[k].at - presigns[k - 1].at);
    EXPECT_GE(gap.count(), static_cast<long>(40 * k)) << "before attempt " << k + 1;
  }

  // The schedule itself at the real unit, recorded instead of slept: it grows by 2 s per failed
  // attempt of the same part and starts over with each part.
  using Pauses = std::vector<std::chrono::milliseconds>;
  struct Case {
    const char* what;
    size_t size;
    FakeShareService::Script script;
    Pauses want;
    std::string wantError;  // "" = done
  } cases[] = {
      {"a part failing five times", 10,
       [](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
         if (c.kind == "presign") return FakeShareService::Reply{500, "", {}};
         return std::nullopt;
       },
       {2s, 4s, 6s, 8s}, "Falha ao enviar o vídeo: HTTP 500: "},
      {"part 1 failing twice, part 2 once", kPart + 10,
       [](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
         // Part 1 fails its first two PUTs and part 2 fails its first. Part 2 starts its pauses
         // again at 2 s.
         if (c.kind == "put" && c.nth <= (c.part == 1 ? 2 : 1)) return FakeShareService::Reply{503, "", {}};
         return std::nullopt;
       },
       {2s, 4s, 2s}, ""},
      {"no failure", kPart + 10, nullptr, {}, ""},
  };
  for (const Case& c : cases) {
    FakeShareService local;
    local.setScript(c.script);
    req.roomServer = local.url();
    job = jobs.create(std::string("share-") + c.what, "clip", "");
    Pauses pauses;
    // Recording the pauses instead of sleeping keeps the real-unit schedule without spending any
    // time on it.
    shareRetryPause().setHookForTesting([&](std::chrono::milliseconds d) { pauses.push_back(d); });
    const std::string data = patterned(c.size);
    run(data);
    shareRetryPause().setHookForTesting(nullptr);
    EXPECT_EQ(pauses, c.want) << c.what;
    if (c.wantError.empty()) {
      EXPECT_EQ(phase(), "done") << c.what << ": " << error();
      EXPECT_TRUE(local.stored() == data) << c.what;
    } else {
      EXPECT_EQ(phase(), "error") << c.what;
      EXPECT_EQ(error(), c.wantError) << c.what;
    }
  }
}

TEST_F(Upload, PresignedURLsOtherThanHttpAreNotFollowed) {
  TempDir target;
  std::string victim = target / "victim";
  writeFile(victim, "keep");
  fake.setScript([&](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
    // The presign hands back a file URL that names a real file in another temporary directory.
    if (c.kind == "presign") return FakeShareService::Reply{200, R"({"ok":true,"url":"file://)" + victim + "\"}", {}};
    return std::nullopt;
  });
  run(patterned(64));
  EXPECT_EQ(error(), "Falha ao enviar o vídeo: unsupported protocol scheme \"file\"");
  // The transfer was refused before anything was written, so the named file keeps its content.
  EXPECT_EQ(readFile(victim), "keep");
}

TEST_F(Upload, HostileIdAndTokenStayInTheirPlace) {
  // The id stays one path segment.
  share.id = "../../x?y";
  run(patterned(5));
  EXPECT_EQ(phase(), "done") << error();
  std::vector<FakeShareService::Call> presigns = fake.calls("presign");
  ASSERT_EQ(presigns.size(), 1u);
  EXPECT_EQ(presigns[0].rawPath, "/api/shares/..%2F..%2Fx%3Fy/presign");

  // A token that would inject a header fails every attempt without a request, and the error
  // does not repeat the token.
  FakeShareService local;
  req.roomServer = local.url();
  share.id = "sh-1";
  // A token with CR/LF fails each attempt before any request is made. The error must not contain
  // the token.
  share.uploadToken = "secret\r\nX-Evil: 1";
  job = jobs.create("share-token", "clip", "");
  run(patterned(5));
  EXPECT_EQ(phase(), "error");
  EXPECT_EQ(error().find("secret"), std::string::npos) << error();
  EXPECT_TRUE(error().starts_with("Falha ao enviar o vídeo: ")) << error();
  EXPECT_TRUE(local.calls().empty());
}

TEST_F(Upload, CompletionFailsOnceWithoutRetry) {
  // Only the completion fails. It is tried once, its error uses the prefix "Não consegui publicar
  // o vídeo: ", and the link set before the upload stays.
  fake.setScript([](const FakeShareService::Call& c) -> std::optional<FakeShareService::Reply> {
    if (c.kind == "complete") return FakeShareService::Reply{500, "boom", {}};
    return std::nullopt;
  });
  run(patterned(100));
  EXPECT_EQ(phase(), "error");
  EXPECT_EQ(error(), "Não consegui publicar o vídeo: HTTP 500: boom");
  EXPECT_EQ(fake.calls("complete").size(), 1u);
  EXPECT_EQ(job->snapshot()["link"], share.shareUrl);
}

TEST_F(Upload, ACancelStopsThePartInFlight) {
  struct {
    const char* what;
    size_t size;
    int cancelAtPart;
    bool failThatAttempt;  // the attempt during which the cancel arrives fails
    size_t wantPuts;
  } cases[] = {
      {"during the first of two parts", kPart + 7, 1, false, 0},
      {"during a single whole part", kPart, 1, false, 0},
      {"during a short last part", kPart + 7, 2, false, 1},
      // No further attempt follows a failed one.
      {"during a failing attempt", 10, 1, true, 0},
  };
  for (const auto& c : cases) {
    FakeShareService local;
    req.roomServer = local.url();
    job = jobs.create(std::string("share-") + c.what, "clip", "");
    job->setLink(share.shareUrl);
    // The script captures this case's job by value, so it cancels the right job and keeps it alive
    // while the script is installed.
    std::shared_ptr<Job> j = job;
    local.setScript([&, j](const FakeShareService::Call& call) -> std::optional<FakeShareService::Reply> {
      if (call.kind == "presign" && call.part == c.cancelAtPart && call.nth == 1) {
        j->cancel();
        // A cancel during a failing attempt ends the job as canceled with no error, and no retry
        // presign follows.
        if (c.failThatAttempt) return FakeShareService::Reply{500, "", {}};
      }
      return std::nullopt;
    });
    const std::string data = patterned(c.size);
    run(data);
    Json snap = job->snapshot();
    EXPECT_EQ(snap["phase"], "canceled") << c.what;
    EXPECT_EQ(snap["error"], "") << c.what;
    EXPECT_EQ(snap["link"], share.shareUrl) << c.what;
    EXPECT_EQ(local.calls("presign").size(), c.wantPuts + 1) << c.what;
    EXPECT_EQ(local.calls("put").size(), c.wantPuts) << c.what;
    EXPECT_EQ(local.calls("confirm").size(), c.wantPuts) << c.what;
    EXPECT_TRUE(local.calls("complete").empty()) << c.what;
  }
}

// A storage that takes a part and then stops reading: each attempt fails once no byte has moved
// for the stall limit, and a cancel ends the attempt at once.
TEST_F(Upload, AStalledPartFailsItsAttemptsAndACancelEndsIt) {
  // SilentPort's URL becomes the presigned target, so every PUT goes to storage that stops
  // reading.
  zm::testing::SilentPort silent;
  struct Case {
    const char* what;
    std::chrono::milliseconds stallLimit;
    std::optional<std::chrono::milliseconds> cancelAfter;
    std::string phase, error;
    size_t presigns;
  } cases[] = {
      {"without cancel", 1000ms, std::nullopt, "error",
       "Falha ao enviar o vídeo: transfer stalled: no byte moved for 1s", kShareAttempts},
      // Seen within about a second (libcurl's slowest progress beat), long before the limit.
      {"canceled during the stall", 10000ms, 300ms, "canceled", "", 1},
  };
  for (const Case& c : cases) {
    // The stall limit is global. TearDown restores it after the last case.
    setShareStallLimitForTesting(c.stallLimit);
    job = jobs.create(std::string("share-") + c.what, "clip", "");
    const std::string data = patterned(kPart);
    FakeShareService local;
    local.setScript([&](const FakeShareService::Call& call) -> std::optional<FakeShareService::Reply> {
      if (call.kind != "presign") return std::nullopt;
      return FakeShareService::Reply{200, R"({"ok":true,"url":")" + silent.url("/put") + "\"}", {}};
    });
    req.roomServer = local.url();
    std::thread canceler;
    std::chrono::steady_clock::time_point canceledAt;
    // The canceler waits for the first presign, so the cancel lands during the stalled PUT. If the
    // presign never comes, it does not cancel.
    if (c.cancelAfter) canceler = std::thread([&, j = job, d = *c.cancelAfter] {
        if (!local.waitFor("presign")) return;
        std::this_thread::sleep_for(d);
        // The time is taken before cancel, so ended - canceledAt bounds how long the worker took
        // to notice.
        canceledAt = std::chrono::steady_clock::now();
        j->cancel();
      });
    run(data);
    // The end time is read before the join, so waiting for the canceler thread is not counted.
    auto ended = std::chrono::steady_clock::now();
    if (canceler.joinable()) canceler.join();
    EXPECT_EQ(phase(), c.phase) << c.what;
    EXPECT_EQ(error(), c.error) << c.what;
    EXPECT_EQ(local.calls("presign").size(), c.presigns) << c.what;
    EXPECT_TRUE(local.calls("complete").empty()) << c.what;
    if (c.cancelAfter) {
      EXPECT_LT(ended - canceledAt, 2500ms) << c.what;
    }
  }
}

// A service that answers one byte at a time, never finishing: no limit of the client ends such
// a call, so the job's cancel (the creation: its waiting client's departure) must.
TEST_F(Upload, ACancelEndsATricklingCreationOrCompletion) {
  for (const char* kind : {"create", "complete"}) {
    FakeShareService local;
    local.setScript([&](const FakeShareService::Call& call) -> std::optional<FakeShareService::Reply> {
      if (call.kind != kind) return std::nullopt;
      // The fake sends its reply one byte every 200 ms and never finishes it.
      return FakeShareService::Reply{.status = 200, .trickle = 200ms};
    });
    req.roomServer = local.url();
    job = jobs.create(std::string("share-") + kind, "clip", "");
    std::atomic<bool> stop{false};
    std::chrono::steady_clock::time_point canceledAt;
    std::thread canceler([&, j = job] {
      if (!local.waitFor(kind)) return;
      std::this_thread::sleep_for(700ms);  // a few bytes have come
      canceledAt = std::chrono::steady_clock::now();
      stop = true;
      j->cancel();
    });
    if (std::string(kind) == "create") {
      // For creation, the worker is not running, so the call is handed a stop predicate. It reads
      // the flag the canceler sets just before cancelling the job.
      Result<ShareCriado> created = criarShare(req, "clip", "video/mp4", [&] { return stop.load(); });
      EXPECT_FALSE(created) << kind;
    } else {
      run(patterned(100));
      EXPECT_EQ(phase(), "canceled") << kind;
      EXPECT_EQ(error(), "") << kind;
    }
    auto ended = std::chrono::steady_clock::now();
    canceler.join();
    EXPECT_LT(ended - canceledAt, 2500ms) << kind;
    // Exactly one call of the kind must have been made, so the cancel ended the call without a
    // retry, and waitLeft must report within 5 s.
    EXPECT_TRUE(local.waitLeft(kind, 5000ms)) << kind;
    EXPECT_EQ(local.calls(kind).size(), 1u) << kind;
  }
}

TEST_F(Upload, FileErrorsEndTheJob) {
  // A missing file ends the job with the prefix "Não consegui abrir o vídeo: ", followed by the
  // open error with its path and system message. No call reaches the service.
  upload(job, req, share, "/nonexistent/zm/clip.mp4", "clip.mp4", 10, "clip");
  EXPECT_EQ(error(), "Não consegui abrir o vídeo: open /nonexistent/zm/clip.mp4: No such file or directory");
  EXPECT_TRUE(fake.calls().empty());

  // Our own memory map reads as an I/O error at offset 0.
  job = jobs.create("share-read", "clip", "");
  // The size is given as 0, but the read still happens and fails. Read failures use the prefix
  // "Falha ao ler o vídeo: ", and again no call is made.
  upload(job, req, share, "/proc/self/mem", "mem", 0, "clip");
  EXPECT_EQ(error(), "Falha ao ler o vídeo: read /proc/self/mem: Input/output error");
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace zm
