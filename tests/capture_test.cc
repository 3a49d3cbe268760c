// Recording capture and preview proxies over real HTTP, with real ffmpeg and ffprobe and tiny
// generated media: chunk writes, gaps, concurrent writers, streamed bodies, clients that
// vanish, finishes, orphans, call state, and proxy builds.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing_media.h"
#include "core/work_files.h"
#include "tests/harness.h"

namespace zm::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One client connection that can send a request in pieces and read replies one at a time.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t w = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
  }
  bool head(const std::string& method, const std::string& target, int64_t length) {
    return send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
                "\r\n\r\n");
  }

  // Reads one final reply (Content-Length or chunked body); status 0 when none arrived within
  // `limit`.
  HttpReply reply(milliseconds limit = seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        HttpReply h = parseReply(buf_.substr(0, end + 4));
        if (h.status >= 100 && h.status < 200) {
          buf_.erase(0, end + 4);
          continue;
        }
        size_t need = std::string::npos;
        if (h.hasHeader("Content-Length")) {
          need = end + 4 + std::stoul(h.header("Content-Length"));
        } else {
          size_t z = buf_.find("\r\n0\r\n\r\n", end);
          if (z != std::string::npos) need = z + 7;
        }
        if (need != std::string::npos && buf_.size() >= need) {
          HttpReply r = parseReply(buf_.substr(0, need));
          buf_.erase(0, need);
          return r;
        }
      }
      auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) return {};
      char tmp[65536];
      ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return {};
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// The pid of the zemlo serving `port`, found by its command line.
pid_t serverPid(int port) {
  std::string want = std::string("\0-port\0", 7) + std::to_string(port) + std::string("\0", 1);
  DIR* d = opendir("/proc");
  pid_t found = -1;
  while (struct dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmd = readFile("/proc/" + std::string(e->d_name) + "/cmdline");
    if (cmd.rfind(ZEMLO_BIN, 0) == 0 && cmd.find(want) != std::string::npos) found = pid;
  }
  closedir(d);
  return found;
}

// A line of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 when missing.
long statusKiB(pid_t pid, const std::string& key) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t i = s.find(key + ":");
  if (i == std::string::npos) return -1;
  return atol(s.c_str() + i + key.size() + 1);
}

// A tiny WebM: 1 s of test pattern and tone. `live` writes it through a pipe, as a browser's
// recorder does, so it has no duration.
void makeWebm(const std::string& path, const std::string& size, bool live) {
  makeDirs(path.substr(0, path.rfind('/')));
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + size +
                    ":rate=10:duration=1 -f lavfi -i sine=duration=1 -c:v libvpx -deadline realtime -b:v 200k "
                    "-c:a libopus -shortest ";
  cmd += live ? "-f webm pipe:1 > '" + path + "'" : "'" + path + "'";
  ASSERT_EQ(sh(cmd), 0) << cmd;
}

// Codec, width and height of a file's first video stream: "h264,320,240".
std::string videoShape(const std::string& path) {
  std::string out = shOut("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                          path + "'");
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Sends a whole file as chunks of `piece` bytes, as the front end does during a recording.
void uploadInChunks(Server& srv, const std::string& base, const std::string& data, size_t piece) {
  for (size_t off = 0; off < data.size(); off += piece) {
    HttpReply r = srv.request("POST", base + "&offset=" + std::to_string(off), data.substr(off, piece));
    ASSERT_EQ(r.status, 200) << r.body;
  }
}

std::string fill(size_t n, char c) { return std::string(n, c); }

TEST(CaptureHttp, ChunksResendsGapsAndRefusals) {
  Server srv;
  const std::string base = "/api/rec/chunk?rec=take1&kind=screen";
  auto r = srv.request("POST", base + "&offset=0", fill(100, 'a'));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"bytes\":100,\"ok\":true,\"path\":\"projects/take1/tela.webm\",\"tamanho\":100}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  srv.request("POST", base + "&offset=100", fill(100, 'b'));
  srv.request("POST", base + "&offset=200", fill(100, 'c'));
  r = srv.request("POST", base + "&offset=100", fill(100, 'B'));
  EXPECT_EQ(r.body, "{\"bytes\":100,\"ok\":true,\"path\":\"projects/take1/tela.webm\",\"tamanho\":300}\n");
  EXPECT_EQ(readFile(srv.path("projects/take1/tela.webm")), fill(100, 'a') + fill(100, 'B') + fill(100, 'c'));

  r = srv.request("POST", base + "&offset=500", "late");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"offset_adiantado\",\"ok\":false,\"tamanho\":300}\n");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");

  r = srv.request("POST", base + "&offset=%2B5", "xy");
  EXPECT_EQ(r.status, 200);
  r = srv.request("POST", base + "&offset=+5", "xy");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "offset inválido\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");

  for (const char* path : {"/api/rec/chunk", "/api/call/chunk", "/api/rec/finish", "/api/call/finish"}) {
    r = srv.request("GET", std::string(path) + "?rec=take1&kind=screen&offset=0");
    EXPECT_EQ(r.status, 405) << path;
    EXPECT_EQ(r.body, "use POST\n") << path;
  }
  EXPECT_EQ(readFile(srv.path("projects/take1/tela.webm")).size(), 300u);
}

TEST(CaptureHttp, RefusedChunkDoesNotSpillIntoTheNextRequest) {
  // A gap answered before the body was read: the unread bytes must not be taken for the next
  // request on the same connection.
  Server srv;
  srv.request("POST", "/api/call/chunk?recordingId=rec_k1&kind=mic&offset=0", "0123456789");
  Conn c(srv.port());
  ASSERT_TRUE(c.ok());
  std::string body = fill(100 << 10, 'x');
  ASSERT_TRUE(c.head("POST", "/api/call/chunk?recordingId=rec_k1&kind=mic&offset=99", body.size()));
  ASSERT_TRUE(c.send(body));
  HttpReply r = c.reply();
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"offset_adiantado\",\"ok\":false,\"tamanho\":10}\n");
  ASSERT_TRUE(c.head("POST", "/api/call/chunk?recordingId=rec_k1&kind=mic&offset=10", 3));
  ASSERT_TRUE(c.send("abc"));
  r = c.reply();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"bytes\":3,\"ok\":true,\"path\":\"recordings/rec_k1/mic.mp4\",\"tamanho\":13}\n");
  EXPECT_EQ(readFile(srv.path("recordings/rec_k1/mic.mp4")), "0123456789abc");
}

TEST(CaptureHttp, ConcurrentChunksToOneTrackNeverInterleave) {
  // Four clients overwrite the same 8 MiB at offset 0, each in small pieces so that their
  // bodies are in flight together. Whichever wins, the file must hold one client's bytes only.
  Server srv;
  constexpr size_t kSize = 8 << 20, kPiece = 16 << 10;
  const std::string target = "/api/rec/chunk?rec=race&kind=camera&offset=0";
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 4; i++) conns.push_back(std::make_unique<Conn>(srv.port()));
  std::vector<int> status(4, 0);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; i++) {
    ts.emplace_back([&, i] {
      Conn& c = *conns[i];
      std::string piece = fill(kPiece, static_cast<char>('A' + i));
      if (!c.head("POST", target, kSize)) return;
      for (size_t sent = 0; sent < kSize; sent += kPiece)
        if (!c.send(piece)) return;
      status[i] = c.reply(seconds(120)).status;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(status, std::vector<int>(4, 200));
  std::string got = readFile(srv.path("projects/race/camera.webm"));
  ASSERT_EQ(got.size(), kSize);
  EXPECT_EQ(got.find_first_not_of(got[0]), std::string::npos) << "bytes of two chunks mixed";
}

// The server's peak memory while a 256 MiB chunk streams through. Under AddressSanitizer freed
// buffers sit in quarantine and every allocation carries shadow memory, so the bound is wider
// there; it still stays far below the body's size.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kFlatPeakKiB = 160 * 1024;
#else
constexpr long kFlatPeakKiB = 64 * 1024;
#endif

TEST(CaptureHttp, LargeChunkStreamsToDiskWithFlatMemory) {
  Server srv;
  pid_t pid = serverPid(srv.port());
  ASSERT_GT(pid, 0);
  constexpr size_t kSize = 256 << 20, kPiece = 1 << 20;
  Conn c(srv.port());
  ASSERT_TRUE(c.head("POST", "/api/call/chunk?recordingId=rec_big&kind=screen&offset=0", kSize));
  std::string piece(kPiece, '\0');
  for (size_t off = 0; off < kSize; off += kPiece) {
    // Each megabyte carries its own number, so a misplaced piece shows.
    snprintf(piece.data(), 32, "piece %zu", off / kPiece);
    ASSERT_TRUE(c.send(piece));
  }
  HttpReply r = c.reply(seconds(120));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"bytes\":268435456,\"ok\":true,\"path\":\"recordings/rec_big/screen.mp4\",\"tamanho\":268435456}\n");
  long hwm = statusKiB(pid, "VmHWM");
  EXPECT_GT(hwm, 0);
  EXPECT_LT(hwm, kFlatPeakKiB) << "peak RSS of the server in KiB";
  std::string got = readFile(srv.path("recordings/rec_big/screen.mp4"));
  ASSERT_EQ(got.size(), kSize);
  for (size_t i : {size_t{0}, size_t{1}, size_t{117}, size_t{255}})
    EXPECT_EQ(std::string(got.c_str() + i * kPiece), "piece " + std::to_string(i));
}

TEST(CaptureHttp, VanishedClientReleasesTheLock) {
  Server srv;
  const std::string target = "/api/rec/chunk?rec=gone&kind=screen&offset=0";
  {
    Conn a(srv.port());
    ASSERT_TRUE(a.head("POST", target, 1 << 20));
    ASSERT_TRUE(a.send(fill(300 << 10, 'a')));
    // Its request holds the track's lock once the track exists.
    for (int i = 0; i < 500 && !exists(srv.path("projects/gone/tela.webm")); i++) usleep(10000);
    ASSERT_TRUE(exists(srv.path("projects/gone/tela.webm")));
    a.close();
  }
  // The retry of the same chunk proceeds and replaces what the broken one left.
  Conn b(srv.port());
  ASSERT_TRUE(b.head("POST", target, 1 << 20));
  ASSERT_TRUE(b.send(fill(1 << 20, 'b')));
  HttpReply r = b.reply(seconds(30));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(readFile(srv.path("projects/gone/tela.webm")) == fill(1 << 20, 'b'));
}

// A write that replaces a track while a chunk is being written to it waits for the chunk: the
// acknowledged bytes were in the file at the track's path, not in one the write unlinked, and
// the new file replaces them only afterwards.
TEST(CaptureHttp, ReplacingWritesWaitForTheChunkBeingWritten) {
  Server srv(ServerOptions{.env = {{"ZV_NO_FFMPEG", "1"}}});  // no remux or proxy: the save is quick
  auto projectSave = [&](const std::string& dir) {
    Multipart m;
    m.field("dir", dir).field("projeto", "{}").file("screen", "tela.webm", "saved");
    return srv.request("POST", "/api/video/project", m.body(), {{"Content-Type", m.contentType()}}).body;
  };
  auto documentSave = [&](const std::string& path) {
    return srv.postJSON("/api/save", "{\"path\":\"" + path + "\",\"content\":\"saved\"}").body;
  };
  struct Case {
    const char* name;
    std::string chunk;  // the chunk's target without its offset
    std::string track;  // the file it writes
    std::function<std::string()> replace;
    std::string replaced;  // the replacing write's reply
  } cases[] = {
      {"project save over a local take", "/api/rec/chunk?rec=raced&kind=screen", "projects/raced/tela.webm",
       [&] { return projectSave("projects/raced"); },
       "{\"dir\":\"projects/raced\",\"ok\":true,\"projeto\":\"projects/raced/projeto.json\","
       "\"screen\":\"projects/raced/tela.webm\"}\n"},
      {"document save over a local take", "/api/rec/chunk?rec=saved&kind=screen", "projects/saved/tela.webm",
       [&] { return documentSave("projects/saved/tela.webm"); }, "{\"ok\":true}\n"},
      {"document save over a call track", "/api/call/chunk?recordingId=rec_saved&kind=camera",
       "recordings/rec_saved/camera.mp4", [&] { return documentSave("recordings/rec_saved/camera.mp4"); },
       "{\"ok\":true}\n"},
  };
  const std::string chunk = fill(2 << 20, 'c');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn a(srv.port());
    ASSERT_TRUE(a.head("POST", c.chunk + "&offset=0", static_cast<int64_t>(chunk.size())));
    ASSERT_TRUE(a.send(std::string_view(chunk).substr(0, 1 << 20)));
    for (int i = 0; i < 500 && !exists(srv.path(c.track)); i++) usleep(10000);
    ASSERT_TRUE(exists(srv.path(c.track)));

    std::atomic<bool> saved{false};
    std::string saveReply;
    std::thread saver([&] {
      saveReply = c.replace();
      saved = true;
    });
    for (int i = 0; i < 150 && !saved; i++) usleep(10000);
    EXPECT_FALSE(saved) << "the write replaced the track under a chunk being written";

    ASSERT_TRUE(a.send(std::string_view(chunk).substr(1 << 20)));
    HttpReply r = a.reply(seconds(30));
    saver.join();
    EXPECT_EQ(r.body, "{\"bytes\":2097152,\"ok\":true,\"path\":\"" + c.track + "\",\"tamanho\":2097152}\n");
    EXPECT_EQ(saveReply, c.replaced);
    EXPECT_EQ(readFile(srv.path(c.track)), "saved");
    // The client resumes where the file at the path really ends.
    HttpReply next = srv.request("POST", c.chunk + "&offset=2097152", "more");
    EXPECT_EQ(next.status, 409);
    EXPECT_EQ(next.body, "{\"error\":\"offset_adiantado\",\"ok\":false,\"tamanho\":5}\n");
  }
}

TEST(CaptureHttp, StalledClientReleasesTheLockAfterTheIdleLimit) {
  // A client that stops sending mid-chunk but keeps its connection open holds the track's lock
  // only until the HTTP layer gives up on the body (60 s without a byte).
  Server srv;
  const std::string target = "/api/call/chunk?recordingId=rec_stall&kind=camera&offset=0";
  Conn a(srv.port());
  ASSERT_TRUE(a.head("POST", target, 1000));
  ASSERT_TRUE(a.send(fill(400, 'a')));
  // The stalled request holds the lock once it has opened (and so created) the track.
  for (int i = 0; i < 500 && !exists(srv.path("recordings/rec_stall/camera.mp4")); i++) usleep(10000);
  ASSERT_TRUE(exists(srv.path("recordings/rec_stall/camera.mp4")));
  Conn b(srv.port());
  ASSERT_TRUE(b.head("POST", target, 1000));
  ASSERT_TRUE(b.send(fill(1000, 'b')));
  auto start = std::chrono::steady_clock::now();
  HttpReply r = b.reply(seconds(120));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(30)) << "the retry did not wait for the lock";
  EXPECT_TRUE(readFile(srv.path("recordings/rec_stall/camera.mp4")) == fill(1000, 'b'));
  // The stalled request itself was failed with the reason.
  HttpReply ra = a.reply(seconds(5));
  if (ra.status != 0) {
    EXPECT_EQ(ra.status, 500);
  }
}

TEST(CaptureHttp, FinishCutsStoresTheDocumentAndLogs) {
  Server srv;
  uploadInChunks(srv, "/api/rec/chunk?rec=fin1&kind=screen", fill(1200, 's'), 500);
  uploadInChunks(srv, "/api/rec/chunk?rec=fin1&kind=camera", fill(800, 'c'), 500);
  std::string doc = "{\"norvVideoProject\": 1,\n  \"title\": \"Tomada <1>\" }";
  auto r = srv.postJSON("/api/rec/finish",
                        "{\"rec\":\"fin1\",\"sizes\":{\"screen\":1000,\"camera\":1000},\"projeto\":" + doc + "}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"dir\":\"projects/fin1\",\"ok\":true,\"projeto\":\"projects/fin1/projeto.json\"}\n");
  EXPECT_EQ(readFile(srv.path("projects/fin1/tela.webm")).size(), 1000u);
  EXPECT_EQ(readFile(srv.path("projects/fin1/camera.webm")).size(), 800u);
  EXPECT_EQ(readFile(srv.path("projects/fin1/projeto.json")), doc);
  EXPECT_TRUE(srv.waitLog("[rec] gravação local pronta: projects/fin1\n"));
  // The camera track was shorter than declared: left alone, and no failed cut is logged.
  EXPECT_EQ(srv.log().find("[rec] truncate"), std::string::npos) << srv.log();

  uploadInChunks(srv, "/api/call/chunk?recordingId=rec_f1&kind=mic", fill(800, 'm'), 300);
  uploadInChunks(srv, "/api/call/chunk?recordingId=rec_f1&kind=camera", fill(1200, 'c'), 300);
  r = srv.postJSON("/api/call/finish", R"({"recordingId":"rec_f1","kind":"mic","bytes":1000})");
  EXPECT_EQ(r.body, "{\"ok\":true,\"path\":\"recordings/rec_f1/mic.mp4\",\"tamanho\":800}\n");
  r = srv.postJSON("/api/call/finish", R"({"recordingId":"rec_f1","kind":"camera","bytes":1000})");
  EXPECT_EQ(r.body, "{\"ok\":true,\"path\":\"recordings/rec_f1/camera.mp4\",\"tamanho\":1200}\n");
  EXPECT_EQ(readFile(srv.path("recordings/rec_f1/camera.mp4")).size(), 1000u);
  r = srv.postJSON("/api/call/finish", R"({"recordingId":"rec_f1","kind":"screen","bytes":1000})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "{\"error\":\"faixa_inexistente\",\"ok\":false}\n");
  EXPECT_TRUE(srv.waitLog("[call] rec_f1/mic: 800 bytes em disco, esperado 1000\n"));
  EXPECT_TRUE(srv.waitLog("[call] faixa local pronta: recordings/rec_f1/mic.mp4 (800 bytes)\n"));
  EXPECT_TRUE(srv.waitLog("[call] faixa local pronta: recordings/rec_f1/camera.mp4 (1200 bytes)\n"));

  r = srv.request("POST", "/api/rec/finish", "{nope");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "json inválido\n");
}

TEST(CaptureHttp, OrphansListUnfinishedTakesWithProbeData) {
  Server srv;
  TempDir media;
  // A take recorded like a browser does (no duration), uploaded in chunks, never finished.
  makeWebm(media / "live.webm", "320x240", true);
  uploadInChunks(srv, "/api/rec/chunk?rec=b-live&kind=screen", readFile(media / "live.webm"), 4096);
  uploadInChunks(srv, "/api/rec/chunk?rec=b-live&kind=camera", "cam", 4096);
  // A seekable one placed directly, and a finished take that is no orphan.
  makeWebm(srv.path("projects/a_seek/tela.webm"), "160x120", false);
  uploadInChunks(srv, "/api/rec/chunk?rec=c-done&kind=screen", "x", 10);
  srv.postJSON("/api/rec/finish", R"({"rec":"c-done","projeto":{}})");
  // Finished without a document: still an orphan.
  uploadInChunks(srv, "/api/rec/chunk?rec=d-nodoc&kind=screen", "garbage", 10);
  srv.postJSON("/api/rec/finish", R"({"rec":"d-nodoc"})");

  HttpReply r = srv.get("/api/rec/orphans");
  ASSERT_EQ(r.status, 200);
  auto field = [&](const std::string& rec, const std::string& key) {
    size_t at = r.body.find("\"rec\":\"" + rec + "\"");
    size_t obj = r.body.rfind('{', at);
    size_t end = r.body.find('}', at);
    std::string o = r.body.substr(obj, end - obj);
    size_t k = o.find("\"" + key + "\":");
    if (at == std::string::npos || k == std::string::npos) return std::string("?");
    size_t v = k + key.size() + 3;
    return o.substr(v, o.find_first_of(",}", v) - v);
  };
  ASSERT_EQ(r.body.find("c-done"), std::string::npos) << r.body;
  size_t a = r.body.find("\"rec\":\"a_seek\""), b = r.body.find("\"rec\":\"b-live\""),
         d = r.body.find("\"rec\":\"d-nodoc\"");
  ASSERT_TRUE(a < b && b < d && d != std::string::npos) << r.body;
  EXPECT_EQ(field("a_seek", "width"), "160");
  EXPECT_EQ(field("a_seek", "height"), "120");
  long dur = atol(field("a_seek", "durationMs").c_str());
  EXPECT_TRUE(dur >= 900 && dur <= 1100) << dur;
  EXPECT_EQ(field("a_seek", "hasCamera"), "false");
  EXPECT_EQ(field("b-live", "width"), "320");
  // No duration in its header: its packets give its length.
  dur = atol(field("b-live", "durationMs").c_str());
  EXPECT_TRUE(dur >= 900 && dur <= 1100) << dur;
  EXPECT_EQ(field("b-live", "hasCamera"), "true");
  EXPECT_EQ(field("b-live", "bytes"), std::to_string(readFile(media / "live.webm").size()));
  EXPECT_EQ(field("b-live", "screen"), "\"projects/b-live/tela.webm\"");
  EXPECT_EQ(field("d-nodoc", "width"), "0");
  EXPECT_EQ(field("d-nodoc", "modifiedAt").size(), 22u);  // "2024-01-02T03:04:05Z" quoted
}

// Unfinished takes list their whole length: the sound goes on past a still ending, and a
// picture that starts late does not shorten the take.
TEST(CaptureHttp, OrphanLengthsCoverEveryStream) {
  Server srv;
  auto take = [](double firstFrame, std::vector<std::pair<double, double>> still) {
    BrowserTake t;
    t.seconds = 20;
    t.firstFrame = firstFrame;
    t.still = std::move(still);
    return t;
  };
  struct Case {
    const char* rec;
    BrowserTake take;
    long ms;
  } cases[] = {
      {"a-late-picture", take(2, {}), 20000},
      {"b-still-ending", take(0.3, {{15, 20}}), 20000},
  };
  for (const Case& c : cases) {
    std::string dir = srv.path("projects/" + std::string(c.rec));
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
    ASSERT_TRUE(writeBrowserTake(dir + "/tela.webm", c.take)) << c.rec;
  }
  HttpReply r = srv.get("/api/rec/orphans");
  ASSERT_EQ(r.status, 200);
  for (const Case& c : cases) {
    size_t at = r.body.find("\"rec\":\"" + std::string(c.rec) + "\"");
    size_t obj = r.body.rfind('{', at);
    size_t k = r.body.find("\"durationMs\":", obj);
    ASSERT_NE(at, std::string::npos) << r.body;
    EXPECT_NEAR(atol(r.body.c_str() + k + 13), c.ms, 60) << c.rec << ": " << r.body;
  }
}

TEST(CaptureHttp, CallState) {
  Server srv;
  EXPECT_EQ(srv.get("/api/call/state?recordingId=rec_none").body,
            "{\"ok\":true,\"recordingId\":\"rec_none\",\"tracks\":[]}\n");
  uploadInChunks(srv, "/api/call/chunk?recordingId=rec_s1&kind=screenAudio", fill(70, 'a'), 50);
  EXPECT_EQ(readFile(srv.path("recordings/rec_s1/screenAudio.mp4")).size(), 70u);
  HttpReply r = srv.request("POST", "/api/call/state?recordingId=rec_s1");
  EXPECT_EQ(r.body,
            "{\"ok\":true,\"recordingId\":\"rec_s1\",\"tracks\":[{\"bytes\":70,\"bytesAcked\":70,"
            "\"key\":\"recordings/rec_s1/screenAudio.mp4\",\"kind\":\"screenAudio\",\"nextPartNumber\":1,"
            "\"status\":\"partial\"}]}\n");
  r = srv.get("/api/call/state?recordingId=rec_a_b");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "recordingId inválido\n");
}

// A wrapper at the place the finder prefers: logs each run's arguments, optionally waits for a
// go file, then runs the real ffmpeg.
void installWrapper(Server& srv, const std::string& extra = "") {
  std::string p = srv.path(".vexa-ffmpeg/ffmpeg");
  writeFile(p, "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + srv.path(".ffmpeg-calls") + "'\necho >> '" +
                   srv.path(".ffmpeg-calls") + "'\n" + extra + "exec ffmpeg -nostdin \"$@\"\n");
  chmod(p.c_str(), 0755);
}

int wrapperRuns(Server& srv) {
  std::string s = readFile(srv.path(".ffmpeg-calls"));
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

TEST(ProxyHttp, BuildsFromALiveRecordingAndReusesIt) {
  Server srv;
  installWrapper(srv);
  TempDir media;
  makeWebm(media / "live.webm", "320x240", true);
  uploadInChunks(srv, "/api/rec/chunk?rec=px&kind=screen", readFile(media / "live.webm"), 8192);

  HttpReply r = srv.get("/api/video/proxy?path=projects/px/tela.webm&probe=1");
  EXPECT_EQ(r.body, "{\"ok\":true,\"proxy\":\"\",\"ready\":false}\n");
  EXPECT_EQ(wrapperRuns(srv), 0);

  r = srv.get("/api/video/proxy?path=projects/px/tela.webm");
  EXPECT_EQ(r.body, "{\"ok\":true,\"proxy\":\"projects/px/tela.proxy.mp4\",\"ready\":true}\n");
  EXPECT_EQ(videoShape(srv.path("projects/px/tela.proxy.mp4")), "h264,320,240");
  EXPECT_FALSE(exists(partName(srv.path("projects/px/tela.proxy.mp4"))));
  std::string calls = readFile(srv.path(".ffmpeg-calls"));
  EXPECT_EQ(calls, "-y|-copyts|-format_whitelist|matroska,webm,mov,mp4|-protocol_whitelist|file|-i|" +
                       srv.path("projects/px/tela.webm") +
                       "|-vf|scale=w=trunc(min(1920\\,iw)/2)*2:h=-2:flags=bicubic|-fps_mode|vfr|-pix_fmt|yuv420p|-c:v|libx264|"
                       "-preset|veryfast|-crf|20|-x264-params|fps=10.000|-c:a|aac|-b:a|128k|-movflags|+faststart|-f|mp4|" +
                       partName(srv.path("projects/px/tela.proxy.mp4")) + "|\n");

  // Ready now: answered without running anything, probe or not.
  EXPECT_EQ(srv.get("/api/video/proxy?path=projects/px/tela.webm").body,
            "{\"ok\":true,\"proxy\":\"projects/px/tela.proxy.mp4\",\"ready\":true}\n");
  EXPECT_EQ(srv.get("/api/video/proxy?path=projects/px/tela.webm&probe=1").body,
            "{\"ok\":true,\"proxy\":\"projects/px/tela.proxy.mp4\",\"ready\":true}\n");
  EXPECT_EQ(wrapperRuns(srv), 1);

  // A chunk that changes the source makes the proxy stale: rebuilt on the next request.
  struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, srv.path("projects/px/tela.webm").c_str(), later, 0), 0);
  EXPECT_EQ(srv.get("/api/video/proxy?path=projects/px/tela.webm&probe=yes").body,
            "{\"ok\":true,\"proxy\":\"\",\"ready\":false}\n");
  EXPECT_EQ(srv.get("/api/video/proxy?path=projects/px/tela.webm").body,
            "{\"ok\":true,\"proxy\":\"projects/px/tela.proxy.mp4\",\"ready\":true}\n");
  EXPECT_EQ(wrapperRuns(srv), 2);
}

TEST(ProxyHttp, OddWidthSourceGetsAnEvenProxy) {
  Server srv;
  makeWebm(srv.path("projects/odd/tela.webm"), "321x241", true);
  HttpReply r = srv.get("/api/video/proxy?path=projects/odd/tela.webm");
  EXPECT_EQ(r.body, "{\"ok\":true,\"proxy\":\"projects/odd/tela.proxy.mp4\",\"ready\":true}\n");
  EXPECT_EQ(videoShape(srv.path("projects/odd/tela.proxy.mp4")), "h264,320,240");
}

TEST(ProxyHttp, BrokenSourceFailsWithTheToolsOutput) {
  Server srv;
  writeFile(srv.path("v/bad.WEBM"), "this is no video");
  HttpReply r = srv.get("/api/video/proxy?path=v/bad.WEBM");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind("{\"message\":\"exit status 1: ", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("Invalid data found when processing input"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"ok\":false,\"ready\":false}\n"), std::string::npos) << r.body;
  EXPECT_FALSE(exists(srv.path("v/bad.proxy.mp4")));
  EXPECT_FALSE(exists(partName(srv.path("v/bad.proxy.mp4"))));

  ServerOptions opts;
  opts.env = {{"ZV_NO_FFMPEG", "1"}};
  Server none(opts);
  writeFile(none.path("v/a.webm"), "x");
  EXPECT_EQ(none.get("/api/video/proxy?path=v/a.webm").body,
            "{\"message\":\"ffmpeg indisponível\",\"ok\":false,\"ready\":false}\n");
}

TEST(ProxyHttp, RequestsThatNeedNoBuildDoNotWaitForARunningOne) {
  Server srv;
  // The build of a.webm blocks until the test lets it go (bounded, so a failure cannot hang).
  std::string go = srv.path(".go");
  installWrapper(srv, "i=0; while [ ! -e '" + go + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n");
  makeWebm(srv.path("v/a.webm"), "160x120", true);
  makeWebm(srv.path("v/b.webm"), "160x120", true);
  HttpReply building;
  std::thread t([&] { building = srv.get("/api/video/proxy?path=v/a.webm"); });
  for (int i = 0; i < 1000 && wrapperRuns(srv) == 0; i++) usleep(10000);
  ASSERT_EQ(wrapperRuns(srv), 1);

  // The build holds the media lock now; these are answered at once all the same.
  EXPECT_EQ(srv.get("/api/video/proxy?path=v/b.webm&probe=1").body, "{\"ok\":true,\"proxy\":\"\",\"ready\":false}\n");
  EXPECT_EQ(srv.get("/api/video/proxy?path=v/b.mp4").body, "{\"ok\":true,\"proxy\":\"v/b.mp4\",\"ready\":true}\n");
  EXPECT_FALSE(exists(srv.path("v/a.proxy.mp4")));

  writeFile(go, "");
  t.join();
  EXPECT_EQ(building.body, "{\"ok\":true,\"proxy\":\"v/a.proxy.mp4\",\"ready\":true}\n");
}

}  // namespace
}  // namespace zm::testing
