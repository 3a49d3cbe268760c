/*
 * Drives the ffmpeg download against FakeServer, a loopback HTTP server whose script writes raw
 * responses, and after each outcome checks the progress record, the part file and the managed
 * copy. Each test gets a fresh temporary workspace root. SetUp asserts that no download is
 * running, since ffmpegDl() is one process-wide record shared by every test. Gate lets a script
 * stop in the middle of a body so the test can inspect progress, and eventually polls for the
 * state it needs. ZV_NO_FFMPEG hides any found ffmpeg and is cleared after each test.
 */
#include "server/ffmpeg_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/http_testing.h"
#include "base/testing_files.h"
#include "core/work_files.h"
#include "core/workspace.h"
#include "tests/loopback.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using namespace std::chrono_literals;

// Loops because send may write only part of the buffer. MSG_NOSIGNAL keeps a closed peer from
// raising SIGPIPE, and an error or a zero return just stops sending.
void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// A loopback HTTP server that answers each connection with a script, one at a time.
class FakeServer {
 public:
  using Script = std::function<void(int fd, const std::string& request)>;
  // bindLoopback gives back the port it bound; the pipe is the stop signal that loop() polls
  // beside the listening socket.
  explicit FakeServer(Script script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = testing::bindLoopback(listen_, true);
    if (::pipe2(stop_, O_CLOEXEC) != 0) abort();
    thread_ = std::thread([this] { loop(); });
  }
  // Writing to the pipe wakes the poll in loop(), which then returns, so join does not wait on an
  // accept; a script already running must still finish first.
  ~FakeServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests() const { return requests_; }

 private:
  void loop() {
    for (;;) {
      // Polls both descriptors with no timeout; a failed poll or accept simply goes around again.
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      // Stop is checked before accepting, so a pending connection is not served once the
      // destructor has written to the pipe.
      if (p[1].revents) return;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // Reads only up to the end of the request head, which is all the scripts inspect; a closed
      // or failed read hands whatever arrived to the script.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // Counted before the script runs, so requests() already includes a connection that is still
      // being answered.
      requests_++;
      script_(c, req);
      ::close(c);
    }
  }

  Script script_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  // Atomic because the test thread reads it while loop() increments it.
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Lets a script hold its reply until the test has looked at the state in between.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits at most 10 s, so a test that fails before opening the gate does not leave the server
  // thread blocked and the destructor's join hanging.
  void wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, 10s, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Polls cond for at most 10 s.
bool eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // Checks cond once more after the deadline, so a condition met during the last sleep still
  // counts.
  return cond();
}

class FFmpegDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { http::clientGlobalInit(); }
  // Each test points the root at its own temporary directory, so ffmpegDir() moves with it.
  void SetUp() override {
    ws_ = tmp_.path();
    setRoot(ws_);
    // A download left running by an earlier test would make begin() fail in the tests.
    ASSERT_FALSE(ffmpegDl().get().running);
  }
  void TearDown() override { unsetenv("ZV_NO_FFMPEG"); }
  // The file the download writes before it is renamed over the managed copy.
  std::string part() const { return partName(ffmpegManaged()); }
  TempDir tmp_;
  std::string ws_;
};

// 300000 bytes cycling through the values 0..250, NUL included, so a path that treats the body as
// text or truncates it would change the stored copy.
const std::string kBinary = [] {
  std::string s;
  for (int i = 0; i < 300000; i++) s.push_back(static_cast<char>(i * 7 % 251));
  return s;
}();

TEST_F(FFmpegDownloadTest, OutcomesTable) {
  struct Case {
    const char* name;
    FakeServer::Script script;
    std::string path;
    std::string wantErr;  // exact, or prefix when wantPrefix
    bool wantPrefix;
    // -1 when the response declares no length, and 0 when the failure comes before any total is
    // known.
    int64_t wantTotal;
    int64_t wantDone;
  };
  auto ok200 = [](int fd, const std::string&) {
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBinary.size()) + "\r\n\r\n" + kBinary);
  };
  Case cases[] = {
      {"declared length", ok200, "/bin", "", false, static_cast<int64_t>(kBinary.size()),
       static_cast<int64_t>(kBinary.size())},
      {"no length, ends at close",
       [](int fd, const std::string&) { sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kBinary); }, "/bin",
       "", false, -1, static_cast<int64_t>(kBinary.size())},
      {"chunked",
       [](int fd, const std::string&) {
         // Chunks of 5 and 3 bytes: done counts the 8 decoded bytes, not the chunk framing.
         sendAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n3\r\nfgh\r\n0\r\n\r\n");
       },
       "/bin", "", false, -1, 8},
      {"redirect followed",
       [&](int fd, const std::string& req) {
         // rfind at position 0 is a prefix test on the request line.
         if (req.rfind("GET /old ", 0) == 0) {
           sendAll(fd, "HTTP/1.1 302 Found\r\nLocation: /bin\r\nContent-Length: 0\r\n\r\n");
         } else {
           ok200(fd, req);
         }
       },
       "/old", "", false, static_cast<int64_t>(kBinary.size()), static_cast<int64_t>(kBinary.size())},
      {"404",
       [](int fd, const std::string&) {
         sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
       },
       "/bin", "Servidor do ffmpeg respondeu 404 Not Found", false, 0, 0},
      {"404 whose body breaks off",  // the body of a refusal is never read
       [](int fd, const std::string&) {
         sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 100\r\n\r\nnot");
       },
       "/bin", "Servidor do ffmpeg respondeu 404 Not Found", false, 0, 0},
      {"short body",
       [](int fd, const std::string&) {
         // 900 of 1000 declared bytes and then a close; the message carries the client's own error
         // text, so only its prefix is compared.
         sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(900, 'x'));
       },
       "/bin", "Download interrompido: ", true, 1000, 900},
  };
  for (auto& c : cases) {
    // Every row starts with no folder, so a row cannot leave a copy or a part file for the next
    // one.
    fs::remove_all(ffmpegDir());
    FakeServer srv(c.script);
    // downloadFFmpeg expects begin() to have succeeded, as it has on the background path.
    ASSERT_TRUE(ffmpegDl().begin()) << c.name;
    downloadFFmpeg(srv.url(c.path));
    DownloadProgress::State s = ffmpegDl().get();
    EXPECT_FALSE(s.running) << c.name;
    if (c.wantPrefix) {
      EXPECT_EQ(s.err.rfind(c.wantErr, 0), 0u) << c.name << ": " << s.err;
      EXPECT_GT(s.err.size(), c.wantErr.size()) << c.name;
    } else {
      EXPECT_EQ(s.err, c.wantErr) << c.name;
    }
    EXPECT_EQ(s.total, c.wantTotal) << c.name;
    EXPECT_EQ(s.done, c.wantDone) << c.name;
    // No outcome, success or failure, leaves a part file behind.
    EXPECT_FALSE(fs::exists(part())) << c.name;
    if (c.wantErr.empty()) {
      struct stat st;
      ASSERT_EQ(::stat(ffmpegManaged().c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0755u) << c.name;
      EXPECT_EQ(st.st_size, c.wantDone) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(ffmpegManaged())) << c.name;
    }
  }
  EXPECT_EQ(readFile(ffmpegManaged()), "");  // the last case failed: no copy
}

TEST_F(FFmpegDownloadTest, SuccessStoresTheExactBytes) {
  FakeServer srv([](int fd, const std::string&) {
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBinary.size()) + "\r\n\r\n" + kBinary);
  });
  ASSERT_TRUE(ffmpegDl().begin());
  downloadFFmpeg(srv.url("/bin"));
  EXPECT_EQ(readFile(ffmpegManaged()), kBinary);
}

TEST_F(FFmpegDownloadTest, ConnectionRefused) {
  int port;
  {
    FakeServer gone([](int, const std::string&) {});
    port = std::stoi(gone.url("").substr(17));
  }
  ASSERT_TRUE(ffmpegDl().begin());
  downloadFFmpeg("http://127.0.0.1:" + std::to_string(port) + "/bin");
  DownloadProgress::State s = ffmpegDl().get();
  EXPECT_EQ(s.err.rfind("Falha na conexão: ", 0), 0u) << s.err;
  // A connect failure ends the record before any total is known.
  EXPECT_EQ(s.total, 0);
}

TEST_F(FFmpegDownloadTest, LocalFailuresTable) {
  FakeServer srv([](int fd, const std::string&) {
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nBINS");
  });
  struct Case {
    const char* name;
    std::function<void()> fixture;
    const char* wantErr;
  } cases[] = {
      {"folder is a file", [] { std::ofstream(ffmpegDir()) << "x"; }, "Não consegui criar a pasta .vexa-ffmpeg."},
      {"part file cannot be created", [&] { fs::create_directories(part()); }, "Não consegui gravar o binário do ffmpeg."},
      {"managed copy cannot be replaced",
       [] {
         // A non-empty folder stands where the copy goes, so the download completes and only the
         // final rename fails.
         fs::create_directories(ffmpegManaged() + "/x");
       },
       "Não consegui finalizar o binário do ffmpeg."},
  };
  for (auto& c : cases) {
    fs::remove_all(ffmpegDir());
    // Each fixture blocks one step in turn: creating the folder, creating the part file, or the
    // final rename.
    c.fixture();
    ASSERT_TRUE(ffmpegDl().begin()) << c.name;
    downloadFFmpeg(srv.url("/bin"));
    DownloadProgress::State s = ffmpegDl().get();
    EXPECT_FALSE(s.running) << c.name;
    EXPECT_EQ(s.err, c.wantErr) << c.name;
  }
  // The rename failed after a full download: the part file is gone.
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(FFmpegDownloadTest, ProgressWhileRunningWithoutDeclaredLength) {
  Gate gate;
  FakeServer srv([&](int fd, const std::string&) {
    sendAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n12345");
    gate.wait();
    sendAll(fd, "678");
  });
  ASSERT_TRUE(ffmpegDl().begin());
  std::thread t([&] { downloadFFmpeg(srv.url("/bin")); });
  EXPECT_TRUE(eventually([] { return ffmpegDl().get().done == 5; }));
  DownloadProgress::State mid = ffmpegDl().get();
  EXPECT_TRUE(mid.running);
  EXPECT_EQ(mid.total, -1);
  EXPECT_EQ(mid.err, "");
  // Five bytes are counted and five are on disk in the part file; the managed copy appears only
  // after the rename.
  EXPECT_EQ(readFile(part()), "12345");  // counted only once on disk
  EXPECT_FALSE(fs::exists(ffmpegManaged()));
  // begin() fails while the record is running, which is how a second download is refused.
  EXPECT_FALSE(ffmpegDl().begin());  // one download at a time
  gate.open();
  t.join();
  DownloadProgress::State end = ffmpegDl().get();
  EXPECT_FALSE(end.running);
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(end.done, 8);
  EXPECT_EQ(readFile(ffmpegManaged()), "12345678");
}

TEST_F(FFmpegDownloadTest, DeclaredLengthCheckedAgainstTheFileOnDisk) {
  Gate gate;
  FakeServer srv([&](int fd, const std::string&) {
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
    gate.wait();
    sendAll(fd, "67890");
  });
  ASSERT_TRUE(ffmpegDl().begin());
  std::thread t([&] { downloadFFmpeg(srv.url("/bin")); });
  EXPECT_TRUE(eventually([] { return ffmpegDl().get().done == 5; }));
  EXPECT_EQ(ffmpegDl().get().total, 10);
  // The part file vanishes under the download: its size can no longer be read.
  ::unlink(part().c_str());
  gate.open();
  t.join();
  DownloadProgress::State s = ffmpegDl().get();
  EXPECT_EQ(s.err, "Download incompleto — tente de novo.");
  EXPECT_EQ(s.done, 10);
  EXPECT_FALSE(fs::exists(ffmpegManaged()));
}

// Calls a handler directly, without routing, with a fixed path and the given method, and returns
// the reply body.
std::string call(void (*h)(http::Request&, http::Response&), const std::string& method) {
  http::testing::Exchange ex(method, "/x");
  h(ex.req, ex.res);
  return ex.sink.body;
}

TEST_F(FFmpegDownloadTest, EndpointsWhenFoundOrWithoutSource) {
  // These tests rely on pipe2 and accept4, which macOS lacks, so ffmpegURL() is empty wherever
  // they run.
  EXPECT_EQ(ffmpegURL(), "");  // this platform has no build to download
  // A managed copy is found first: nothing to download, the record is untouched.
  fs::create_directories(ffmpegDir());
  std::ofstream(ffmpegManaged()) << "#!";
  DownloadProgress::State before = ffmpegDl().get();
  http::testing::Exchange ex("POST", "/api/ffmpeg/download");
  // The given source would refuse a connection, so this reply can only come from the found-ffmpeg
  // check.
  serveFFmpegDownload(ex.req, ex.res, "http://127.0.0.1:1/never");
  EXPECT_EQ(ex.sink.body, "{\"ok\":true,\"ready\":true}\n");
  EXPECT_EQ(ffmpegDl().get().done, before.done);
  EXPECT_FALSE(ffmpegDl().get().running);

  // Hides the managed copy just written, so the handler goes on to the refusal for an empty
  // source.
  setenv("ZV_NO_FFMPEG", "1", 1);
  EXPECT_EQ(call(handleFFmpegDownload, "POST"),
            "{\"message\":\"Sem build de ffmpeg para esta plataforma — instale o ffmpeg manualmente.\",\"ok\":false}\n");
  std::string status = call(handleFFmpegStatus, "GET");
  EXPECT_NE(status.find("\"available\":false,"), std::string::npos) << status;
  EXPECT_NE(status.find("\"ready\":false,"), std::string::npos) << status;
}

TEST_F(FFmpegDownloadTest, TwoRequestsStartOneDownloadAndStatusFollowsIt) {
  setenv("ZV_NO_FFMPEG", "1", 1);  // nothing found, so a download is wanted
  Gate gate;
  FakeServer srv([&](int fd, const std::string&) {
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabc");
    gate.wait();
    sendAll(fd, "def");
  });
  // The second POST finds the first download running and gets the same reply, and the server still
  // sees a single request.
  for (int i = 0; i < 2; i++) {
    http::testing::Exchange ex("POST", "/api/ffmpeg/download");
    serveFFmpegDownload(ex.req, ex.res, srv.url("/bin"));
    EXPECT_EQ(ex.sink.body, "{\"downloading\":true,\"ok\":true}\n");
  }
  EXPECT_TRUE(eventually([] { return ffmpegDl().get().done == 3; }));
  // Status merges the record (3 of 6 done, still running) with available and ready, both false
  // here; the keys are sorted.
  EXPECT_EQ(call(handleFFmpegStatus, "GET"),
            "{\"available\":false,\"done\":3,\"downloading\":true,\"error\":\"\",\"ready\":false,\"total\":6}\n");
  gate.open();
  EXPECT_TRUE(eventually([] { return !ffmpegDl().get().running; }));
  EXPECT_EQ(srv.requests(), 1);
  // The copy is in place, but ZV_NO_FFMPEG still hides every ffmpeg.
  EXPECT_EQ(readFile(ffmpegManaged()), "abcdef");
  // Status answers any method, here a POST.
  EXPECT_EQ(call(handleFFmpegStatus, "POST"),
            "{\"available\":false,\"done\":6,\"downloading\":false,\"error\":\"\",\"ready\":false,\"total\":6}\n");
}

}  // namespace
}  // namespace zm
