// A real HTTP server on a free loopback port, in the test process, for fakes of outside services
// (a room server, a share service, a website). Test-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/http_server.h"

namespace zm::http::testing {

// Serves `handler` on its own thread from construction until destruction (which closes the
// listener and waits for the serving thread). A listener that cannot open fails the test.
class LoopbackServer {
 public:
  explicit LoopbackServer(Handler handler) {
    auto server = Server::listen("127.0.0.1", 0);
    if (!server) {
      ADD_FAILURE() << server.error().text;
      return;
    }
    server_ = std::move(*server);
    thread_ = std::thread([this, h = std::move(handler)] { server_->serve(h); });
  }
  ~LoopbackServer() {
    if (server_) server_->close();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The bound port, 0 when the listener could not open.
  int port() const { return server_ ? server_->port() : 0; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace zm::http::testing
