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

namespace zm::testing {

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

  FakeSite() : s_(std::make_shared<State>()) {
    auto server = http::Server::listen("127.0.0.1", 0);
    if (!server) {
      ADD_FAILURE() << server.error().text;
      return;
    }
    server_ = std::move(*server);
    std::shared_ptr<State> s = s_;
    thread_ = std::thread([this, s] { server_->serve([s](http::Request& q, http::Response& r) { handle(*s, q, r); }); });
  }
  ~FakeSite() {
    if (server_) server_->close();
    if (thread_.joinable()) thread_.join();
  }

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(server_ ? server_->port() : 0) + path;
  }
  void page(const std::string& path, Page p) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->pages[path] = std::move(p);
  }
  void html(const std::string& path, const std::string& body, int status = 200) {
    page(path, Page{status, body, {{"Content-Type", "text/html; charset=utf-8"}}});
  }
  void redirect(const std::string& path, const std::string& to) { page(path, Page{302, "", {{"Location", to}}}); }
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
    Page p{404, "sem página", {}};
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.seen.push_back({req.path, req.headers.get("User-Agent"), req.headers.get("Accept")});
      auto it = s.pages.find(req.path);
      if (it != s.pages.end()) p = it->second;
    }
    for (const auto& [k, v] : p.headers) res.headers().set(k, v);
    res.send(p.status, p.body);
  }

  std::shared_ptr<State> s_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace zm::testing
