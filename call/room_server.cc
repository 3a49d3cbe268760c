#include "call/room_server.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "base/http.h"
#include "base/http_client.h"

namespace zm {

namespace {

// Whether the URL can make a request at all (a scheme the client cannot speak is a failed
// attempt, not a malformed URL).
Result<> wellFormedUrl(const std::string& url) {
  if (Result<http::ParsedUrl> u = http::parseUrl(url); !u) return fail("parse \"" + url + "\": " + u.error().text);
  return {};
}

std::atomic<int64_t> gStallLimitMs{60000};

}  // namespace

std::chrono::milliseconds callStallLimit() { return std::chrono::milliseconds(gStallLimitMs.load()); }

void setCallStallLimitForTesting(std::chrono::milliseconds limit) { gStallLimitMs.store(limit.count()); }

http::Client& callHTTP() {
  static http::Client client(http::ClientOptions{
      .total = std::chrono::milliseconds(0),
      .headerWait = std::chrono::seconds(30),
      .idleKeep = std::chrono::seconds(90),
      .followRedirects = true,
      .maxRedirects = 10,
  });
  return client;
}

RetryPause& callRetryPause() {
  // Detached import workers may outlive main.
  static RetryPause* pause = new RetryPause([](int failed) -> std::chrono::milliseconds { return backoff(failed); });
  return *pause;
}

Result<CallManifest> buscarManifestFinal(const CallImportReq& req, const std::string& rec, const CallStop& stop) {
  const std::string url = finalManifestUrl(req.roomServer, rec);
  if (Result<> ok = wellFormedUrl(url); !ok) return fail(ok.error().text);
  std::string error = "operação cancelada";
  for (int attemptsDone = 0; attemptsDone < kAttempts; attemptsDone++) {
    if (!callRetryPause().beforeAttempt(attemptsDone + 1, stop)) break;
    http::ClientRequest r;
    r.url = url;
    r.stallLimit = callStallLimit();
    if (stop) r.keepGoing = [&stop] { return !stop(); };
    // A machine id holding CR, LF or NUL is refused by the client, as a failed attempt.
    if (!req.machineId.empty()) r.headers.emplace_back("X-Machine-Id", req.machineId);
    r.maxBody = static_cast<int64_t>(kManifestCap);
    Result<http::ClientResponse> resp = callHTTP().send(r);
    if (!resp) {
      error = resp.error().text;
      continue;
    }
    // A body cut at the cap is no JSON: judged as it is, it reads as unreadable.
    ManifestVerdict d = judgeManifestReply(resp->status, resp->statusLine, resp->body);
    if (d.next == ManifestVerdict::Success) return std::move(d.manifest);
    error = d.error;
    if (d.next == ManifestVerdict::Stop) break;
  }
  return fail(error);
}

}  // namespace zm
