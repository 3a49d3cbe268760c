/*
 * Tests buscarManifestFinal against a fake room server: retries and their pauses, which replies
 * end the fetch with which error, stalled and canceled transfers, and requests refused before any
 * is sent. The fixture hooks the shared retry pause to record each pause in whole seconds, and
 * TearDown removes the hook and puts the stall limit back to 60 s, because both are process-wide
 * and would leak into later tests. Attempts are counted from the fake server's call log.
 */
#include "call/room_server.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fake_room_server.h"

namespace zm {
namespace {

using testing::FakeRoomServer;

class CallFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    callRetryPause().setHookForTesting([this](std::chrono::milliseconds d) {
      pauses.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    });
  }
  void TearDown() override {
    callRetryPause().setHookForTesting(nullptr);
    setCallStallLimitForTesting(std::chrono::seconds(60));
  }
  Result<CallManifest> fetch(const std::string& machineId = "") {
    CallImportReq req;
    // The spaces and doubled slash around the URL and the space in "rec 1" must still give the
    // path checked below, "/api/recordings/rec%201/final".
    req.roomServer = "  " + room.url() + "//  ";
    req.machineId = machineId;
    return buscarManifestFinal(req, "rec 1");
  }
  FakeRoomServer room;
  std::vector<int> pauses;
};

const std::string kOk = R"({"ok":true,"manifest":{"roomId":"r","tracks":[{"kind":"mic"}]}})";

TEST_F(CallFetch, RetriesServerErrorsWithGrowingPauses) {
  room.setManifest({{503, "busy"}, {503, "busy"}, {200, kOk}});
  Result<CallManifest> m = fetch("machine-7");
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->roomId, "r");
  // Two 503 replies then a 200 make three attempts, so there are pauses only before the second and
  // third: backoff gives 2 then 4 s.
  EXPECT_EQ(pauses, (std::vector<int>{2, 4}));
  auto calls = room.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].path, "/api/recordings/rec%201/final");
  EXPECT_EQ(calls[0].headers.get("X-Machine-Id"), "machine-7");
}

TEST_F(CallFetch, OutcomesOfTheLastAttempt) {
  struct Case {
    std::vector<FakeRoomServer::Reply> replies;
    size_t attempts;
    std::string err;
  } cases[] = {
      {{{500, ""}}, 4, "HTTP 500 Internal Server Error"},
      {{{404, ""}}, 1, "HTTP 404 Not Found"},
      {{{200, "<html>"}}, 1, "resposta ilegível do room-server"},
      {{{200, R"({"ok":false})"}}, 1, "o room-server recusou o pedido"},
      {{{200, std::string(kManifestCap + 10, ' ')}}, 1, "resposta ilegível do room-server"},
  };
  // The fake server's call log grows across cases, so each case counts only the calls made after
  // `before`.
  for (const Case& c : cases) {
    room.setManifest(c.replies);
    size_t before = room.calls().size();
    pauses.clear();
    Result<CallManifest> m = fetch();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text, c.err);
    EXPECT_EQ(room.calls().size() - before, c.attempts) << c.err;
    EXPECT_EQ(pauses.size(), c.attempts - 1) << c.err;
  }
}

// A reply that goes quiet mid-body fails its attempt after the stall limit and the next attempt
// reads it whole; a cancel ends the attempt in flight, long before that limit, or the pause.
TEST_F(CallFetch, AStalledAttemptFailsAndACancelEndsTheFetch) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    std::vector<FakeRoomServer::Reply> replies;
    std::chrono::milliseconds stallLimit;
    enum { Never, DuringTransfer, DuringPause } cancel;
    size_t attempts;
    bool ok;
  } cases[] = {
      {"stalled once", {{200, kOk, 10}, {200, kOk}}, 1000ms, Case::Never, 2, true},
      {"canceled while stalled", {{200, kOk, 10}}, 60000ms, Case::DuringTransfer, 1, false},
      {"canceled in the pause", {{503, "busy"}}, 60000ms, Case::DuringPause, 1, false},
  };
  for (const Case& c : cases) {
    room.setManifest(c.replies);
    setCallStallLimitForTesting(c.stallLimit);
    const size_t before = room.calls().size();
    std::atomic<bool> stop{false};
    // Setting stop inside the pause means the next beforeAttempt gives up, so only the first
    // attempt reaches the server.
    callRetryPause().setHookForTesting([&](std::chrono::milliseconds) {
      if (c.cancel == Case::DuringPause) stop = true;
    });
    std::chrono::steady_clock::time_point canceledAt{};
    std::thread canceler([&] {
      if (c.cancel != Case::DuringTransfer) return;
      while (room.calls().size() == before) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(300ms);
      canceledAt = std::chrono::steady_clock::now();
      stop = true;
    });
    CallImportReq req;
    req.roomServer = room.url();
    Result<CallManifest> m = buscarManifestFinal(req, "r", [&] { return stop.load(); });
    auto ended = std::chrono::steady_clock::now();
    canceler.join();
    EXPECT_EQ(m.has_value(), c.ok) << c.what << ": " << (m ? "" : m.error().text);
    EXPECT_EQ(room.calls().size() - before, c.attempts) << c.what;
    if (c.cancel == Case::DuringTransfer) {
      EXPECT_LT(ended - canceledAt, 2500ms) << c.what;
    }
  }
  EXPECT_EQ(room.stallsOutwaited(), 0);
}

TEST_F(CallFetch, NoRequestForAMalformedUrlOrAnInjectedHeader) {
  CallImportReq req;
  // Port 99999 cannot be parsed, so the URL check fails before the first attempt and no pause is
  // recorded.
  req.roomServer = "http://bad host:99999";
  Result<CallManifest> m = buscarManifestFinal(req, "r");
  ASSERT_FALSE(m);
  EXPECT_TRUE(pauses.empty());

  room.setManifest({{200, kOk}});
  Result<CallManifest> injected = fetch("id\r\nX-Evil: 1");
  ASSERT_FALSE(injected);
  // The client refuses the CR LF header on each of the 4 attempts, giving 3 pauses and no request
  // at the server.
  EXPECT_EQ(pauses.size(), 3u);  // failed as a broken connection would
  EXPECT_TRUE(room.calls().empty());
}

}  // namespace
}  // namespace zm
