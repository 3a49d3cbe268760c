#include "base/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace zm::http {
namespace {

using namespace std::chrono_literals;

// A raw TCP client: exact bytes out, replies parsed by hand so that framing faults show.
// Every read gives up after 5 s, so a server that stalls fails the test instead of hanging it.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Everything up to and including `needle`; "" when the connection ended or stalled first.
  std::string readUntil(std::string_view needle) {
    for (;;) {
      size_t at = pending_.find(needle);
      if (at != std::string::npos) {
        std::string out = pending_.substr(0, at + needle.size());
        pending_.erase(0, at + needle.size());
        return out;
      }
      if (!fill()) return "";
    }
  }

  std::string readExactly(size_t n) {
    while (pending_.size() < n)
      if (!fill()) return "";
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }

  struct Reply {
    int status = 0;
    std::string head;  // status line and fields, as sent
    std::string body;  // de-chunked
    bool ok = false;   // framing complete
    std::string header(std::string_view name) const {
      std::string key = "\r\n" + std::string(name) + ": ";
      size_t at = head.find(key);
      if (at == std::string::npos) return "";
      size_t start = at + key.size();
      return head.substr(start, head.find("\r\n", start) - start);
    }
    bool hasHeader(std::string_view name) const { return head.find("\r\n" + std::string(name) + ":") != std::string::npos; }
  };

  // Reads one reply. `bodyless`: the reply to HEAD, whose framing fields announce no bytes.
  Reply readReply(bool bodyless = false) {
    Reply r;
    r.head = readUntil("\r\n\r\n");
    if (r.head.size() < 12) return r;
    r.status = atoi(r.head.c_str() + 9);
    if (bodyless) {
      r.ok = true;
      return r;
    }
    if (r.header("Transfer-Encoding") == "chunked") {
      for (;;) {
        std::string line = readUntil("\r\n");
        if (line.empty()) return r;
        size_t size = strtoul(line.c_str(), nullptr, 16);
        if (size == 0) {
          r.ok = readUntil("\r\n") == "\r\n";
          return r;
        }
        std::string chunk = readExactly(size + 2);
        if (chunk.size() != size + 2 || chunk.substr(size) != "\r\n") return r;
        r.body += chunk.substr(0, size);
      }
    }
    if (r.hasHeader("Content-Length")) {
      size_t len = strtoul(r.header("Content-Length").c_str(), nullptr, 10);
      r.body = readExactly(len);
      r.ok = r.body.size() == len;
      return r;
    }
    r.body = readToEnd();
    r.ok = true;
    return r;
  }

  // Closes the sending side only: the request is complete, the reply still awaited.
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // True when the server sends nothing (and does not close) for `wait`.
  bool silentFor(std::chrono::milliseconds wait) {
    if (!pending_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

  // What the server still sends before it closes; sets `closed` when it did close.
  std::string readToEnd(bool* closed = nullptr) {
    bool eof = false;
    while (fill(&eof)) {
    }
    if (closed) *closed = eof;
    std::string out = std::move(pending_);
    pending_.clear();
    return out;
  }

 private:
  bool fill(bool* eof = nullptr) {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      if (eof) *eof = n == 0;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::string pending_;
};

// A one-shot flag that a test and a handler thread wait on, never longer than 5 s.
class Flag {
 public:
  void set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void start(Handler h) {
    auto s = Server::listen("127.0.0.1", 0);
    ASSERT_TRUE(s.has_value()) << s.error().text;
    server_ = std::move(*s);
    thread_ = std::thread([this, h = std::move(h)] { serveResult_ = server_->serve(h).text; });
  }

  void TearDown() override {
    setBodyIdleLimitForTesting(60s);
    setBodyGraceForTesting(60s);
    if (!server_) return;
    server_->close();
    thread_.join();
    EXPECT_EQ(serveResult_, "http: Server closed");
    server_.reset();
  }

  int port() const { return server_->port(); }

  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::string serveResult_;
};

// Answers "<method> <path>|<body>" after reading the whole body.
void echo(Request& req, Response& res) {
  std::string body;
  bool ok = req.readBody(body);
  res.headers().set("Content-Type", "text/plain");
  res.send(ok ? 200 : 400, req.method + " " + req.path + "|" + body);
}

TEST_F(HttpServerTest, KeepAliveAndPipelining) {
  start(echo);
  Client c(port());
  ASSERT_TRUE(c.connected());
  c.send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  Client::Reply r1 = c.readReply();
  EXPECT_TRUE(r1.ok);
  EXPECT_EQ(r1.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(r1.body, "GET /one|");
  EXPECT_EQ(r1.header("Content-Length"), "9");
  EXPECT_EQ(r1.header("Content-Type"), "text/plain");
  EXPECT_EQ(r1.header("Date").size(), 29u) << r1.head;
  EXPECT_FALSE(r1.hasHeader("Connection"));

  c.send("POST /two HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  Client::Reply r2 = c.readReply();
  EXPECT_EQ(r2.body, "POST /two|abc");

  // Three requests in one packet, the middle one with a body: all answered, in order.
  c.send(
      "GET /a HTTP/1.1\r\n\r\n"
      "PUT /b HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"
      "GET /c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.readReply().body, "GET /a|");
  EXPECT_EQ(c.readReply().body, "PUT /b|hi");
  EXPECT_EQ(c.readReply().body, "GET /c|");
}

TEST_F(HttpServerTest, RequestFieldsAsSent) {
  std::mutex mu;
  Request seen;
  start([&](Request& req, Response& res) {
    std::lock_guard lock(mu);
    seen.method = req.method;
    seen.target = req.target;
    seen.path = req.path;
    seen.rawPath = req.rawPath;
    seen.rawQuery = req.rawQuery;
    seen.headers = req.headers;
    seen.contentLength = req.contentLength;
    res.send(200, "");
  });
  Client c(port());
  c.send(
      "PROPFIND /files/a%2520b.txt?x=1&y=a+b HTTP/1.1\r\nHost: h\r\nX-Multi: 1\r\n"
      "x-multi: 2\r\nX-Empty:\r\n\r\n");
  EXPECT_EQ(c.readReply().status, 200);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "PROPFIND");
  EXPECT_EQ(seen.target, "/files/a%2520b.txt?x=1&y=a+b");
  EXPECT_EQ(seen.rawPath, "/files/a%2520b.txt");
  EXPECT_EQ(seen.path, "/files/a%20b.txt");
  EXPECT_EQ(seen.rawQuery, "x=1&y=a+b");
  EXPECT_EQ(seen.query("y"), "a b");
  EXPECT_EQ(seen.contentLength, 0);
  ASSERT_EQ(seen.headers.fields().size(), 4u);
  EXPECT_EQ(seen.headers.fields()[0].first, "Host");
  EXPECT_EQ(seen.headers.values("X-MULTI"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(seen.headers.has("X-Empty"));
}

TEST_F(HttpServerTest, ExpectContinueOnlyWhenTheBodyIsRead) {
  start([](Request& req, Response& res) {
    if (req.path == "/ignore") {
      res.send(413, "no");
      return;
    }
    echo(req, res);
  });
  Client c(port());
  c.send("POST /up HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The body is sent only after the interim reply, as curl does.
  EXPECT_EQ(c.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  Client::Reply r = c.readReply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /up|hello");

  // A handler that answers without reading: no interim reply, and the connection cannot be
  // reused, since the client may or may not send the body now.
  c.send("POST /ignore HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  Client::Reply r2 = c.readReply();
  EXPECT_EQ(r2.head.substr(0, 12), "HTTP/1.1 413");
  EXPECT_EQ(r2.header("Connection"), "close");
  bool closed = false;
  EXPECT_EQ(c.readToEnd(&closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, ChunkedRequestBody) {
  std::mutex mu;
  int64_t length = 0;
  start([&](Request& req, Response& res) {
    {
      std::lock_guard lock(mu);
      length = req.contentLength;
    }
    echo(req, res);
  });
  Client c(port());
  c.send(
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n");
  EXPECT_EQ(c.readReply().body, "POST /c|hello world");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(length, -1);
  }
  c.send("GET /after HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.readReply().body, "GET /after|");
}

TEST_F(HttpServerTest, UnreadBodyIsDrainedOrTheConnectionClosed) {
  start([](Request& req, Response& res) { res.send(405, "nope " + req.path); });
  struct Case {
    const char* name;
    std::string request;  // sent whole
    bool reusable;
  } cases[] = {
      {"small fixed", "POST /a HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x'), true},
      {"small chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true},
      {"large chunked", "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n50000\r\n" + std::string(0x50000, 'y') +
                            "\r\n0\r\n\r\n",
       false},
      // Announced far beyond what is worth reading: only the head and a little body went out.
      {"large fixed", "POST /a HTTP/1.1\r\nContent-Length: 10000000\r\n\r\n" + std::string(1000, 'z'), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port());
    c.send(tc.request);
    Client::Reply r = c.readReply();
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, "nope /a");
    if (tc.reusable) {
      EXPECT_FALSE(r.hasHeader("Connection"));
      c.send("GET /next HTTP/1.1\r\n\r\n");
      EXPECT_EQ(c.readReply().body, "nope /next");
    } else {
      bool closed = false;
      c.readToEnd(&closed);
      EXPECT_TRUE(closed);
    }
  }
}

TEST_F(HttpServerTest, HeadSendsLengthButNoBody) {
  start([](Request& req, Response& res) {
    if (req.path == "/stream") {
      res.write("streamed");
      return;
    }
    res.send(200, "hello");
  });
  Client c(port());
  c.send("HEAD /fixed HTTP/1.1\r\n\r\n");
  Client::Reply r = c.readReply(true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "5");
  c.send("HEAD /stream HTTP/1.1\r\n\r\n");
  Client::Reply s = c.readReply(true);
  EXPECT_FALSE(s.hasHeader("Transfer-Encoding"));
  // Had any body byte or chunk terminator followed, this reply would not start cleanly.
  c.send("GET /fixed HTTP/1.1\r\n\r\n");
  Client::Reply g = c.readReply();
  EXPECT_EQ(g.head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(g.body, "hello");
}

TEST_F(HttpServerTest, StreamedReplyReachesClientBeforeHandlerEnds) {
  Flag firstLineRead;
  std::atomic<bool> waited{false};
  start([&](Request&, Response& res) {
    res.headers().set("Content-Type", "application/x-ndjson");
    res.writeHead(200);
    res.write("{\"n\":1}\n");
    waited = firstLineRead.wait();
    res.write("{\"n\":2}\n");
  });
  Client c(port());
  c.send("GET /chat HTTP/1.1\r\n\r\n");
  std::string head = c.readUntil("\r\n\r\n");
  EXPECT_EQ(head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Type: application/x-ndjson\r\n"), std::string::npos) << head;
  // The handler is still blocked here, so this line must already be on the wire.
  EXPECT_EQ(c.readUntil("\r\n{\"n\":1}\n\r\n"), "8\r\n{\"n\":1}\n\r\n");
  firstLineRead.set();
  EXPECT_EQ(c.readUntil("0\r\n\r\n"), "8\r\n{\"n\":2}\n\r\n0\r\n\r\n");
  EXPECT_TRUE(waited);
  c.send("GET /chat HTTP/1.1\r\nConnection: close\r\n\r\n");
  Client::Reply again = c.readReply();
  EXPECT_EQ(again.body, "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(again.header("Connection"), "close");
}

TEST_F(HttpServerTest, HandlerThatWritesNothingGetsEmpty200) {
  start([](Request&, Response&) {});
  Client c(port());
  c.send("GET /x HTTP/1.1\r\n\r\nDELETE /y HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 2; ++i) {
    Client::Reply r = c.readReply();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.head.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(r.header("Content-Length"), "0");
    EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));
  }
}

TEST_F(HttpServerTest, ShortFixedLengthReplyClosesConnection) {
  start([](Request&, Response& res) {
    res.writeHead(200, 10);
    res.write("abc");
  });
  Client c(port());
  c.send("GET /x HTTP/1.1\r\n\r\n");
  std::string head = c.readUntil("\r\n\r\n");
  EXPECT_NE(head.find("\r\nContent-Length: 10\r\n"), std::string::npos);
  bool closed = false;
  EXPECT_EQ(c.readToEnd(&closed), "abc");
  EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, Http10AndConnectionClose) {
  start([](Request& req, Response& res) {
    if (req.path == "/stream") {
      res.write("part1,");
      res.write("part2");
      return;
    }
    res.send(200, "fixed");
  });
  {
    // HTTP/1.0 knows no chunking: the body is raw and the end of the connection ends it.
    Client c(port());
    c.send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::string head = c.readUntil("\r\n\r\n");
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    bool closed = false;
    EXPECT_EQ(c.readToEnd(&closed), "part1,part2");
    EXPECT_TRUE(closed);
  }
  {
    Client c(port());
    c.send("GET /fixed HTTP/1.0\r\n\r\n");
    Client::Reply r = c.readReply();
    EXPECT_EQ(r.body, "fixed");
    bool closed = false;
    EXPECT_EQ(c.readToEnd(&closed), "");
    EXPECT_TRUE(closed);
  }
  {
    Client c(port());
    c.send("GET /fixed HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    Client::Reply r = c.readReply();
    EXPECT_EQ(r.header("Connection"), "keep-alive");
    c.send("GET /fixed HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(c.readReply().body, "fixed");
  }
  {
    Client c(port());
    c.send("GET /fixed HTTP/1.1\r\nConnection: close\r\n\r\nGET /fixed HTTP/1.1\r\n\r\n");
    Client::Reply r = c.readReply();
    EXPECT_EQ(r.body, "fixed");
    EXPECT_EQ(r.header("Connection"), "close");
    bool closed = false;
    EXPECT_EQ(c.readToEnd(&closed), "");
    EXPECT_TRUE(closed);
  }
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndClose) {
  std::atomic<int> handled{0};
  start([&](Request&, Response& res) {
    ++handled;
    res.send(200, "ok");
  });
  const char* requests[] = {
      "GARBAGE\r\n\r\n",
      "GET /x HTTP/9.9\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\n\r\n",
      "GET /a%4 HTTP/1.1\r\n\r\n",
      "GET /x HTTP/1.1\r\nBad Field: 1\r\n\r\n",
      "POST /x HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      // Which Host names the server would be a guess.
      "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: 127.0.0.1\r\n\r\n",
  };
  // Past 64 KiB of header, in one write (so it arrives whole) or spread over many fields.
  std::string oneField = "GET /x HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n";
  std::string manyFields = "GET /x HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) manyFields += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  manyFields += "\r\n";
  std::vector<std::string> all(std::begin(requests), std::end(requests));
  all.push_back(oneField);
  all.push_back(manyFields);
  for (const std::string& req : all) {
    SCOPED_TRACE(req.substr(0, 40));
    Client c(port());
    c.send(req);
    bool closed = false;
    std::string all = c.readToEnd(&closed);
    EXPECT_EQ(all.substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
    EXPECT_EQ(all.substr(all.size() - 19), "\r\n\r\n400 Bad Request");
    EXPECT_TRUE(closed);
  }
  // Headers of up to 64 KiB are fine.
  Client c(port());
  c.send("GET /x HTTP/1.1\r\nX-Big: " + std::string(60000, 'a') + "\r\n\r\n");
  EXPECT_EQ(c.readReply().body, "ok");
  EXPECT_EQ(handled, 1);
}

TEST_F(HttpServerTest, TransferCodingsOtherThanChunkedGet501AndClose) {
  std::atomic<int> handled{0};
  start([&](Request& req, Response& res) {
    ++handled;
    echo(req, res);
  });
  // Each body is a whole request of its own: read as the next request, it would be smuggled in.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\n\r\n";
  const char* codings[] = {
      "gzip", "identity", "chunked, gzip", "gzip, chunked", "chunked, chunked", "",
  };
  for (const char* coding : codings) {
    SCOPED_TRACE(coding);
    Client c(port());
    c.send("POST /x HTTP/1.1\r\nTransfer-Encoding: " + std::string(coding) + "\r\n\r\n" + smuggled);
    bool closed = false;
    std::string all = c.readToEnd(&closed);
    EXPECT_EQ(all.substr(0, 30), "HTTP/1.1 501 Not Implemented\r\n");
    EXPECT_EQ(all.find("smuggled"), std::string::npos);
    EXPECT_TRUE(closed);
  }
  // Two fields that together say chunked twice are refused too (by the parser already, 400); one
  // "chunked" in any letter case passes.
  {
    Client c(port());
    c.send("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    std::string reply = c.readToEnd();
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 ") || reply.starts_with("HTTP/1.1 501 ")) << reply;
  }
  EXPECT_EQ(handled, 0);
  Client c(port());
  c.send("POST /x HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
  EXPECT_EQ(c.readReply().body, "POST /x|ok");
}

// Reads the body in 128 KiB pieces, as the chunk store does, and answers its size and a
// checksum of its bytes.
void sumBody(Request& req, Response& res) {
  std::vector<char> buf(128 * 1024);
  uint64_t sum = 0, n = 0;
  for (;;) {
    long k = req.read(buf.data(), buf.size());
    if (k <= 0) {
      if (k < 0) return res.send(400, "broken");
      break;
    }
    for (long i = 0; i < k; i++) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
    n += static_cast<uint64_t>(k);
  }
  res.send(200, std::to_string(n) + " " + std::to_string(sum));
}

std::string expectedSum(const std::string& body) {
  uint64_t sum = 0;
  for (char c : body) sum = sum * 31 + static_cast<unsigned char>(c);
  return std::to_string(body.size()) + " " + std::to_string(sum);
}

TEST_F(HttpServerTest, LargeBodiesReadWholeAndTheNextRequestIntact) {
  start(sumBody);
  Client c(port());
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>(i * 7 + i / 4096);
  // Head, body and the next request in one stream: the body must end exactly at its length.
  c.send("POST /big HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
         "POST /small HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.readReply().body, expectedSum(body));
  EXPECT_EQ(c.readReply().body, expectedSum("hello"));
}

TEST_F(HttpServerTest, ASlowBodyIsNotCutWhileBytesKeepComing) {
  setBodyIdleLimitForTesting(600ms);
  start(sumBody);
  Client c(port());
  std::string body(200 * 1024, 'b');
  c.send("POST /slow HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  // Less than a piece at a time, each part well within the idle limit of the one before, the
  // whole body well beyond it (a loaded machine must not turn a gap into a stall).
  for (size_t at = 0; at < body.size(); at += 40 * 1024) {
    c.send(body.substr(at, 40 * 1024));
    std::this_thread::sleep_for(200ms);
  }
  Client::Reply r = c.readReply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, expectedSum(body));
}

TEST_F(HttpServerTest, StalledBodyReadFailsAfterIdleLimit) {
  setBodyIdleLimitForTesting(200ms);
  // Shared, so that a handler still running after a failed test touches nothing freed.
  auto got = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  auto fut = got->get_future();
  start([got](Request& req, Response& res) {
    std::string body;
    bool ok = req.readBody(body);
    got->set_value({ok, body});
    res.send(400, "broken");
  });
  Client c(port());
  c.send("POST /up HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf");
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto [ok, body] = fut.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(body, "half");
  Client::Reply r = c.readReply();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.header("Connection"), "close");
  bool closed = false;
  c.readToEnd(&closed);
  EXPECT_TRUE(closed);
}

// Bodies read whole under a small body allowance. The handler reads with a 4 MiB cap and keeps
// the body 100 ms before it lets go; it counts the bodies held at once.
class BodyAllowanceTest : public HttpServerTest {
 protected:
  static constexpr int64_t kAllowance = 1024 * 1024;
  void SetUp() override { setBodyAllowanceForTesting(kAllowance); }
  void TearDown() override {
    HttpServerTest::TearDown();
    setBodyAllowanceForTesting(kBodyAllowance);
  }

  void startHolding() {
    start([this](Request& req, Response& res) {
      req.bodyCap = BodyCap::refuseOver(4 * 1024 * 1024);
      std::string body;
      bool ok = req.readBody(body);
      {
        std::lock_guard lock(mu_);
        int64_t now = held_ += static_cast<int64_t>(body.size());
        most_ = std::max(most_, now);
        failed_ += !ok;
      }
      std::this_thread::sleep_for(100ms);
      {
        std::lock_guard lock(mu_);
        held_ -= static_cast<int64_t>(body.size());
      }
      size_t size = body.size();
      req.dropBody(body);
      res.send(ok ? 200 : 400, std::to_string(size));
    });
  }

  int64_t most() {
    std::lock_guard lock(mu_);
    return most_;
  }

  // Waits up to 2 s for `n` failed body reads.
  bool failedReads(int n) {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(mu_);
        if (failed_ >= n) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static std::string post(size_t size, bool expectContinue = false) {
    return "POST /doc HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n" +
           (expectContinue ? "Expect: 100-continue\r\n" : "") + "\r\n";
  }

  std::mutex mu_;
  int64_t held_ = 0, most_ = 0;
  int failed_ = 0;
};

TEST_F(BodyAllowanceTest, LargeBodiesWaitForTheirShareBeforeAnyByteIsRead) {
  startHolding();
  // A body larger than the whole allowance is read, alone; small ones never wait.
  struct Row {
    size_t size;
  } rows[] = {{400 * 1024}, {400 * 1024}, {400 * 1024}, {600 * 1024}, {600 * 1024},
              {3 * 1024 * 1024}, {1000}, {1000}, {400 * 1024}, {900 * 1024}};
  std::vector<std::thread> clients;
  std::vector<std::string> replies(std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    clients.emplace_back([&, i] {
      Client c(port());
      c.send(post(rows[i].size) + std::string(rows[i].size, 'x'));
      Client::Reply r = c.readReply();
      replies[i] = std::to_string(r.status) + " " + r.body;
    });
  }
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(replies[i], "200 " + std::to_string(rows[i].size)) << i;
  // The bytes held at once: within the allowance, but for the one body larger than all of it
  // (held alone) and the small bodies that take no share.
  EXPECT_LE(most(), 3 * 1024 * 1024 + 2000);
  EXPECT_EQ(bodyAllowance().available(), kAllowance);

  // While the allowance is taken, a waiting client is not even asked for its body.
  Client holder(port());
  holder.send(post(kAllowance) + "start");
  std::this_thread::sleep_for(100ms);
  Client waiting(port());
  waiting.send(post(500 * 1024, true));
  EXPECT_TRUE(waiting.silentFor(300ms)) << "100 Continue before the body could be held";
  holder.send(std::string(kAllowance - 5, 'h'));
  EXPECT_EQ(holder.readReply().body, std::to_string(kAllowance));
  EXPECT_EQ(waiting.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  waiting.send(std::string(500 * 1024, 'w'));
  EXPECT_EQ(waiting.readReply().body, std::to_string(500 * 1024));
}

TEST_F(BodyAllowanceTest, AClientThatLeavesWhileWaitingGivesItsPlaceUp) {
  startHolding();
  Client holder(port());
  holder.send(post(kAllowance) + "start");
  std::this_thread::sleep_for(100ms);
  {
    Client leaving(port());
    leaving.send(post(kAllowance));
    std::this_thread::sleep_for(100ms);
  }
  // Its wait ends at once, not when its turn comes.
  EXPECT_TRUE(failedReads(1));
  // It asked first and is gone; the next one is served as soon as the holder is done. A client
  // that sent its whole body and closed its sending side is still served.
  Client halfClosed(port());
  halfClosed.send(post(100 * 1024) + std::string(100 * 1024, 'c'));
  halfClosed.shutdownWrite();
  Client next(port());
  next.send(post(600 * 1024));
  std::this_thread::sleep_for(300ms);
  holder.send(std::string(kAllowance - 5, 'h'));
  EXPECT_EQ(holder.readReply().body, std::to_string(kAllowance));
  next.send(std::string(600 * 1024, 'n'));
  Client::Reply r = next.readReply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(600 * 1024));
  EXPECT_EQ(halfClosed.readReply().body, std::to_string(100 * 1024));
  EXPECT_EQ(bodyAllowance().available(), kAllowance);
}

TEST_F(BodyAllowanceTest, ATricklingBodyLosesItsShare) {
  // 200 ms of grace, then a MiB a second: a 600 KiB body must be whole within about 0.8 s.
  // Two of them do not fit the allowance together.
  setBodyGraceForTesting(200ms);
  startHolding();
  Client trickle(port());
  const size_t size = 600 * 1024;
  trickle.send(post(size));
  Client waiting(port());
  auto started = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    // A byte every 20 ms never trips the idle limit.
    for (int i = 0; i < 150 && !stop; ++i) {
      trickle.send("t");
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(50ms);
  waiting.send(post(size) + std::string(size, 'w'));
  Client::Reply served = waiting.readReply();
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(served.status, 200);
  EXPECT_LT(took, 2500ms) << "the waiting body was held up by the trickling one";
  Client::Reply broken = trickle.readReply();
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(broken.header("Connection"), "close");
  stop = true;
  sender.join();
}

TEST_F(HttpServerTest, SendFile) {
  char path[] = "/tmp/zm-sendfile-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  std::string data;
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  start([fd](Request& req, Response& res) {
    int64_t len = 250000;
    res.writeHead(200, req.path == "/fixed" ? len : -1);
    res.sendFile(fd, 7, len);
  });
  Client c(port());
  for (const char* p : {"/fixed", "/chunked"}) {
    SCOPED_TRACE(p);
    c.send(std::string("GET ") + p + " HTTP/1.1\r\n\r\n");
    Client::Reply r = c.readReply();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body.size(), 250000u);
    EXPECT_TRUE(r.body == data.substr(7, 250000));
  }
  close(fd);
}

// The inodes of the sockets whose local port is `port`: the listener and the connections it
// accepted. Read from /proc, so that no descriptor of another thread is touched.
std::set<std::string> socketInodesOnPort(int port) {
  std::set<std::string> out;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column titles
  char want[8];
  snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (local.size() >= 5 && local.substr(local.size() - 5) == want && inode != "0") out.insert(inode);
  }
  return out;
}

TEST_F(HttpServerTest, ListenErrorAndCloseOnExec) {
  start([](Request&, Response& res) { res.send(200, "ok"); });
  auto second = Server::listen("127.0.0.1", port());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text, "listen tcp 127.0.0.1:" + std::to_string(port()) + ": Address already in use");

  // With a connection open, the listener and the accepted socket must both be closed-on-exec,
  // or every child process (browser, ffmpeg) inherits them.
  Client c(port());
  c.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.readReply().body, "ok");
  std::set<std::string> inodes = socketInodesOnPort(port());
  EXPECT_EQ(inodes.size(), 2u);
  int checked = 0;
  DIR* dir = opendir("/proc/self/fd");
  ASSERT_NE(dir, nullptr);
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char link[256];
    ssize_t n = readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    std::string target(link, static_cast<size_t>(n));
    if (target.rfind("socket:[", 0) != 0) continue;
    if (!inodes.count(target.substr(8, target.size() - 9))) continue;
    std::ifstream info("/proc/self/fdinfo/" + std::string(e->d_name));
    std::string key, flags;
    while (info >> key >> flags && key != "flags:") {
    }
    ++checked;
    EXPECT_TRUE(strtoul(flags.c_str(), nullptr, 8) & O_CLOEXEC) << "fd " << e->d_name << " flags " << flags;
  }
  closedir(dir);
  EXPECT_EQ(checked, 2);
}

}  // namespace
}  // namespace zm::http
