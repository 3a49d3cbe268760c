// Integration-test support: starts the real zemlo binary on a free loopback port over a
// temporary workspace, and speaks raw HTTP/1.1 to it (raw, so paths reach the server exactly
// as written: "." segments, "//", odd methods). The file fixtures (TempDir, writeFile,
// readFile, exists, makeDirs) come from base/testing_files.h, freePort from tests/loopback.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/testing_files.h"
#include "tests/loopback.h"

namespace zm::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // de-chunked
  std::string header(const std::string& name) const;  // first value, case-insensitive; "" if none
  bool hasHeader(const std::string& name) const;
};

struct ServerOptions {
  std::vector<std::string> args;                          // extra flags (after -port/-root/-no-open)
  std::vector<std::pair<std::string, std::string>> env;   // extra environment
  std::string cwd;                                        // working folder (default: the workspace)
  bool passRoot = true;                                   // add -root <workspace>
  bool createWeb = true;                                  // create <workspace>/web/index.html
  size_t stackLimitBytes = 0;                             // as `ulimit -s` for the server (0: inherit)
  int firstPort = 0;  // the port tried first (0: a free one); when it is taken, a free one follows
};

// A running zemlo. The workspace is a fresh temporary folder unless the options say otherwise.
class Server {
 public:
  explicit Server(ServerOptions opts = {});
  ~Server();  // kills the server
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // The server's process id (-1 when it failed to start): for tests that kill it themselves.
  pid_t pid() const { return pid_; }
  const std::string& root() const { return root_.path(); }
  std::string path(const std::string& rel) const { return root_.path() + "/" + rel; }
  // Everything the server wrote to stderr so far.
  std::string log() const;
  // Waits (bounded) until the log contains `text`.
  bool waitLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));

  // One request on a new connection. `headers` are sent as given, plus Host and Content-Length
  // (unless the headers already hold one of them).
  HttpReply request(const std::string& method, const std::string& target, const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {});
  HttpReply get(const std::string& target) { return request("GET", target); }
  HttpReply postJSON(const std::string& target, const std::string& json) {
    return request("POST", target, json, {{"Content-Type", "application/json"}});
  }
  // Sends raw bytes on a new connection and returns everything read until the server closes
  // or `limit` passes.
  std::string raw(const std::string& bytes, std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  TempDir root_;
  // Starts the binary on port_; false when the port proved taken and another one should be tried.
  bool start(const ServerOptions& opts);

  int port_ = 0;
  pid_t pid_ = -1;
  std::string logPath_;
};

// Builds a multipart/form-data body.
class Multipart {
 public:
  Multipart& field(const std::string& name, const std::string& value);
  Multipart& file(const std::string& name, const std::string& filename, const std::string& data,
                  const std::string& type = "application/octet-stream");
  std::string body() const;
  std::string contentType() const;

 private:
  std::string boundary_ = "zmTestBoundary7MA4YWxkTrZu0gW";
  std::string body_;
};

// Parses one HTTP/1.1 reply out of `data` (Content-Length, chunked, or until the end).
HttpReply parseReply(const std::string& data);

// Runs a shell command line (for fixtures: ffmpeg to make tiny media); returns its exit code.
int sh(const std::string& cmdline);
// Output of a shell command line (stdout).
std::string shOut(const std::string& cmdline);

}  // namespace zm::testing
