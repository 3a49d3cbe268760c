// A fake share service and the storage behind its presigned URLs, in the test process, for
// the unit tests of the share job and the integration tests that publish through the binary.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_server.h"
#include "base/json_text.h"
#include "base/testing_server.h"

namespace zm::testing {

// Both live on one loopback port. Every call is recorded; `script` may answer any call in its
// own way (nullopt: the normal answer). Normal answers: the creation gives share "sh-1" with
// token "tok-1"; presign n gives "/store/<n>/<k>" (k counts the presigns of part n); a PUT there
// stores its bytes under ETag "e-<n>-<k>"; a confirmation files that ETag as part n; the
// completion answers {"ok":true}.
class FakeShareService {
 public:
  struct Call {
    std::string kind;  // create, presign, put, confirm, complete, other
    std::string method, rawPath;
    http::Headers headers;
    std::string body;  // not kept for PUTs (see bodySize)
    size_t bodySize = 0;
    int part = 0;  // presign, put, confirm
    int nth = 0;   // calls of this kind for this part so far, this one included
    std::chrono::steady_clock::time_point at;  // when it arrived
  };
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool hold = false;  // answer only after release()
    // Above 0: the head goes out at once, then one byte of body every `trickle`, until the
    // client leaves (or release(), or 20 s have passed): a service that answers without ever
    // finishing.
    std::chrono::milliseconds trickle{0};
  };
  using Script = std::function<std::optional<Reply>(const Call&)>;

  FakeShareService()
      : s_(std::make_shared<State>()),
        server_([s = s_](http::Request& q, http::Response& r) { handle(*s, q, r); }) {
    s_->port = server_.port();
  }

  ~FakeShareService() {
    release();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(s_->port); }

  void setScript(Script script) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->script = std::move(script);
  }

  // Lets every held call answer, now and from now on.
  void release() {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->released = true;
    s_->cv.notify_all();
  }

  std::vector<Call> calls(const std::string& kind = "") const {
    std::lock_guard<std::mutex> lock(s_->mu);
    std::vector<Call> out;
    for (const Call& c : s_->calls)
      if (kind.empty() || c.kind == kind) out.push_back(c);
    return out;
  }

  // Waits (at most 10 s) until a call of `kind` has arrived `count` times.
  bool waitFor(const std::string& kind, size_t count = 1) {
    std::unique_lock<std::mutex> lock(s_->mu);
    return s_->cv.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t n = 0;
      for (const Call& c : s_->calls) n += c.kind == kind;
      return n >= count;
    });
  }

  // Waits (at most `limit`) until the client of a trickling call of `kind` has left.
  bool waitLeft(const std::string& kind, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(s_->mu);
    return s_->cv.wait_for(lock, limit, [&] {
      for (const std::string& k : s_->left)
        if (k == kind) return true;
      return false;
    });
  }

  // The stored object: the confirmed parts' bytes in part order.
  std::string stored() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    std::string out;
    int expect = 1;
    for (const auto& [n, etag] : s_->confirmed) {
      if (n != expect++) return "<gap before part " + std::to_string(n) + ">";
      auto blob = s_->blobs.find(etag);
      if (blob == s_->blobs.end()) return "<unknown etag " + etag + ">";
      out += blob->second;
    }
    return out;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int port = 0;
    Script script;
    bool released = false;
    std::vector<Call> calls;
    std::map<std::string, int> counts;
    std::map<std::string, std::string> blobs;  // ETag -> bytes
    std::map<int, std::string> confirmed;      // part -> ETag
    std::vector<std::string> left;             // kinds of trickling calls whose client left
  };

  static int partOf(const std::string& body) {
    std::optional<Json> v = json::parseFirst(body);
    if (!v || !v->is_object() || !v->contains("partNumber") || !(*v)["partNumber"].is_number_integer()) return 0;
    return (*v)["partNumber"].get<int>();
  }

  static void handle(State& s, http::Request& req, http::Response& res) {
    Call c;
    c.method = req.method;
    c.rawPath = req.rawPath;
    c.headers = req.headers;
    c.at = std::chrono::steady_clock::now();
    req.readBody(c.body);
    c.bodySize = c.body.size();
    const std::string& p = c.rawPath;
    if (c.method == "POST" && p == "/api/shares") {
      c.kind = "create";
    } else if (c.method == "POST" && p.starts_with("/api/shares/") && p.ends_with("/presign")) {
      c.kind = "presign";
      c.part = partOf(c.body);
    } else if (c.method == "POST" && p.starts_with("/api/shares/") && p.ends_with("/complete-part")) {
      c.kind = "confirm";
      c.part = partOf(c.body);
    } else if (c.method == "POST" && p.starts_with("/api/shares/") && p.ends_with("/complete")) {
      c.kind = "complete";
    } else if (c.method == "PUT" && p.starts_with("/store/")) {
      c.kind = "put";
      c.part = atoi(p.c_str() + 7);
    } else {
      c.kind = "other";
    }
    std::string partBytes;
    if (c.kind == "put") partBytes.swap(c.body);
    Script script;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      c.nth = ++s.counts[c.kind + "#" + std::to_string(c.part)];
      s.calls.push_back(c);
      script = s.script;
      s.cv.notify_all();
    }
    std::optional<Reply> r = script ? script(c) : std::nullopt;
    if (!r) r = normalReply(s, c, std::move(partBytes));
    if (r->hold) {
      std::unique_lock<std::mutex> lock(s.mu);
      s.cv.wait(lock, [&] { return s.released; });
    }
    for (const auto& [k, v] : r->headers) res.headers().set(k, v);
    if (r->trickle.count() > 0) return trickle(s, c.kind, r->status, r->trickle, req, res);
    res.send(r->status, r->body);
  }

  static void trickle(State& s, const std::string& kind, int status, std::chrono::milliseconds every,
                      http::Request& req, http::Response& res) {
    res.writeHead(status, int64_t{1} << 20);
    auto next = std::chrono::steady_clock::now();
    // A client that never leaves fails its test rather than holding it: the service gives up
    // (the reply cut short) after 20 s.
    const auto giveUp = next + std::chrono::seconds(20);
    while (!req.clientGone()) {
      if (std::chrono::steady_clock::now() >= giveUp) return;
      if (std::chrono::steady_clock::now() >= next) {
        res.write(" ");
        next += every;
      }
      std::unique_lock<std::mutex> lock(s.mu);
      if (s.cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return s.released; })) return;
    }
    std::lock_guard<std::mutex> lock(s.mu);
    s.left.push_back(kind);
    s.cv.notify_all();
  }

  static Reply normalReply(State& s, const Call& c, std::string partBytes) {
    std::string n = std::to_string(c.part), k = std::to_string(c.nth);
    std::lock_guard<std::mutex> lock(s.mu);
    if (c.kind == "create")
      return {200, R"({"id":"sh-1","ok":true,"shareUrl":"https://share.test/s/sh-1","uploadToken":"tok-1"})", {}};
    if (c.kind == "presign")
      return {200, R"({"ok":true,"url":"http://127.0.0.1:)" + std::to_string(s.port) + "/store/" + n + "/" + k + "\"}", {}};
    if (c.kind == "put") {
      std::string etag = "e-" + n + "-" + k;
      s.blobs[etag] = std::move(partBytes);
      return {200, "", {{"ETag", "\"" + etag + "\""}}};
    }
    if (c.kind == "confirm") {
      std::optional<Json> v = json::parseFirst(c.body);
      if (v && v->is_object() && (*v)["etag"].is_string()) s.confirmed[c.part] = (*v)["etag"].get<std::string>();
      return {200, "{}", {}};
    }
    if (c.kind == "complete") return {200, R"({"ok":true})", {}};
    return {404, "no such call", {}};
  }

  std::shared_ptr<State> s_;
  http::testing::LoopbackServer server_;  // after s_: it serves from s_
};

// Bytes that differ from part to part, so a part sent twice or out of order shows.
inline std::string patterned(size_t n) {
  std::string out(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  return out;
}

}  // namespace zm::testing
