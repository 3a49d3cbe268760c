// A fake room server in the test process, for the call import: the final manifest of a
// recording under "/api/recordings/<rec>/final" and track files under "/t/<name>" that honour
// "Range: bytes=N-". Replies can be scripted per call: a manifest that fails a few times, a
// track whose first transfer is cut short, statuses, a server that ignores ranges or answers a
// range from the wrong offset, a body longer than the manifest says, a storage that goes quiet
// mid-body.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_server.h"
#include "base/testing_server.h"

namespace zm::testing {

class FakeRoomServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    int64_t stallAfter = -1;  // >= 0: only this many body bytes go out, then nothing (see Track)
  };
  struct Track {
    std::string bytes;
    // Statuses answered (with an empty body) by the first requests, one per request.
    std::vector<int> failFirst;
    // The first full transfer announces every byte but sends only this many, then hangs up.
    int64_t cutFirstAt = -1;
    bool ignoreRange = false;     // answer every request with 200 and the whole file
    bool rangeFromZero = false;   // answer a range with 206 from byte 0 instead (bad server)
    // The first stallFirst transfers (after failFirst) send stallAfter bytes of their body and
    // then nothing more until the client leaves (or 20 s pass, see stallsOutwaited): a storage
    // that went quiet.
    int stallFirst = 0;
    int64_t stallAfter = 0;
  };
  struct Call {
    std::string path;
    http::Headers headers;
    int status = 0;
    std::chrono::steady_clock::time_point at;
  };

  FakeRoomServer()
      : s_(std::make_shared<State>()),
        server_([s = s_](http::Request& q, http::Response& r) { handle(*s, q, r); }) {
    s_->port = server_.port();
  }
  ~FakeRoomServer() {
    // A stalled transfer whose client never left must not hold the server's shutdown.
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->closing = true;
  }
  FakeRoomServer(const FakeRoomServer&) = delete;
  FakeRoomServer& operator=(const FakeRoomServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(s_->port); }
  std::string trackUrl(const std::string& name) const { return url() + "/t/" + name; }

  // Manifest replies in order; the last one repeats.
  void setManifest(std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->manifest = std::move(replies);
  }
  // The usual reply: {"ok":true,"manifest": manifestJson}.
  void setManifestJson(const std::string& manifestJson) { setManifest({{200, R"({"ok":true,"manifest":)" + manifestJson + "}"}}); }

  void setTrack(const std::string& name, Track t) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->tracks[name] = std::move(t);
  }

  // Every request so far whose path begins with `prefix`.
  std::vector<Call> calls(const std::string& prefix = "") const {
    std::lock_guard<std::mutex> lock(s_->mu);
    std::vector<Call> out;
    for (const Call& c : s_->calls)
      if (c.path.starts_with(prefix)) out.push_back(c);
    return out;
  }

  // The most track downloads that were in flight at one moment.
  int peakTransfers() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->peak;
  }
  // Stalled transfers whose client never left in 20 s (the fake then hung up itself).
  int stallsOutwaited() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->outwaited;
  }
  // Holds every track transfer for this long before its first byte (so overlaps show).
  void setTransferDelay(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->delay = d;
  }

 private:
  struct State {
    std::mutex mu;
    int port = 0;
    std::vector<Reply> manifest{{404, "no manifest"}};
    size_t manifestCalls = 0;
    std::map<std::string, Track> tracks;
    std::map<std::string, int> trackCalls;
    std::vector<Call> calls;
    int active = 0, peak = 0;
    std::chrono::milliseconds delay{0};
    bool closing = false;
    int outwaited = 0;
  };

  static void handle(State& s, http::Request& req, http::Response& res) {
    Call call{req.rawPath, req.headers, 0, std::chrono::steady_clock::now()};
    size_t index;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      index = s.calls.size();
      s.calls.push_back(call);
    }
    auto record = [&](int status) {
      std::lock_guard<std::mutex> lock(s.mu);
      s.calls[index].status = status;
    };
    if (req.rawPath.starts_with("/api/recordings/") && req.rawPath.ends_with("/final")) {
      Reply r;
      {
        std::lock_guard<std::mutex> lock(s.mu);
        r = s.manifest[std::min(s.manifestCalls++, s.manifest.size() - 1)];
      }
      record(r.status);
      res.headers().set("Content-Type", "application/json");
      if (r.stallAfter >= 0) return stall(s, r.status, r.body, r.stallAfter, req, res);
      res.send(r.status, r.body);
      return;
    }
    if (!req.rawPath.starts_with("/t/")) {
      record(404);
      res.send(404, "not found");
      return;
    }
    std::string name = req.rawPath.substr(3);
    Track t;
    int nth;
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      auto it = s.tracks.find(name);
      if (it == s.tracks.end()) {
        s.calls[index].status = 404;
        res.send(404, "no such track");
        return;
      }
      t = it->second;
      nth = ++s.trackCalls[name];
      s.peak = std::max(s.peak, ++s.active);
      delay = s.delay;
    }
    std::this_thread::sleep_for(delay);
    serveTrack(s, t, nth, req, res, record);
    std::lock_guard<std::mutex> lock(s.mu);
    s.active--;
  }

  // Sends the head and the first stallAfter bytes of `body`, then waits for the client to leave.
  static void stall(State& s, int status, std::string_view body, int64_t after, http::Request& req,
                    http::Response& res) {
    res.writeHead(status, static_cast<int64_t>(body.size()));
    res.write(body.substr(0, static_cast<size_t>(std::min<int64_t>(after, static_cast<int64_t>(body.size())))));
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.closing) return;
        if (std::chrono::steady_clock::now() >= giveUp) {
          s.outwaited++;
          return;
        }
      }
      if (req.clientGone()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  template <class Record>
  static void serveTrack(State& s, const Track& t, int nth, http::Request& req, http::Response& res, Record& record) {
    if (nth <= static_cast<int>(t.failFirst.size())) {
      record(t.failFirst[nth - 1]);
      res.send(t.failFirst[nth - 1], "");
      return;
    }
    const int64_t size = static_cast<int64_t>(t.bytes.size());
    const bool stalls = nth - static_cast<int>(t.failFirst.size()) <= t.stallFirst;
    std::string range = req.headers.get("Range");
    int64_t from = 0;
    if (!range.empty() && !t.ignoreRange) {
      from = std::atoll(range.c_str() + 6);  // "bytes=N-"
      if (from >= size) {
        record(416);
        res.headers().set("Content-Range", "bytes */" + std::to_string(size));
        res.send(416, "");
        return;
      }
      int64_t start = t.rangeFromZero ? 0 : from;
      record(206);
      res.headers().set("Content-Range",
                        "bytes " + std::to_string(start) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
      std::string_view rest = std::string_view(t.bytes).substr(static_cast<size_t>(start));
      if (stalls) return stall(s, 206, rest, t.stallAfter, req, res);
      res.send(206, rest);
      return;
    }
    record(200);
    if (stalls) return stall(s, 200, t.bytes, t.stallAfter, req, res);
    if (nth == static_cast<int>(t.failFirst.size()) + 1 && t.cutFirstAt >= 0) {
      res.writeHead(200, size);
      res.write(std::string_view(t.bytes).substr(0, static_cast<size_t>(t.cutFirstAt)));
      return;  // shorter than announced: the server hangs up
    }
    res.send(200, t.bytes);
  }

  std::shared_ptr<State> s_;
  http::testing::LoopbackServer server_;  // after s_: it serves from s_
};

}  // namespace zm::testing
