/*
 * Tests of the single-track and batch downloads against a fake room server. The fake records each
 * request's Range header and status, and can ignore ranges, answer from byte 0, cut a body short,
 * fail with chosen statuses or stall mid-body. The fixture routes each retry pause to a hook that
 * notes its length in seconds, so the backoff can be checked. Each case gets its own track name
 * and destination under a temporary folder, so one case's request log and part file never mix with
 * another's.
 */
#include "call/downloads.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing_files.h"
#include "base/testing_log.h"
#include "call/room_server.h"
#include "core/work_files.h"
#include "tests/fake_room_server.h"

namespace zm {
namespace {

using testing::exists;
using testing::FakeRoomServer;
using testing::LogCapture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Deterministic lowercase letters that vary with the position through both i*7 and i/13, so a
// slice taken from a wrong offset shows up in the content check.
std::string bytesOf(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

class CallDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each retry pause reaches this hook, which keeps it in whole seconds: the 2, 4 and 8 that the
    // failure cases compare against.
    callRetryPause().setHookForTesting([this](std::chrono::milliseconds d) {
      pauses.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    });
  }
  void TearDown() override {
    callRetryPause().setHookForTesting(nullptr);
    // Restores the stall limit that the resume test lowers to 1 s, so no later test inherits the
    // short limit.
    setCallStallLimitForTesting(std::chrono::seconds(60));
  }

  CallTrack track(const std::string& name, int64_t bytes) {
    // The declared size is `bytes`, where 0 means no size was given, and the URL is the fake's
    // path for `name`.
    return CallTrack{.bytes = bytes, .downloadUrl = room.trackUrl(name)};
  }

  FakeRoomServer room;
  TempDir dir;
  std::vector<int> pauses;
};

TEST_F(CallDownload, ResumesAPartFileWhereverTheServerAllows) {
  const std::string body = bytesOf(5000);
  struct Case {
    std::string name;
    FakeRoomServer::Track server;
    std::string part;          // left by an earlier attempt
    std::vector<std::string> ranges;  // the Range header of each request
    std::vector<int> statuses;
  } cases[] = {
      {"honours ranges", {}, body.substr(0, 1000), {"bytes=1000-"}, {206}},
      {"ignores ranges", {.ignoreRange = true}, "junk", {"bytes=4-"}, {200}},
      // A 206 from the wrong place must never be appended: the part starts over.
      {"answers from byte 0", {.rangeFromZero = true}, body.substr(0, 1000), {"bytes=1000-", ""}, {206, 200}},
      {"part already whole", {}, body, {"bytes=5000-"}, {416}},
      {"no part, cut short first", {.cutFirstAt = 3000}, "", {"", "bytes=3000-"}, {200, 206}},
      // A storage that goes quiet mid-body: each stalled attempt fails and the next one resumes.
      {"stalls twice", {.stallFirst = 2, .stallAfter = 1000}, "", {"", "bytes=1000-", "bytes=2000-"}, {200, 206, 206}},
  };
  // With a 1 s limit, each stalled attempt of "stalls twice" is given up after a quiet second, so
  // the test does not wait out a long limit.
  setCallStallLimitForTesting(std::chrono::seconds(1));
  for (Case& c : cases) {
    // The case's index names its track and files ("t-0" to "t-5"), so each case starts with no
    // part file and an empty request log of its own.
    std::string name = "t-" + std::to_string(&c - cases);
    c.server.bytes = body;
    room.setTrack(name, c.server);
    std::string dest = dir / (name + ".mp4");
    // The part file stands for an earlier attempt. In "ignores ranges" the 4 junk bytes lead the
    // client to ask for bytes=4-, and the 200 that answers must replace them rather than be
    // appended.
    if (!c.part.empty()) writeFile(partName(dest), c.part);
    Result<> r = baixarFaixa(track(name, 5000), dest);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_EQ(readFile(dest), body) << c.name;
    // In every case here the part file ends renamed to the destination, even in the 416 case where
    // the part was already whole.
    EXPECT_FALSE(exists(partName(dest))) << c.name;
    std::vector<std::string> ranges;
    std::vector<int> statuses;
    for (const auto& call : room.calls("/t/" + name)) {
      ranges.push_back(call.headers.get("Range"));
      statuses.push_back(call.status);
    }
    EXPECT_EQ(ranges, c.ranges) << c.name;
    EXPECT_EQ(statuses, c.statuses) << c.name;
  }
  EXPECT_EQ(room.stallsOutwaited(), 0);  // every stalled attempt was given up by the client
}

TEST_F(CallDownload, AFileAlreadyInPlaceIsKeptWhenItsSizeFits) {
  room.setTrack("a", {.bytes = "0123456789"});
  writeFile(dir / "a.mp4", "0123456789");
  // A file already in place is kept, with no request at all, both when its size matches the
  // declared 10 and when the declared size is 0.
  ASSERT_TRUE(baixarFaixa(track("a", 10), dir / "a.mp4"));
  ASSERT_TRUE(baixarFaixa(track("a", 0), dir / "a.mp4"));
  EXPECT_TRUE(room.calls().empty());
  writeFile(dir / "a.mp4", "short");
  // A 5-byte file against a declared 10 is fetched again: one request brings the whole body.
  ASSERT_TRUE(baixarFaixa(track("a", 10), dir / "a.mp4"));
  EXPECT_EQ(readFile(dir / "a.mp4"), "0123456789");
  EXPECT_EQ(room.calls().size(), 1u);
}

TEST_F(CallDownload, FailuresAndTheirTexts) {
  struct Case {
    std::string name;
    FakeRoomServer::Track server;
    int64_t declared;
    std::string url;  // "" = the fake's track
    std::string err;  // prefix
    size_t requests;
    std::vector<int> pauses;
  } cases[] = {
      {"server error", {.bytes = bytesOf(10), .failFirst = {500, 500, 500, 500}}, 10, "", "HTTP 500 Internal Server Error", 4, {2, 4, 8}},
      {"shorter than declared", {.bytes = bytesOf(4000)}, 5000, "", "baixou 4000 bytes, o manifest diz 5000", 1, {}},
      {"longer than declared", {.bytes = bytesOf(8000)}, 5000, "", "", 4, {2, 4, 8}},
      {"not http", {}, 0, "file:///etc/passwd", "unsupported protocol scheme \"file\"", 0, {2, 4, 8}},
      {"416 with nothing yet", {.bytes = "x", .failFirst = {416}}, 0, "", "rename ", 1, {}},
  };
  // No failing case may leave a destination or a part file. Failed attempts are retried up to four
  // times, with pauses of 2, 4 and 8 s between them; a non-HTTP URL takes the same pauses without
  // ever reaching the server. A body shorter than declared fails at once with no retry, while one
  // running past its declared size is stopped and retried.
  for (Case& c : cases) {
    std::string name = "f-" + std::to_string(&c - cases);
    room.setTrack(name, c.server);
    pauses.clear();
    CallTrack t = track(name, c.declared);
    if (!c.url.empty()) t.downloadUrl = c.url;
    std::string dest = dir / (name + ".mp4");
    Result<> r = baixarFaixa(t, dest);
    ASSERT_FALSE(r) << c.name;
    // Only a prefix is compared; "" accepts any text, as for the body longer than declared.
    EXPECT_TRUE(r.error().text.starts_with(c.err)) << c.name << ": " << r.error().text;
    EXPECT_EQ(room.calls("/t/" + name).size(), c.requests) << c.name;
    EXPECT_EQ(pauses, c.pauses) << c.name;
    EXPECT_FALSE(exists(dest)) << c.name;
    EXPECT_FALSE(exists(partName(dest))) << c.name;
  }
}

// A cancel ends the transfer in flight (a stalled one included, long before its limit), the
// pause before the next attempt, and every later attempt; what arrived stays in the part file.
TEST_F(CallDownload, ACancelEndsTheTransferInFlightAndEveryLaterAttempt) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    FakeRoomServer::Track server;
    enum { Before, DuringTransfer, DuringPause } when;
    size_t requests;
    std::string part;  // the part file left
  } cases[] = {
      {"before the first attempt", {.bytes = bytesOf(5000)}, Case::Before, 0, ""},
      {"during a stalled transfer", {.bytes = bytesOf(5000), .stallFirst = 9, .stallAfter = 1000}, Case::DuringTransfer, 1,
       bytesOf(1000)},
      {"in the pause between attempts", {.bytes = bytesOf(10), .failFirst = {500, 500}}, Case::DuringPause, 1, ""},
  };
  for (const Case& c : cases) {
    std::string name = "c-" + std::to_string(&c - cases);
    room.setTrack(name, c.server);
    // Only the Before case starts stopped, so it makes no request at all.
    std::atomic<bool> stop{c.when == Case::Before};
    // The hook runs when the first pause begins; setting stop there must keep the second attempt
    // from starting, so exactly one request is logged.
    callRetryPause().setHookForTesting([&](std::chrono::milliseconds) {
      if (c.when == Case::DuringPause) stop = true;
    });
    std::thread canceler;
    std::chrono::steady_clock::time_point canceledAt{};
    // Waits until the fake logs the first request, lets 300 ms of the stalled body pass, then
    // stops; this test does not lower the stall limit, so only the stop can end the transfer
    // quickly.
    if (c.when == Case::DuringTransfer) canceler = std::thread([&] {
        while (room.calls("/t/" + name).empty()) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(300ms);
        canceledAt = std::chrono::steady_clock::now();
        stop = true;
      });
    std::string dest = dir / (name + ".mp4");
    // The declared size equals the body's, so only the stall or the stop can fail this download;
    // the canceler and this thread share `stop` through the atomic.
    Result<> r = baixarFaixa(track(name, static_cast<int64_t>(c.server.bytes.size())), dest, [&] { return stop.load(); });
    auto ended = std::chrono::steady_clock::now();
    if (canceler.joinable()) canceler.join();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(room.calls("/t/" + name).size(), c.requests) << c.name;
    EXPECT_FALSE(exists(dest)) << c.name;
    // A missing part file reads as "": the stalled case must keep exactly its first 1000 bytes,
    // and the other cases none.
    EXPECT_EQ(exists(partName(dest)) ? readFile(partName(dest)) : "", c.part) << c.name;
    if (c.when == Case::DuringTransfer) {
      EXPECT_LT(ended - canceledAt, 2500ms) << c.name;
    }
  }
  EXPECT_EQ(room.stallsOutwaited(), 0);
}

TEST_F(CallDownload, ThreeAtOnceWithPercentagesAndCancel) {
  JobRegistry reg;
  std::shared_ptr<Job> job = reg.create("call-1", "t", "");
  std::vector<FaixaImportada> fs;
  // p0 to p4 carry 100 to 104 bytes, so the files can be told apart; p4 is then pointed at a name
  // the fake lacks, so it fails with a 404.
  for (int i = 0; i < 5; i++) {
    std::string name = "p" + std::to_string(i);
    room.setTrack(name, {.bytes = bytesOf(100 + i)});
    fs.push_back({name, track(name, 100 + i), "", ""});
  }
  // A track that already has a file and one that already has a reason are left as they are and
  // never fetched.
  fs.push_back({"local", CallTrack{}, "/somewhere", ""});
  fs.push_back({"gone", CallTrack{}, "", "o convidado nunca enviou esta faixa"});
  fs[4].track.downloadUrl = room.trackUrl("nope");
  // The 200 ms per transfer keeps several downloads in flight at once, so the peak shows the limit
  // of three.
  room.setTransferDelay(std::chrono::milliseconds(200));
  LogCapture log;
  baixarFaixas(*job, fs, dir.path());
  EXPECT_LE(room.peakTransfers(), 3);
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(fs[i].caminho, dir / (fs[i].id + ".mp4"));
    EXPECT_EQ(readFile(fs[i].caminho), bytesOf(100 + i));
  }
  EXPECT_EQ(fs[4].motivo, "falha no download: HTTP 404 Not Found");
  EXPECT_EQ(fs[5].caminho, "/somewhere");
  EXPECT_EQ(fs[6].caminho, "");
  // The downloads end the job at 80 percent once every track is done, the failed one included.
  EXPECT_EQ(job->pct(), 80);
  EXPECT_NE(log.text().find("[call] faixa p4 falhou: HTTP 404 Not Found"), std::string::npos);

  std::vector<FaixaImportada> none = {{"a", CallTrack{}, "/x", ""}};
  std::shared_ptr<Job> quick = reg.create("call-2", "t", "");
  baixarFaixas(*quick, none, dir.path());
  // With nothing to fetch, the job still ends at 80.
  EXPECT_EQ(quick->pct(), 80);

  std::shared_ptr<Job> canceled = reg.create("call-3", "t", "");
  // Cancelled before the call, the track is never started, gets the cancel reason, and the
  // percentage stays at 0.
  canceled->cancel();
  std::vector<FaixaImportada> later = {{"x", track("p0", 100), "", ""}};
  baixarFaixas(*canceled, later, dir.path());
  EXPECT_EQ(later[0].motivo, "import cancelado");
  EXPECT_EQ(canceled->pct(), 0);
}

}  // namespace
}  // namespace zm
