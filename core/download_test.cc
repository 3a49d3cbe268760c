/*
 * Tests the download code against a loopback HTTP server. They cover the installed and failed
 * outcomes of downloadToPart, which Content-Length values count as declared, and how the managed
 * start and status replies treat concurrent starts.
 */
#include "core/download.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/http_server.h"
#include "base/testing_files.h"
#include "core/work_files.h"

namespace zm {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A loopback server: "/file" answers "hello" (declared length 5), "/short" declares 10 bytes and
// sends 5, anything else is 404.
class Source {
 public:
  Source() {
    // Port 0 lets the system pick a free port, which url reads back.
    auto s = http::Server::listen("127.0.0.1", 0);
    if (!s) {
      ADD_FAILURE() << s.error().text;
      return;
    }
    server_ = std::move(*s);
    // The server runs on its own thread; the destructor closes the server before joining, so serve
    // can return.
    thread_ = std::thread([this] {
      server_->serve([](http::Request& req, http::Response& res) {
        if (req.path == "/file") return res.send(200, "hello");
        if (req.path == "/short") {
          // Declares 10 bytes but writes 5, so the client sees a reply cut short.
          res.writeHead(200, 10);
          res.write("hello");
          return;
        }
        http::writeText(res, 404, "no");
      });
    });
  }
  ~Source() {
    if (server_) server_->close();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

TEST(DownloadToPart, OutcomesTable) {
  Source src;
  // The "no server" case uses loopback port 9, where no listener is expected, so no head ever
  // arrives.
  struct Case {
    const char* what;
    std::string url;
    bool checkLength;
    bool reject;
    std::optional<ErrorKind> kind;  // nullopt: installed
    std::string text;
  } cases[] = {
      {"whole file", src.url("/file"), true, false, std::nullopt, ""},
      {"refused by the check", src.url("/file"), false, true, ErrorKind::Rejected, "not a model"},
      {"another status", src.url("/missing"), false, false, ErrorKind::HttpStatus, "404 Not Found"},
      {"no server", "http://127.0.0.1:9/file", false, false, ErrorKind::Connect, ""},
  };
  http::Client client(http::ClientOptions{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    const std::string target = t.path() + "/model.bin";
    // The target starts as "old" so each failure can be shown to leave it untouched.
    writeFile(target, "old");
    DownloadProgress progress;
    // begin puts the record in the state a managed run starts from: running, with zero counts.
    ASSERT_TRUE(progress.begin());
    DownloadSpec spec;
    spec.url = c.url;
    spec.target = target;
    spec.checkLength = c.checkLength;
    spec.progress = &progress;
    std::string checked;
    if (c.reject) {
      spec.check = [&](const std::string& part) -> Result<> {
        checked = readFile(part);
        return fail("not a model");
      };
    }
    Result<> r = downloadToPart(client, spec);
    // resume is off, so the part file must be gone after success and after every failure.
    EXPECT_FALSE(std::filesystem::exists(partName(target)));
    if (!c.kind) {
      EXPECT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(readFile(target), "hello");
      // Both counts are 5, the length of "hello".
      EXPECT_EQ(progress.get().done, 5);
      EXPECT_EQ(progress.get().total, 5);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, *c.kind);
    // The Connect case leaves text empty because the transport's wording is not fixed.
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text, c.text);
    }
    EXPECT_EQ(readFile(target), "old");  // a failed download never touches the target
    if (c.reject) {
      EXPECT_EQ(checked, "hello");  // the check saw the whole file
    }
  }
}

TEST(DownloadToPart, ABodyShorterThanDeclaredIsIncompleteOnlyWhenChecked) {
  Source src;
  http::Client client(http::ClientOptions{});
  TempDir t;
  DownloadSpec spec;
  spec.url = src.url("/short");
  spec.target = t.path() + "/f";
  spec.checkLength = true;
  Result<> r = downloadToPart(client, spec);
  // Only the failure is required; the exact kind depends on who notices the missing bytes first.
  ASSERT_FALSE(r.has_value());
  // The transport may notice the missing bytes itself; either way nothing is installed.
  EXPECT_TRUE(r.error().kind == ErrorKind::Incomplete || r.error().kind == ErrorKind::Interrupted)
      << r.error().text;
  EXPECT_FALSE(std::filesystem::exists(spec.target));
  EXPECT_FALSE(std::filesystem::exists(partName(spec.target)));
}

TEST(DeclaredLength, OnlyAPlainNonNegativeContentLength) {
  struct Case {
    const char* length;
    const char* encoding;
    int64_t want;
  } cases[] = {
      {"1000", nullptr, 1000}, {"0", nullptr, 0},     {"", nullptr, -1},       {"-5", nullptr, -1},
      {"12x", nullptr, -1},    {"99999999999999999999", nullptr, -1}, {"1000", "chunked", -1},
  };
  for (const Case& c : cases) {
    http::Headers h;
    // An empty length means the Content-Length header is left out, which yields -1.
    if (*c.length) h.set("Content-Length", c.length);
    if (c.encoding) h.set("Transfer-Encoding", c.encoding);
    EXPECT_EQ(declaredLength(h), c.want) << c.length << " " << (c.encoding ? c.encoding : "");
  }
}

TEST(ManagedDownload, OneRunAtATimeItsResultEndsTheRecordAndStatusShowsBoth) {
  static DownloadProgress dl;  // the run's thread may still be leaving finish() when the test ends
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> runs{0};
  // The run blocks on go, so it is still running while the second start and the status are asked
  // for.
  auto run = [&runs, go]() -> Result<> {
    runs++;
    go.wait();
    return fail("HTTP 404 ao baixar o modelo");
  };
  const std::string started = R"({"downloading":true,"ok":true})";
  EXPECT_EQ(json::encode(startManagedDownload(dl, run)), started);
  EXPECT_EQ(json::encode(startManagedDownload(dl, run)), started);  // joins the one that runs
  Json status = managedDownloadStatus(dl, [] { return json::jmap({{"ready", false}, {"bin", true}}); });
  // Keys come out in sorted order, with the record's members placed among those of own.
  EXPECT_EQ(json::encode(status), R"({"bin":true,"done":0,"downloading":true,"error":"","ready":false,"total":0})");

  release.set_value();
  // Polls with a deadline so a run that never finishes fails the test instead of hanging it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (dl.get().running && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(dl.get().running);
  EXPECT_EQ(dl.get().err, "HTTP 404 ao baixar o modelo");
  // One run proves the second start only joined the first.
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace zm
