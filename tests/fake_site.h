// A tiny website on a loopback port, in the test process: fixed pages by path (status, headers,
// body), each request recorded. Used by the site-reading and brand-extraction tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_server.h"
#include "base/testing_server.h"

namespace zm::testing {

// Each path has a fixed reply, and pages can be replaced while the server runs.
class FakeSite {
 public:
  struct Page {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct Seen {
    std::string path;
    std::string userAgent, accept;
  };

  // The handler captures the shared State rather than this, so it can keep running while the
  // object is destroyed.
  FakeSite()
      : s_(std::make_shared<State>()),
        server_([s = s_](http::Request& q, http::Response& r) { handle(*s, q, r); }) {
  }

  int port() const { return server_.port(); }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  // Setting a path again replaces its earlier page.
  void page(const std::string& path, Page p) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->pages[path] = std::move(p);
  }
  void html(const std::string& path, const std::string& body, int status = 200) {
    page(path, Page{status, body, {{"Content-Type", "text/html; charset=utf-8"}}});
  }
  // Answers 302 with an empty body and the given Location, for redirect-following tests.
  void redirect(const std::string& path, const std::string& to) { page(path, Page{302, "", {{"Location", to}}}); }
  // Returns a copy, so the caller can read it while requests keep arriving.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->seen;
  }

 private:
  struct State {
    std::mutex mu;
    std::map<std::string, Page> pages;
    std::vector<Seen> seen;
  };
  static void handle(State& s, http::Request& req, http::Response& res) {
    // An unknown path gets this 404 reply with no headers.
    Page p{404, "sem página", {}};
    {
      std::lock_guard<std::mutex> lock(s.mu);
      // Every request is recorded before the lookup, so requests for unknown paths are recorded
      // too; both the record and the lookup use the decoded path.
      s.seen.push_back({req.path, req.headers.get("User-Agent"), req.headers.get("Accept")});
      auto it = s.pages.find(req.path);
      if (it != s.pages.end()) p = it->second;
    }
    for (const auto& [k, v] : p.headers) res.headers().set(k, v);
    res.send(p.status, p.body);
  }

  std::shared_ptr<State> s_;
  http::testing::LoopbackServer server_;  // after s_: it serves from s_
};

}  // namespace zm::testing
