// The speech model's status and download against a model host on loopback, reached through the
// test-only source argument: installs, refusals (status, not a model, too small), progress
// figures, one download at a time, and the environment's proxy.
#include "transcribe/model_download.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/http_server.h"
#include "base/http_testing.h"
#include "base/json_text.h"
#include "base/testing_files.h"
#include "base/testing_log.h"
#include "base/thread.h"
#include "core/work_files.h"
#include "core/workspace.h"
#include "transcribe/speech_model.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using namespace zm::testing;

// A body that passes checkGgmlModel: the four magic bytes followed by kMinModelBytes more, so its
// size just exceeds the minimum.
const std::string kModel = "lmgg" + std::string(kMinModelBytes, 'w');

// An HTTP server on 127.0.0.1 answering every request with `handler`, on threads of its own.
class ModelHost {
 public:
  explicit ModelHost(http::Handler handler) {
    // Port 0 lets the system choose a free port; url reads it back.
    auto srv = http::Server::listen("127.0.0.1", 0);
    // A constructor cannot return the failure, so a host that cannot listen stops the test run.
    if (!srv) abort();
    srv_ = std::move(*srv);
    // Serves on its own thread. Each request is counted and its target recorded before the case's
    // handler runs.
    thread_ = std::thread([this, handler] { srv_->serve([this, handler](http::Request& q, http::Response& r) {
                                              requests_++;
                                              {
                                                std::lock_guard lock(mu_);
                                                lastTarget_ = q.target;
                                              }
                                              handler(q, r);
                                            }); });
  }
  ~ModelHost() {
    // Closed before the join, which waits for the serving thread to end.
    srv_->close();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(srv_->port()) + path; }
  int requests() const { return requests_; }
  std::string lastTarget() const {
    std::lock_guard lock(mu_);
    return lastTarget_;
  }

 private:
  std::unique_ptr<http::Server> srv_;
  std::thread thread_;
  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> requests_{0};
  // Mutable so the const lastTarget can lock it.
  mutable std::mutex mu_;
  std::string lastTarget_;
};

class ModelDownload : public ::testing::Test {
 protected:
  // Points the workspace at a fresh temporary folder, so whisperDir and findWhisperModel look only
  // there.
  void SetUp() override { setRoot(ws_.path()); }
  std::string target() const { return ws_ / ".whisper/ggml-small.bin"; }
  // Runs one download to its end as the background task does, and returns the record.
  DownloadProgress::State run(const std::string& url) {
    // The record must be free, as it would be when the background task claims it; a failed begin
    // here means an earlier test left it running.
    EXPECT_TRUE(whisperDl().begin());
    Result<> r = downloadWhisperModel(url);
    // An empty error text records success.
    whisperDl().finish(r ? std::string() : r.error().text);
    return whisperDl().get();
  }
  TempDir ws_;
};

// Among the refusals, 404 and 503 leave total and done at 0. The page without the magic bytes and
// the 5004-byte body with them are both fully counted, then refused by the check.
TEST_F(ModelDownload, OutcomesTable) {
  struct Case {
    const char* name;
    http::Handler reply;
    std::string err;  // "" for an installed model
    int64_t total, done;
  } cases[] = {
      {"model with a length", [](http::Request&, http::Response& r) { r.send(200, kModel); }, "",
       static_cast<int64_t>(kModel.size()), static_cast<int64_t>(kModel.size())},
      {"model without a length",
       [](http::Request&, http::Response& r) {
         // A length of -1 sends no length, so the record's total stays -1 while done still counts
         // every byte.
         r.writeHead(200, -1);
         r.write(kModel.substr(0, 1000));
         r.write(kModel.substr(1000));
       },
       "", -1, static_cast<int64_t>(kModel.size())},
      {"refused", [](http::Request&, http::Response& r) { r.send(404, "not found"); }, "HTTP 404 ao baixar o modelo", 0,
       0},
      {"server error", [](http::Request&, http::Response& r) { r.send(503, "busy"); }, "HTTP 503 ao baixar o modelo", 0,
       0},
      {"captive portal page",
       [](http::Request&, http::Response& r) { r.send(200, "<!doctype html><title>Wi-Fi</title>" + std::string(9 << 20, ' ')); },
       "o arquivo baixado não é um modelo de fala ggml", (9 << 20) + 35, (9 << 20) + 35},
      {"too small for a model", [](http::Request&, http::Response& r) { r.send(200, "lmgg" + std::string(5000, 'w')); },
       "o arquivo baixado não é um modelo de fala ggml", 5004, 5004},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the folder, so an earlier case's model cannot be found.
    fs::remove_all(ws_ / ".whisper");
    ModelHost host(c.reply);
    LogCapture log;
    DownloadProgress::State s = run(host.url("/ggml-small.bin"));
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.err, c.err);
    EXPECT_EQ(s.total, c.total);
    EXPECT_EQ(s.done, c.done);
    // No part file is left behind on success or on failure.
    EXPECT_FALSE(exists(partName(target())));
    if (c.err.empty()) {
      EXPECT_EQ(readFile(target()), kModel);
      EXPECT_EQ(findWhisperModel(), target());
      // Exactly one log line, and only when the model is installed.
      EXPECT_EQ(log.lines(), std::vector<std::string>{"[whisper] modelo baixado: " + target()});
    } else {
      EXPECT_FALSE(exists(target()));
      EXPECT_EQ(findWhisperModel(), "");
      EXPECT_EQ(log.lines(), std::vector<std::string>{});
    }
  }
}

TEST_F(ModelDownload, LocalAndTransportFailures) {
  int port;
  {
    ModelHost gone([](http::Request&, http::Response&) {});
    port = std::stoi(gone.url("").substr(17));
  }
  DownloadProgress::State s = run("http://127.0.0.1:" + std::to_string(port) + "/ggml-small.bin");
  EXPECT_FALSE(s.err.empty());
  // A refused connection yields some error text, with no bytes counted.
  EXPECT_EQ(s.total, 0);

  ModelHost host([](http::Request&, http::Response& r) { r.send(200, kModel); });
  fs::remove_all(ws_ / ".whisper");
  // A file where the folder belongs makes makeDirs fail before any request is sent, hence no
  // requests.
  writeFile(ws_ / ".whisper", "a file where the folder belongs");
  s = run(host.url("/m"));
  EXPECT_EQ(s.err, "mkdir " + (ws_ / ".whisper") + ": Not a directory");
  EXPECT_EQ(host.requests(), 0);
}

// With http_proxy set to the loopback host, the download of an unreachable name succeeds, and the
// proxy sees the full URL as the request target.
TEST_F(ModelDownload, ThroughTheEnvironmentsProxy) {
  ModelHost proxy([](http::Request&, http::Response& r) { r.send(200, kModel); });
  setenv("http_proxy", proxy.url("").c_str(), 1);
  DownloadProgress::State s = run("http://models.example.invalid/ggml-small.bin");
  // Unset at once so later downloads connect directly.
  unsetenv("http_proxy");
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(proxy.lastTarget(), "http://models.example.invalid/ggml-small.bin");
  EXPECT_EQ(readFile(target()), kModel);
}

// The endpoints, with a host that holds the body back until the test lets it go.
TEST_F(ModelDownload, EndpointsStartOneDownloadAndReportIt) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Sends the head and the first 4096 bytes, then blocks until the test sets release, holding the
  // download in its running state.
  ModelHost host([&](http::Request&, http::Response& r) {
    r.writeHead(200, static_cast<int64_t>(kModel.size()));
    r.write(kModel.substr(0, 4096));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    r.write(kModel.substr(4096));
  });
  auto call = [](auto handler, const std::string& method) {
    http::testing::Exchange ex(method, "/api/transcribe/x");
    handler(ex.req, ex.res);
    return ex.sink.body;
  };
  auto download = [&](http::Request& q, http::Response& r) { serveTranscribeDownload(q, r, host.url("/m")); };

  EXPECT_EQ(call(download, "POST"), "{\"downloading\":true,\"ok\":true}\n");
  // A second POST while one runs starts nothing new; the single request counted later confirms it.
  EXPECT_EQ(call(download, "POST"), "{\"downloading\":true,\"ok\":true}\n");
  // The head is in and the first bytes are on disk while the rest is held back.
  for (int i = 0; i < 500 && whisperDl().get().done < 4096; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string status = call(handleTranscribeStatus, "GET");
  // bin is expected false here, so ready stays false even after the model lands.
  EXPECT_EQ(status, R"({"bin":false,"done":4096,"downloading":true,"error":"","model":"","ready":false,"total":)" +
                        std::to_string(kModel.size()) + "}\n");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Waits for the background task to end the record.
  for (int i = 0; i < 500 && whisperDl().get().running; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The model is now found by name, but ready stays false without the binary.
  EXPECT_EQ(call(handleTranscribeStatus, "GET"),
            R"({"bin":false,"done":)" + std::to_string(kModel.size()) +
                R"(,"downloading":false,"error":"","model":"ggml-small.bin","ready":false,"total":)" +
                std::to_string(kModel.size()) + "}\n");
  EXPECT_EQ(host.requests(), 1);
  // The installed model short-circuits the download, so the host sees no new request.
  EXPECT_EQ(call(download, "POST"), "{\"ok\":true,\"ready\":true}\n");
  EXPECT_EQ(host.requests(), 1);
}

// Without a thread for the download the request is still answered, and the record is ended at
// once so that a retry can start one.
TEST_F(ModelDownload, NoThreadForTheDownload) {
  ModelHost host([](http::Request&, http::Response& r) { r.send(200, kModel); });
  http::testing::Exchange ex("POST", "/api/transcribe/download");
  // Forces thread starts to fail, and turns this off right after so later tests are unaffected.
  failThreadStartsForTesting(true);
  serveTranscribeDownload(ex.req, ex.res, host.url("/m"));
  failThreadStartsForTesting(false);
  // The record's error text is sent back as the failure message.
  EXPECT_EQ(ex.sink.body,
            "{\"message\":\"Não consegui iniciar o download: Resource temporarily unavailable\",\"ok\":false}\n");
  DownloadProgress::State s = whisperDl().get();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.err, "Não consegui iniciar o download: Resource temporarily unavailable");
  EXPECT_EQ(host.requests(), 0);
  // Proves the record was freed and leaves it finished with no error for later tests.
  EXPECT_TRUE(whisperDl().begin());
  whisperDl().finish("");
}

}  // namespace
}  // namespace zm
