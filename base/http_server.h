// The HTTP/1.1 listener: one thread per connection, requests on a connection in order
// (keep-alive and pipelining), request bodies streamed to the handler.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http.h"

namespace zm::http {

class Server {
 public:
  // Stops accepting and waits until a running serve() has returned.
  ~Server();
  // Opens the listener on host:port (port 0 picks a free one). Nothing is served yet.
  // The error reads "listen tcp <host>:<port>: <reason>".
  static Result<std::unique_ptr<Server>> listen(const std::string& host, int port);
  // The port actually bound.
  int port() const;
  // Accepts and serves connections with `handler` until the listener fails; returns that
  // failure. Each connection runs on a detached thread of its own.
  Error serve(Handler handler);
  // Stops accepting: a running serve() returns. Connections already accepted carry on.
  void close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// While a handler reads a request body, a body that delivers no byte for this long (60 s)
// counts as a broken connection. Tests shorten it; it applies to reads that start afterwards.
void setBodyIdleLimitForTesting(std::chrono::milliseconds limit);

}  // namespace zm::http
