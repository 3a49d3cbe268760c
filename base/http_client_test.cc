#include "base/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing_files.h"
#include "base/text.h"
#include "tests/loopback.h"

namespace zm::http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using zm::testing::RefusingPort;
using zm::testing::SilentPort;
using zm::testing::ScopedEnv;

// Elapsed wall time since t0 in seconds as a double, so the timing checks can compare against
// fractions such as 1.9 or 0.6.
double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Declared early because Exchange keeps a pointer back to its server, and Exchange::reply and
// Exchange::pause are defined only after TestServer is complete.
class TestServer;

// One request as the raw-socket server read it, and the way to answer it.
struct Exchange {
  // Back pointer used by reply() to read the keep-alive choice and by pause() to wait on the
  // server's stop signal.
  TestServer* server = nullptr;
  // The accepted connection's socket; the worker owns it and closes it in finish(), so handlers
  // only write to it.
  int fd = -1;
  // head holds the request line and every header line, each ending in CRLF, without the blank
  // line; body is exactly Content-Length bytes, or fewer when the client closed early.
  std::string method, target, head, body;

  // First value of a request header, nullopt when absent.
  std::optional<std::string> header(const std::string& name) const {
    // Begins at the first CRLF so the request line is skipped. With head "GET / HTTP/1.1\r\nA:
    // 1\r\n", pos is 14, the line read is "A: 1", end is 20, and then 20 + 2 equals the size,
    // which stops the loop.
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t end = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, end - pos - 2);
      size_t colon = line.find(':');
      // Names are compared without regard to ASCII case, as the client may send any
      // capitalisation. A line without a colon is skipped.
      if (colon != std::string::npos && equalFoldAscii(line.substr(0, colon), name)) {
        std::string v = line.substr(colon + 1);
        // Only leading spaces are dropped, so a value sent as "" or as "   " both come back as the
        // empty string; absence alone gives nullopt.
        size_t a = v.find_first_not_of(' ');
        return a == std::string::npos ? "" : v.substr(a);
      }
      pos = end;
    }
    return std::nullopt;
  }

  // Loops because ::send may write fewer bytes than asked. A false return tells handlers that the
  // client has gone, so they can stop writing.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL makes writing to a connection the client already closed return an error
      // instead of raising SIGPIPE in the test process.
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // A whole reply with Content-Length; the connection closes afterwards unless the server
  // keeps connections alive.
  bool reply(const std::string& status, const std::string& body, const std::string& extraHeaders = "");
  // Handlers must wait through this rather than sleep, so that the server's destructor can wake
  // them and join their threads at once.
  bool pause(milliseconds d);
};

// A tiny HTTP/1.1 server on 127.0.0.1 writing exact reply bytes, one thread per connection.
class TestServer {
 public:
  // Binds port 0 on the loopback address so the kernel picks a free port, then reads it back with
  // getsockname. Several servers can therefore run side by side.
  explicit TestServer(std::function<void(Exchange&)> handler, bool keepAlive = false)
      : handler_(std::move(handler)), keepAlive_(keepAlive) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, after port_ is known, so no other thread reads half-initialised members.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // Teardown order matters. Setting stopping_ and shutting down every open connection unblocks
  // workers stuck in recv. notify_all ends their pauses. Shutting the listening socket makes the
  // blocked accept4 return. Only then are the threads joined.
  ~TestServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    // The acceptor is joined before the workers, so workers_ no longer grows while it is being
    // iterated.
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
    ::close(listenFd_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  // Counts accepted TCP connections, not requests. Tests use it to prove that a refused request
  // never connected or that a keep-alive connection was reused.
  int connections() {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
  }
  // Returns a copy taken under the lock, so a test can inspect it while worker threads keep
  // appending.
  std::vector<Exchange> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  // Waits d unless the server is stopping; false when it is.
  bool pause(milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    // wait_for with a predicate returns true once stopping_ is set, so the result is true when the
    // full delay passed and false when the server is shutting down.
    return !cv_.wait_for(lock, d, [this] { return stopping_; });
  }

  bool keepAlive() const { return keepAlive_; }

 private:
  void acceptLoop() {
    for (;;) {
      // An accept error, including the one caused by the destructor's shutdown, ends the loop.
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      // Checked under the same lock the destructor takes, so a connection accepted while shutdown
      // runs is closed instead of getting a worker that would never be shut down.
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++connections_;
      open_.insert(fd);
      // One thread per connection, kept until the destructor joins it. Concurrent clients are
      // served in parallel, and a handler's pause never delays another connection.
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Serves requests one after another on a connection. Bytes read past one request stay in buf for
  // the next, which keep-alive reuse depends on.
  void serve(int fd) {
    std::string buf;
    for (;;) {
      size_t end;
      // A client that closes before completing a head ends the connection without calling the
      // handler.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore(fd, buf)) return finish(fd);
      }
      Exchange ex;
      ex.server = this;
      ex.fd = fd;
      // Keeps the last header line's CRLF (end + 2) so header() can treat every line alike, and
      // drops the blank line from buf (end + 4).
      ex.head = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      size_t sp1 = ex.head.find(' '), sp2 = ex.head.find(' ', sp1 + 1);
      ex.method = ex.head.substr(0, sp1);
      ex.target = ex.head.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t want = 0;
      // Only Content-Length bodies are read; without that header the body is empty.
      if (auto cl = ex.header("Content-Length")) want = std::stoul(*cl);
      // Reads until the declared length arrives or the client stops sending, so a short body is
      // recorded as it was received.
      while (buf.size() < want && readMore(fd, buf)) {
      }
      ex.body = buf.substr(0, want);
      buf.erase(0, ex.body.size());
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Recorded before the handler replies. By the time the client has its reply, the request
        // is already visible through requests().
        requests_.push_back(ex);
      }
      handler_(ex);
      // Without keep-alive each connection carries one request, matching the "Connection: close"
      // that reply() adds.
      if (!keepAlive_) return finish(fd);
    }
  }

  static bool readMore(int fd, std::string& buf) {
    // Fixed-size stack buffer; recv may fill it partly, and only the n bytes received are
    // appended.
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  // Removed from open_ under the lock before closing, so the destructor never shuts down a
  // descriptor number the kernel may already have reused.
  void finish(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    open_.erase(fd);
    ::close(fd);
  }

  std::function<void(Exchange&)> handler_;
  bool keepAlive_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int connections_ = 0;
  // Connections still being served; the destructor shuts these down to unblock their workers.
  std::set<int> open_;
  std::vector<std::thread> workers_;
  std::vector<Exchange> requests_;
};

// Content-Length always matches the body given. Extra header lines must each end in CRLF
// themselves, since they are appended verbatim.
bool Exchange::reply(const std::string& status, const std::string& body, const std::string& extraHeaders) {
  std::string out = "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders;
  // Announces the close only when the server will actually close after this request; otherwise the
  // client may keep the connection for its next request.
  if (!server->keepAlive()) out += "Connection: close\r\n";
  return send(out + "\r\n" + body);
}

bool Exchange::pause(milliseconds d) { return server->pause(d); }

// The proxy variables of the machine running the tests must not steer these cases.
struct NoProxyEnv {
  // Covers eight variables, both spellings of the http, https and all-proxy settings and of the
  // exclusion list, each passed nullptr for the length of a test.
  ScopedEnv a{"http_proxy", nullptr}, b{"HTTP_PROXY", nullptr}, c{"https_proxy", nullptr},
      d{"HTTPS_PROXY", nullptr}, e{"ALL_PROXY", nullptr}, f{"all_proxy", nullptr},
      g{"no_proxy", nullptr}, h{"NO_PROXY", nullptr};
};

// Gives assertion messages something to print whether or not the request failed.
std::string errorOf(const Result<ClientResponse>& r) { return r ? "<ok>" : r.error().text; }

// Builds a request step by step: Req(url).method("PUT").body("x").
struct Req {
  // The request being built; tests sometimes set fields the builder has no method for directly on
  // it.
  ClientRequest r;
  explicit Req(std::string url) { r.url = std::move(url); }
  Req& method(std::string m) {
    r.method = std::move(m);
    return *this;
  }
  Req& body(std::string b) {
    r.body = std::move(b);
    return *this;
  }
  Req& header(std::string name, std::string value) {
    r.headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Req& range(std::string v) {
    r.range = std::move(v);
    return *this;
  }
  Req& file(std::string path, int64_t offset, int64_t length) {
    r.bodyFile = std::move(path);
    r.bodyFileOffset = offset;
    r.bodyFileLength = length;
    return *this;
  }
  // Lets a Req stand wherever a const ClientRequest& is expected: send() takes it directly, and a
  // Case member or local ClientRequest is copied from it.
  operator const ClientRequest&() const { return r; }
};

// Sets only the two time limits and leaves redirects and idle keep at their defaults.
ClientOptions limits(milliseconds total, milliseconds headerWait) {
  ClientOptions o;
  o.total = total;
  o.headerWait = headerWait;
  return o;
}

// A file holding `content`, removed (with its folder) when the object goes away.
class TempFile {
 public:
  explicit TempFile(const std::string& content) { zm::testing::writeFile(path_, content); }
  const std::string& path() const { return path_; }

 private:
  // Declared before path_, so the directory exists before path_ is built from it. The file is
  // written inside it and goes away with it.
  zm::testing::TempDir dir_;
  std::string path_ = dir_ / "body";
};

class HttpClientTest : public ::testing::Test {
 protected:
  // clientGlobalInit must run before any thread starts, and once per suite satisfies that for
  // every test here.
  static void SetUpTestSuite() { clientGlobalInit(); }
  // A member, so each test starts with the proxy variables cleared and restored afterwards.
  NoProxyEnv env_;
};

// Each case starts a fresh server. Repeated X-Tag lines and an unusual reason phrase check that
// every header value is kept in order, lookup ignores case, and the status line is kept as
// received.
TEST_F(HttpClientTest, StatusLineHeadersAndBody) {
  struct Case {
    std::string status;
    int code;
  };
  const Case cases[] = {{"404 Not Found", 404}, {"200 OK", 200}, {"503 Service Unavailable", 503},
                        {"299 Custom Words Here", 299}};
  for (const Case& c : cases) {
    TestServer srv([&](Exchange& ex) { ex.reply(c.status, "body of " + c.status, "X-Tag: t1\r\nX-Tag: t2\r\n"); });
    Client client(ClientOptions{});
    auto r = client.send(Req(srv.url("/page")));
    ASSERT_TRUE(r.has_value()) << errorOf(r);
    EXPECT_EQ(r->status, c.code);
    EXPECT_EQ(r->statusLine, c.status);
    EXPECT_EQ(r->body, "body of " + c.status);
    EXPECT_EQ(r->headers.values("x-tag"), (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(r->url, srv.url("/page"));
  }
}

TEST_F(HttpClientTest, RequestAsSentOnTheWire) {
  // HEAD gets an empty body and Content-Length 0, so the client is not left waiting for body
  // bytes.
  TestServer srv([](Exchange& ex) { ex.reply("200 OK", ex.method == "HEAD" ? "" : "ok"); });
  Client client(ClientOptions{});
  struct Case {
    ClientRequest req;
    std::string requestLine;
    std::string body;
    std::optional<std::string> contentLength, contentType, range, custom;
  };
  const std::optional<std::string> none;
  // A POST without a body still declares Content-Length 0, while GET, HEAD and DELETE declare
  // none. The Range case shows the client adding the bytes= prefix.
  const Case cases[] = {
      {Req(srv.url("/g")), "GET /g HTTP/1.1", "", none, none, none, none},
      {Req(srv.url("/h")).method("HEAD"), "HEAD /h HTTP/1.1", "", none, none, none, none},
      {Req(srv.url("/p")).method("POST").body("a=1"), "POST /p HTTP/1.1", "a=1", "3", none, none, none},
      {Req(srv.url("/pj")).method("POST").header("Content-Type", "application/json").body("{}"),
       "POST /pj HTTP/1.1", "{}", "2", "application/json", none, none},
      {Req(srv.url("/p0")).method("POST"), "POST /p0 HTTP/1.1", "", "0", none, none, none},
      {Req(srv.url("/u")).method("PUT").body("xyz"), "PUT /u HTTP/1.1", "xyz", "3", none, none, none},
      {Req(srv.url("/pa")).method("PATCH").body("delta"), "PATCH /pa HTTP/1.1", "delta", "5", none, none, none},
      {Req(srv.url("/d")).method("DELETE"), "DELETE /d HTTP/1.1", "", none, none, none, none},
      {Req(srv.url("/r")).range("1000-"), "GET /r HTTP/1.1", "", none, none, "bytes=1000-", none},
      {Req(srv.url("/c")).header("X-Custom", "v 1").header("X-Empty", ""), "GET /c HTTP/1.1", "", none, none, none,
       "v 1"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.requestLine);
    auto r = client.send(c.req);
    ASSERT_TRUE(r.has_value()) << errorOf(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.req.method == "HEAD" ? "" : "ok");
    auto seen = srv.requests();
    // Requests accumulate on the one server, so exactly i + 1 seen means each send produced
    // exactly one request.
    ASSERT_EQ(seen.size(), i + 1);
    const Exchange& ex = seen.back();
    EXPECT_EQ(ex.head.substr(0, ex.head.find("\r\n")), c.requestLine);
    EXPECT_EQ(ex.body, c.body);
    EXPECT_EQ(ex.header("Content-Length"), c.contentLength);
    EXPECT_EQ(ex.header("Content-Type"), c.contentType);
    EXPECT_EQ(ex.header("Range"), c.range);
    EXPECT_EQ(ex.header("X-Custom"), c.custom);
    // Checked on every request, those with bodies included, so no send waits for an interim reply
    // before its body.
    EXPECT_FALSE(ex.header("Expect").has_value());
    // No transparent compression: declared lengths must match the bytes stored.
    EXPECT_FALSE(ex.header("Accept-Encoding").has_value());
    if (c.custom) {
      EXPECT_EQ(ex.header("X-Empty"), "");
    }
  }
}

TEST_F(HttpClientTest, RedirectsFollowedUpToTheLimit) {
  // /r/N answers a redirect to /r/N-1; /r/0 is the page.
  TestServer srv([](Exchange& ex) {
    // The number after "/r/". Other targets such as "/keep-body" parse to 0 but are handled by the
    // earlier branches.
    int n = std::atoi(ex.target.c_str() + 3);
    if (ex.target == "/keep-body") {
      ex.reply("307 Temporary Redirect", "", "Location: /r/0\r\n");
    } else if (ex.target == "/to-ftp") {
      ex.reply("302 Found", "", "Location: ftp://127.0.0.1/file\r\n");
    } else if (n > 0) {
      ex.reply("302 Found", "moved", "Location: /r/" + std::to_string(n - 1) + "\r\nX-Hop: " + std::to_string(n) + "\r\n");
    } else {
      ex.reply("200 OK", "final", "X-Final: yes\r\n");
    }
  });
  Client client(ClientOptions{});
  int heads = 0;
  std::string headSeen;
  // Ten hops down to /r/0 is exactly the default limit of 10 redirects, so this chain must succeed
  // while /r/11 below fails.
  ClientRequest req = Req(srv.url("/r/10"));
  req.onHead = [&](int status, const Headers& h) {
    ++heads;
    headSeen = std::to_string(status) + " final=" + h.get("X-Final") + " hop=" + h.get("X-Hop");
    return true;
  };
  auto ok = client.send(req);
  ASSERT_TRUE(ok.has_value()) << errorOf(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->statusLine, "200 OK");
  EXPECT_EQ(ok->body, "final");
  EXPECT_EQ(ok->url, srv.url("/r/0"));
  // Only the final reply's fields remain.
  EXPECT_EQ(ok->headers.get("X-Final"), "yes");
  EXPECT_FALSE(ok->headers.has("X-Hop"));
  EXPECT_FALSE(ok->headers.has("Location"));
  // onHead fires once, for the final reply only; the X-Hop headers of the intermediate redirects
  // never reach it.
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(headSeen, "200 final=yes hop=");

  auto tooMany = client.send(Req(srv.url("/r/11")));
  EXPECT_FALSE(tooMany.has_value());

  auto ftp = client.send(Req(srv.url("/to-ftp")));
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().text, "unsupported protocol scheme \"ftp\"");

  // A 307 repeats the request, body included, at the new place.
  TempFile file("0123456789");
  // Covers both body sources. For the file, offset 2 and length 5 of "0123456789" give "23456",
  // which must be sent again unchanged after the 307.
  for (Req req : {Req(srv.url("/keep-body")).method("PUT").body("payload"),
                  Req(srv.url("/keep-body")).method("PUT").file(file.path(), 2, 5)}) {
    auto again = client.send(req);
    ASSERT_TRUE(again.has_value()) << errorOf(again);
    EXPECT_EQ(again->body, "final");
    auto seen = srv.requests();
    ASSERT_GE(seen.size(), 2u);
    // seen[size - 2] is the /keep-body request and seen.back() the repeated one at /r/0.
    EXPECT_EQ(seen[seen.size() - 2].body, req.r.bodyFile.empty() ? "payload" : "23456");
    EXPECT_EQ(seen.back().method, "PUT");
    EXPECT_EQ(seen.back().target, "/r/0");
    EXPECT_EQ(seen.back().body, seen[seen.size() - 2].body);
  }

  Client noFollow([] {
    ClientOptions o;
    o.followRedirects = false;
    return o;
  }());
  // With following off, the 302 itself is the reply, including its Location header and its own
  // body.
  auto first = noFollow.send(Req(srv.url("/r/3")));
  ASSERT_TRUE(first.has_value()) << errorOf(first);
  EXPECT_EQ(first->statusLine, "302 Found");
  EXPECT_EQ(first->headers.get("Location"), "/r/2");
  EXPECT_EQ(first->body, "moved");
}

TEST_F(HttpClientTest, RefusedRequestsSendNothing) {
  TestServer srv([](Exchange& ex) { ex.reply("200 OK", "ok"); });
  Client client(ClientOptions{});
  struct Case {
    ClientRequest req;
    std::string error;
  };
  // The scheme check ignores case, so "FILE" is reported as "file", and a URL with no scheme
  // reports an empty one. Control bytes in names, values, the method or the range are refused
  // before anything is sent.
  const Case cases[] = {
      {Req("ftp://127.0.0.1/x"), "unsupported protocol scheme \"ftp\""},
      {Req("FILE:///etc/passwd"), "unsupported protocol scheme \"file\""},
      {Req("127.0.0.1/x"), "unsupported protocol scheme \"\""},
      {Req(srv.url("/a")).header("X-A", "v\r\nX-Evil: 1"), "net/http: invalid header field value for \"X-A\""},
      {Req(srv.url("/a")).header("X-A", std::string("v\0w", 3)), "net/http: invalid header field value for \"X-A\""},
      {Req(srv.url("/a")).header("X-A", "line\n"), "net/http: invalid header field value for \"X-A\""},
      {Req(srv.url("/a")).header("X-A\r\nX-B", "v"), "net/http: invalid header field name \"X-A\\r\\nX-B\""},
      {Req(srv.url("/a")).header("", "v"), "net/http: invalid header field name \"\""},
      {Req(srv.url("/a")).method("GET /x HTTP/1.1\r\n"), "net/http: invalid method \"GET /x HTTP/1.1\\r\\n\""},
      {Req(srv.url("/a")).range("0-\r\nX-Evil: 1"), "net/http: invalid header field value for \"Range\""},
  };
  for (const Case& c : cases) {
    auto r = client.send(c.req);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().text, c.error);
  }
  // Connections are accepted in order: had any refused request connected, it would be
  // counted before this one.
  auto ok = client.send(Req(srv.url("/after")));
  ASSERT_TRUE(ok.has_value()) << errorOf(ok);
  // Had any refused request opened a connection, the count would be above 1 even though the server
  // never saw a request from it.
  EXPECT_EQ(srv.connections(), 1);
  ASSERT_EQ(srv.requests().size(), 1u);
  EXPECT_EQ(srv.requests()[0].target, "/after");
}

TEST_F(HttpClientTest, HeaderWaitLimitsOnlyTheWaitForHeaders) {
  // The slow body pauses 500 ms between pieces, as long as headerWait itself, so the second send
  // only succeeds if headerWait stops applying once the head has arrived.
  TestServer srv([](Exchange& ex) {
    if (ex.target == "/late-head") {
      if (!ex.pause(milliseconds(2000))) return;
      ex.reply("200 OK", "late");
      return;
    }
    // Head at once, then the body in three pieces over 1.5 s.
    ex.send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n");
    for (const char* piece : {"a", "b", "c"}) {
      if (!ex.pause(milliseconds(500))) return;
      ex.send(piece);
    }
  });
  // total 0 removes the overall limit, leaving headerWait as the only time limit in this test.
  Client client(limits(milliseconds(0), milliseconds(500)));

  auto t0 = Clock::now();
  auto late = client.send(Req(srv.url("/late-head")));
  double took = secondsSince(t0);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text, "timeout awaiting response headers");
  // The server answers only after 2000 ms, so failing in under 1.9 s shows the 500 ms wait cut the
  // request short.
  EXPECT_LT(took, 1.9);

  auto slowBody = client.send(Req(srv.url("/slow-body")));
  ASSERT_TRUE(slowBody.has_value()) << errorOf(slowBody);
  EXPECT_EQ(slowBody->body, "abc");
}

TEST_F(HttpClientTest, TotalLimitCutsASlowBody) {
  // Ten bytes at 400 ms each take about 4 s, well past the client's 700 ms total.
  TestServer srv([](Exchange& ex) {
    ex.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 10; ++i) {
      if (!ex.pause(milliseconds(400))) return;
      ex.send("x");
    }
  });
  Client client(limits(milliseconds(700), milliseconds(0)));
  auto t0 = Clock::now();
  auto r = client.send(Req(srv.url("/slow")));
  double took = secondsSince(t0);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().text.empty());
  // The lower bound shows that the failure came from the total limit, not from an earlier error.
  EXPECT_GE(took, 0.6);
  EXPECT_LT(took, 2.5);
}

TEST_F(HttpClientTest, BodyCapAndPartialBodies) {
  TestServer srv([](Exchange& ex) {
    if (ex.target == "/big") {
      ex.reply("200 OK", std::string(100000, 'b'));
      return;
    }
    if (ex.target == "/stalls") {
      ex.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nabc");
      ex.pause(milliseconds(3000));
      return;
    }
    ex.pause(milliseconds(3000));  // no head at all
  });
  // The 600 ms total is what ends the /stalls and /silent cases; /big finishes well within it.
  Client client(limits(milliseconds(600), milliseconds(0)));
  struct Case {
    const char* path;
    int64_t cap;
    bool partial;
    bool ok;
    size_t size;
    bool truncated;
    bool bodyError;
  };
  // A cap of 0 keeps nothing yet still counts as truncated, while a cap equal to the size keeps
  // everything untruncated. partialOnBodyError helps only when the failure came after the head, as
  // with /stalls (3 of 10 bytes).
  const Case cases[] = {
      {"/big", 1000, false, true, 1000, true, false},
      {"/big", 100000, false, true, 100000, false, false},  // exactly the cap: all of it
      {"/big", 0, false, true, 0, true, false},
      {"/stalls", -1, false, false, 0, false, false},
      {"/stalls", -1, true, true, 3, false, true},   // the time-out came after the head
      {"/silent", -1, true, false, 0, false, false},  // ... and here before it
  };
  for (const Case& c : cases) {
    Req q(srv.url(c.path));
    q.r.maxBody = c.cap;
    q.r.partialOnBodyError = c.partial;
    auto r = client.send(q);
    ASSERT_EQ(r.has_value(), c.ok) << c.path << " " << c.cap;
    if (!c.ok) continue;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), c.size) << c.path << " " << c.cap;
    EXPECT_EQ(r->truncated, c.truncated) << c.path << " " << c.cap;
    EXPECT_EQ(!r->bodyError.empty(), c.bodyError) << c.path;
    EXPECT_EQ(r->url, srv.url(c.path));
  }
}


TEST_F(HttpClientTest, FileBodiesSendTheExactRange) {
  // Just over 4 MiB, so whole-file and large-range bodies span many read chunks.
  std::string data(4 * 1024 * 1024 + 123, '\0');
  uint32_t x = 12345;
  for (char& c : data) {
    // A fixed-seed multiply-add recurrence, keeping the top byte, gives repeatable bytes that vary
    // and include zeros, so a shifted or clipped range cannot match by chance.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  TempFile file(data);
  TestServer srv([](Exchange& ex) { ex.reply("201 Created", "", "ETag: \"abc\"\r\n"); });
  Client client(ClientOptions{});

  struct Case {
    std::string method;
    int64_t offset, length;
    std::string expect;
  };
  // Cases: a range starting at an odd offset, the 123-byte tail from 4 MiB to the end, the whole
  // file, and an offset equal to the size, which must send an empty body with Content-Length 0.
  const Case cases[] = {
      {"PUT", 100001, 3 * 1024 * 1024, data.substr(100001, 3 * 1024 * 1024)},
      {"PUT", 4 * 1024 * 1024, -1, data.substr(4 * 1024 * 1024)},
      {"POST", 0, -1, data},
      {"PUT", static_cast<int64_t>(data.size()), -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " from " + std::to_string(c.offset));
    auto r = client.send(Req(srv.url("/part")).method(c.method).file(file.path(), c.offset, c.length));
    ASSERT_TRUE(r.has_value()) << errorOf(r);
    EXPECT_EQ(r->statusLine, "201 Created");
    EXPECT_EQ(r->headers.get("ETag"), "\"abc\"");
    const Exchange ex = srv.requests().back();
    EXPECT_EQ(ex.method, c.method);
    EXPECT_EQ(ex.header("Content-Length"), std::to_string(c.expect.size()));
    EXPECT_FALSE(ex.header("Expect").has_value());
    EXPECT_FALSE(ex.header("Content-Type").has_value());
    // EXPECT_TRUE instead of EXPECT_EQ so a failure prints the size rather than megabytes of body.
    EXPECT_TRUE(ex.body == c.expect) << "body of " << ex.body.size() << " bytes differs";
  }

  auto missing = client.send(Req(srv.url("/x")).method("PUT").file("/nonexistent/zm-file", 0, -1));
  ASSERT_FALSE(missing.has_value());
  // The error must name the file the client could not open.
  EXPECT_NE(missing.error().text.find("/nonexistent/zm-file"), std::string::npos);

  // A length past the end of the file is a failure, not a short body passed off as whole.
  size_t before = srv.requests().size();
  // Starting 10 bytes before the end with length 20 leaves only 10 bytes to send, which must fail
  // with the declared and actual lengths instead of passing as complete.
  auto longer = client.send(Req(srv.url("/y")).method("PUT").file(file.path(), static_cast<int64_t>(data.size()) - 10, 20));
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().text, "http: ContentLength=20 with Body length 10");
  // Whatever reached the server before the failure carried fewer than the 20 bytes declared.
  for (size_t i = before; i < srv.requests().size(); ++i) EXPECT_LT(srv.requests()[i].body.size(), 20u);
}

TEST_F(HttpClientTest, StreamingCallbacks) {
  TestServer srv([](Exchange& ex) {
    if (ex.target == "/empty") {
      ex.reply("204 No Content", "", "X-Why: nothing\r\n");
      return;
    }
    ex.send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nX-Kind: stream\r\nConnection: close\r\n\r\n");
    // Three pieces 50 ms apart, so the body usually arrives in several onBody calls; the check
    // below does not depend on how many.
    for (const char* piece : {"one", "two", "333"}) {
      if (!ex.pause(milliseconds(50))) return;
      ex.send(piece);
    }
  });
  Client client(ClientOptions{});
  std::vector<std::string> events;
  ClientRequest req = Req(srv.url("/stream"));
  req.onHead = [&](int status, const Headers& h) {
    events.push_back("head " + std::to_string(status) + " " + h.get("X-Kind"));
    return true;
  };
  std::string streamed;
  req.onBody = [&](const char* d, size_t n) {
    // Consecutive body pieces collapse into one "body" entry, so the expected list tests ordering
    // (head once, before any body) without depending on how the pieces were split.
    if (events.empty() || events.back() != "body") events.push_back("body");
    streamed.append(d, n);
    return true;
  };
  auto r = client.send(req);
  ASSERT_TRUE(r.has_value()) << errorOf(r);
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 stream", "body"}));
  EXPECT_EQ(streamed, "onetwo333");
  // With onBody given, the body is streamed only and ClientResponse::body stays empty.
  EXPECT_EQ(r->body, "");

  // No body at all: the head still arrives, once.
  events.clear();
  req.url = srv.url("/empty");
  auto empty = client.send(req);
  ASSERT_TRUE(empty.has_value()) << errorOf(empty);
  // The trailing space is there because the 204 reply has no X-Kind header and get() returns an
  // empty string for it.
  EXPECT_EQ(events, (std::vector<std::string>{"head 204 "}));

  // onHead returning false ends the exchange at the head: no error, no body.
  ClientRequest refuseHead = Req(srv.url("/stream"));
  refuseHead.onHead = [](int, const Headers&) { return false; };
  auto a = client.send(refuseHead);
  ASSERT_TRUE(a.has_value()) << errorOf(a);
  EXPECT_TRUE(a->stoppedAtHead);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->statusLine, "200 OK");
  EXPECT_EQ(a->body, "");
  // onBody returning false is a cancel.
  ClientRequest refuseBody = Req(srv.url("/stream"));
  refuseBody.onBody = [](const char*, size_t) { return false; };
  auto b = client.send(refuseBody);
  ASSERT_FALSE(b.has_value());
  // A false from onBody counts as a cancel and gives the client's cancel error text.
  EXPECT_EQ(b.error().text, "operação cancelada");
}

TEST_F(HttpClientTest, BlankHeaderValuesAreStillSent) {
  std::optional<std::string> seenEmpty, seenBlank;
  TestServer srv([&](Exchange& ex) {
    seenEmpty = ex.header("X-Empty");
    seenBlank = ex.header("X-Blank");
    ex.reply("200 OK", "");
  });
  Client client(ClientOptions{});
  ClientRequest req = Req(srv.url("/h"));
  req.headers = {{"X-Empty", ""}, {"X-Blank", "   "}};
  auto r = client.send(req);
  ASSERT_TRUE(r.has_value()) << errorOf(r);
  EXPECT_EQ(seenEmpty, std::optional<std::string>(""));
  // Both headers must arrive. header() strips leading spaces, so a blank value and an empty one
  // read the same here; only presence is being tested.
  EXPECT_EQ(seenBlank, std::optional<std::string>(""));
}

TEST_F(HttpClientTest, StoppingAtTheHeadNeverWaitsForTheBody) {
  std::atomic<bool> release{false};
  TestServer srv([&](Exchange& ex) {
    // Declares 100 body bytes but sends 7, then holds the connection open for up to about 5 s.
    ex.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\npartial");
    for (int i = 0; i < 500 && !release; ++i) ex.pause(milliseconds(10));  // the rest never comes
  });
  Client client(ClientOptions{});
  ClientRequest req = Req(srv.url("/refuse"));
  // Refuses the 500, so send must return as soon as the head is known instead of waiting for the
  // other 93 bytes.
  req.onHead = [](int status, const Headers&) { return status == 200; };
  auto started = Clock::now();
  auto r = client.send(req);
  // Set right after send returns, so the handler's wait loop ends and the server's destructor does
  // not wait out the remaining time.
  release = true;
  ASSERT_TRUE(r.has_value()) << errorOf(r);
  EXPECT_TRUE(r->stoppedAtHead);
  EXPECT_EQ(r->statusLine, "500 Internal Server Error");
  EXPECT_LT(Clock::now() - started, milliseconds(3000));
}

TEST_F(HttpClientTest, KeepGoingFalseAborts) {
  TestServer srv([](Exchange& ex) {
    ex.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 100; ++i) {
      if (!ex.pause(milliseconds(100))) return;
      // Stops sending once the client has closed the connection after the abort.
      if (!ex.send("z")) return;
    }
  });
  Client client(ClientOptions{});
  std::atomic<bool> gotData{false};
  ClientRequest req = Req(srv.url("/long"));
  req.onBody = [&](const char*, size_t) {
    gotData = true;
    return true;
  };
  // Returns false once the first body byte has arrived, turning the 10 s trickle into a cancel
  // soon after.
  req.keepGoing = [&] { return !gotData.load(); };
  auto t0 = Clock::now();
  auto r = client.send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "operação cancelada");
  EXPECT_LT(secondsSince(t0), 5.0);
}

TEST_F(HttpClientTest, LoopbackNeverProxiedAndUpperCaseProxyHonoured) {
  TestServer srv([](Exchange& ex) { ex.reply("200 OK", "direct"); });
  // A fake proxy: it sees the absolute URL in the request line.
  TestServer proxy([](Exchange& ex) { ex.reply("200 OK", "via proxy " + ex.target); });
  RefusingPort refusing;
  // A proxy on a port that refuses connections: any request that went through it would fail, so
  // success proves a direct connection.
  std::string dead = "http://127.0.0.1:" + std::to_string(refusing.port());
  Client client(ClientOptions{});
  {
    ScopedEnv p("http_proxy", dead.c_str());
    // The exclusion list names an unrelated host, so it is not what keeps loopback traffic direct.
    ScopedEnv np("no_proxy", "example.invalid");
    auto r = client.send(Req(srv.url("/x")));
    ASSERT_TRUE(r.has_value()) << errorOf(r);
    EXPECT_EQ(r->body, "direct");
    // Loopback is recognised by name as well as by address.
    auto local = client.send(Req("http://localhost:" + std::to_string(srv.port()) + "/y"));
    ASSERT_TRUE(local.has_value()) << errorOf(local);
    EXPECT_EQ(local->body, "direct");
  }
  {
    // Only the upper-case variable is set here, and it must be honoured.
    ScopedEnv p("HTTP_PROXY", proxy.url("").c_str());
    auto r = client.send(Req("http://zemlo-test.invalid/page"));
    ASSERT_TRUE(r.has_value()) << errorOf(r);
    // The proxy handler echoes its request target, which for a proxied request is the absolute
    // URL.
    EXPECT_EQ(r->body, "via proxy http://zemlo-test.invalid/page");
    auto direct = client.send(Req(srv.url("/z")));
    ASSERT_TRUE(direct.has_value()) << errorOf(direct);
    EXPECT_EQ(direct->body, "direct");
  }
}

// Through a proxy the address connected is the proxy's: it must never pass for the address of
// the host a URL names. A reply that may have come through one has no peer, and a request of
// public reach never goes through one, whatever the environment says.
TEST_F(HttpClientTest, ProxiedRepliesHaveNoPeerAndNamedURLsNeverUseAProxy) {
  TestServer srv([](Exchange& ex) { ex.reply("200 OK", "direct"); });
  TestServer proxy([](Exchange& ex) { ex.reply("200 OK", "via proxy " + ex.target); });
  const std::string proxyUrl = proxy.url("");
  const Peer proxyPeer{"127.0.0.1", proxy.port()};
  // The 3 s total bounds the named cases below, which fail in whatever way a direct connection to
  // their hosts fails.
  Client client(limits(milliseconds(3000), milliseconds(0)));
  struct Case {
    const char* var;  // the proxy variable set; nullptr: none
    std::string url;
    std::string body;
    Peer peer;
  } pages[] = {
      {"http_proxy", "http://zemlo-test.invalid/p", "via proxy http://zemlo-test.invalid/p", {}},
      {"HTTP_PROXY", "http://zemlo-test.invalid/p", "via proxy http://zemlo-test.invalid/p", {}},
      // Loopback never goes through a proxy: its peer is its own.
      {"http_proxy", srv.url("/x"), "direct", {"127.0.0.1", srv.port()}},
      {nullptr, srv.url("/x"), "direct", {"127.0.0.1", srv.port()}},
  };
  for (const Case& c : pages) {
    std::optional<ScopedEnv> env;
    // Set only for the length of one case, since the optional is destroyed when the iteration
    // ends.
    if (c.var) env.emplace(c.var, proxyUrl.c_str());
    auto r = client.send(Req(c.url));
    ASSERT_TRUE(r.has_value()) << c.url << ": " << errorOf(r);
    EXPECT_EQ(r->body, c.body) << c.url;
    // A proxied reply carries an empty Peer; only a direct one carries the address connected.
    EXPECT_EQ(r->peer, c.peer) << c.url;
  }

  // A page-named URL with the proxy's address as its origin (what a proxied page's peer used
  // to be): it goes straight to the host it names, so the proxy is never asked.
  const int before = proxy.connections();
  struct Named {
    const char* var;
    std::string url;
    std::string errorEnd;  // "" = any transport failure
  } named[] = {
      {"http_proxy", "http://zemlo-test.invalid/logo.png", ""},
      {"HTTP_PROXY", "http://zemlo-test.invalid/logo.png", ""},
      {"all_proxy", "http://zemlo-test.invalid/logo.png", ""},
      {"https_proxy", "https://zemlo-test.invalid/logo.png", ""},
      {"http_proxy", "http://127.0.0.2:" + std::to_string(srv.port()) + "/", " é um endereço local"},
  };
  for (const Named& c : named) {
    ScopedEnv env(c.var, proxyUrl.c_str());
    ClientRequest req = Req(c.url);
    // The origin is set to the proxy's own address, so the test also shows that a proxy matching
    // the origin is still not used for a publicOnly request.
    req.reach = {.publicOnly = true, .origin = proxyPeer};
    auto r = client.send(req);
    ASSERT_FALSE(r.has_value()) << c.var << " " << c.url << ": " << r->body;
    EXPECT_TRUE(r.error().text.ends_with(c.errorEnd)) << c.url << ": " << r.error().text;
  }
  // The proxy's connection count is unchanged, so none of the named requests reached it.
  EXPECT_EQ(proxy.connections(), before);
}

TEST_F(HttpClientTest, ConcurrentSendsReuseConnections) {
  // keepAlive makes the server keep each connection open for further requests, which is what lets
  // the client reuse it.
  TestServer srv([](Exchange& ex) { ex.reply("200 OK", "you asked " + ex.target); }, /*keepAlive=*/true);
  Client client([] {
    ClientOptions o;
    o.idleKeep = std::chrono::seconds(90);
    return o;
  }());
  // Sequential calls from one thread go over one kept-alive connection.
  for (int i = 0; i < 3; ++i) {
    auto r = client.send(Req(srv.url("/seq" + std::to_string(i))));
    ASSERT_TRUE(r.has_value()) << errorOf(r);
    EXPECT_EQ(r->body, "you asked /seq" + std::to_string(i));
  }
  // Three sequential requests over a single connection show the client reused its idle connection.
  EXPECT_EQ(srv.connections(), 1);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto r = client.send(Req(srv.url(path)));
        // A failure or a reply meant for another path both count, so any mix-up between concurrent
        // requests is caught.
        if (!r || r->body != "you asked " + path) ++wrong;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Three sequential requests plus eight threads of ten requests each give 83 in all.
  EXPECT_EQ(srv.requests().size(), 83u);
  // At most the first connection plus one per thread; more would mean connections were not reused.
  EXPECT_LE(srv.connections(), 9);
}

TEST_F(HttpClientTest, ConnectionRefusedIsATransportError) {
  Client client(ClientOptions{});
  RefusingPort refusing;
  // The port accepts no connections, so the failure comes from the transport, and its text must
  // not be empty.
  auto r = client.send(Req("http://127.0.0.1:" + std::to_string(refusing.port()) + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().text.empty());
}

// The server's own port, for the length of one test.
struct OwnPort {
  // Sets the process-wide port in the constructor and clears it in the destructor, so a failing
  // ASSERT that leaves the test early still lifts the rule for later tests.
  explicit OwnPort(int port) { setOwnListenPort(port); }
  ~OwnPort() { setOwnListenPort(0); }
};

TEST_F(HttpClientTest, NoRequestReachesTheServersOwnPort) {
  TestServer own([](Exchange& ex) { ex.reply("200 OK", "myself"); });
  const std::string ownPort = std::to_string(own.port());
  TestServer other([&](Exchange& ex) {
    // The (void) cast lets the lambda return in one statement while still returning void.
    if (ex.target == "/to-own") return (void)ex.reply("302 Found", "", "Location: " + own.url("/api/x") + "\r\n");
    if (ex.target == "/to-own-by-name")
      return (void)ex.reply("307 Temporary Redirect", "", "Location: http://localhost:" + ownPort + "/\r\n");
    ex.reply("200 OK", "other");
  });
  Client client(limits(milliseconds(5000), milliseconds(0)));
  {
    OwnPort guard(own.port());
    for (const std::string& url : {own.url("/api/tema/marca"), "http://localhost:" + ownPort + "/",
                                   "http://0.0.0.0:" + ownPort + "/", "http://[::ffff:127.0.0.1]:" + ownPort + "/",
                                   "http://127.0.0.2:" + ownPort + "/", other.url("/to-own"),
                                   other.url("/to-own-by-name")}) {
      auto r = client.send(Req(url));
      ASSERT_FALSE(r.has_value()) << url;
      EXPECT_TRUE(r.error().text.starts_with("conexão recusada: ")) << url << ": " << r.error().text;
      EXPECT_TRUE(r.error().text.ends_with(":" + ownPort + " é o próprio servidor")) << url << ": " << r.error().text;
    }
    // No connection reached the own server, so each refusal happened before connecting, including
    // those reached by redirect.
    EXPECT_EQ(own.connections(), 0);
    // Other loopback ports stay reachable for requests of full reach.
    auto fine = client.send(Req(other.url("/page")));
    ASSERT_TRUE(fine.has_value()) << errorOf(fine);
    EXPECT_EQ(fine->body, "other");
    // The peer of a direct loopback reply is the address and port actually connected.
    EXPECT_EQ(fine->peer, (Peer{"127.0.0.1", other.port()}));
  }
  // After the guard is gone, port 0 lifts the rule and the same server becomes reachable again.
  auto lifted = client.send(Req(own.url("/")));
  ASSERT_TRUE(lifted.has_value()) << errorOf(lifted);
  EXPECT_EQ(lifted->body, "myself");
}

TEST_F(HttpClientTest, PublicOnlyReachRefusesLocalAddressesButTheOrigin) {
  TestServer elsewhere([](Exchange& ex) { ex.reply("200 OK", "elsewhere"); });
  TestServer page([&](Exchange& ex) {
    if (ex.target == "/bounce") return (void)ex.reply("302 Found", "", "Location: " + elsewhere.url("/") + "\r\n");
    ex.reply("200 OK", "page " + ex.target);
  });
  const std::string pagePort = std::to_string(page.port()), elsewherePort = std::to_string(elsewhere.port());
  // 1500 ms bounds the cases outside the private ranges, which are actually tried and may hang on
  // unroutable addresses.
  Client client(limits(milliseconds(1500), milliseconds(0)));
  ClientRequest named = Req(page.url("/logo.png"));
  // The origin is the page server's exact address and port; only that pair is let through among
  // local addresses.
  named.reach = {.publicOnly = true, .origin = {"127.0.0.1", page.port()}};
  auto send = [&](const std::string& url) {
    named.url = url;
    return client.send(named);
  };

  // The page's own address, under any name.
  for (const std::string& url : {page.url("/logo.png"), "http://localhost:" + pagePort + "/logo.png"}) {
    auto r = send(url);
    ASSERT_TRUE(r.has_value()) << url << ": " << errorOf(r);
    EXPECT_EQ(r->body, "page /logo.png") << url;
  }
  struct Case {
    std::string url;
    bool local;  // refused before any connection
  };
  // Same IP on another port, a redirect to it, another loopback IP on the origin's port, and ::1
  // are all refused, showing both IP and port must match the origin. The other entries walk the
  // private, link-local, unspecified and mapped forms.
  const Case cases[] = {
      {elsewhere.url("/"), true},
      {page.url("/bounce"), true},
      {"http://127.0.0.2:" + pagePort + "/", true},
      {"http://0.0.0.0:" + elsewherePort + "/", true},
      {"http://[::ffff:127.0.0.1]:" + elsewherePort + "/", true},
      {"http://[::1]:" + pagePort + "/", true},
      {"http://10.0.0.1:81/", true},
      {"http://172.16.0.1:81/", true},
      {"http://172.31.255.255:81/", true},
      {"http://192.168.1.1:81/", true},
      {"http://169.254.169.254/latest/meta-data/", true},
      {"http://[fd00::1]:81/", true},
      {"http://[fe80::1]:81/", true},
      {"http://[::ffff:10.1.2.3]:81/", true},
      {"http://[::]:" + elsewherePort + "/", true},
      // Just outside the private ranges: tried, whatever comes of it here.
      {"http://172.15.255.255:81/", false},
      {"http://172.32.0.1:81/", false},
      {"http://192.169.0.1:81/", false},
  };
  for (const Case& c : cases) {
    auto r = send(c.url);
    // Counts only the local-address refusal; other failures for the unroutable but public
    // addresses count as not refused.
    bool refused = !r && r.error().text.starts_with("conexão recusada: ") && r.error().text.ends_with(" é um endereço local");
    EXPECT_EQ(refused, c.local) << c.url << ": " << errorOf(r);
  }
  // Neither the direct case nor the redirect from /bounce ever reached the other server.
  EXPECT_EQ(elsewhere.connections(), 0);

  // Without an origin, not even the page's own address.
  named.reach.origin = {};
  auto r = send(page.url("/logo.png"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "conexão recusada: 127.0.0.1:" + pagePort + " é um endereço local");
}

TEST_F(HttpClientTest, ARequestsDeadlineEndsItSoonerThanTheClientWould) {
  TestServer srv([](Exchange& ex) {
    if (!ex.pause(milliseconds(3000))) return;
    ex.reply("200 OK", "late");
  });
  // The client's 12 s total would let the 3 s reply through, so only the request's 400 ms deadline
  // can make this fail early.
  Client client(limits(milliseconds(12000), milliseconds(0)));
  ClientRequest req = Req(srv.url("/slow"));
  req.deadline = Clock::now() + milliseconds(400);
  auto t0 = Clock::now();
  auto r = client.send(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "request deadline exceeded");
  EXPECT_LT(secondsSince(t0), 2.0);
  // One connection shows the first attempt did connect before the deadline ran out.
  EXPECT_EQ(srv.connections(), 1);
  // Once past, nothing is sent at all.
  req.deadline = Clock::now() - milliseconds(1);
  auto again = client.send(req);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text, "request deadline exceeded");
  EXPECT_EQ(srv.connections(), 1);
}

TEST_F(HttpClientTest, ATransferThatMovesNoByteFails) {
  TestServer trickle([](Exchange& ex) {
    // Four bytes 600 ms apart: every gap is shorter than the 1500 ms stall limit, so this transfer
    // must succeed even though it takes about 2.4 s in all.
    ex.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
    for (const char* piece : {"a", "b", "c", "d"}) {
      if (!ex.pause(milliseconds(600))) return;
      ex.send(piece);
    }
  });
  SilentPort silent;
  Client client(ClientOptions{});
  struct Case {
    const char* what;
    ClientRequest req;
    std::string want;  // "" = succeeds
  } cases[] = {
      {"a body the peer never reads", Req(silent.url("/part")).method("PUT").body(std::string(16 << 20, 'p')),
       "transfer stalled: no byte moved for 1s"},
      {"a reply that never comes", Req(silent.url("/small")).method("POST").body("x"),
       "transfer stalled: no byte moved for 1s"},
      {"a slow reply that keeps moving", Req(trickle.url("/slow")), ""},
  };
  for (Case& c : cases) {
    // The same 1500 ms limit for every case; the expected failure text gives it as 1s.
    c.req.stallLimit = milliseconds(1500);
    auto t0 = Clock::now();
    auto r = client.send(c.req);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << errorOf(r);
      EXPECT_EQ(r->body, "abcd");
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text, c.want) << c.what;
    // Bounded so a stall limit that never fired would show up as a slow failure rather than pass.
    EXPECT_LT(secondsSince(t0), 5.0) << c.what;
  }
}

TEST(ParseUrl, PartsReferencesAndRefusals) {
  struct Case {
    std::string url;
    std::optional<std::string> base;
    bool encode;
    std::string want;  // "url|scheme|host|path", or "error: <text>"
  };
  // The scheme is lower-cased and the path decoded while url keeps %20. ftp parses even though
  // send refuses it. encode turns the space into %20. A scheme-relative reference takes the base's
  // scheme, and a relative reference fails without a base that parses. Port 99999 is out of range.
  const Case cases[] = {
      {"HTTPS://loja.com:8443/a%20b/c?x=1#f", std::nullopt, false,
       "https://loja.com:8443/a%20b/c?x=1#f|https|loja.com|/a b/c"},
      {"ftp://h.net/x", std::nullopt, false, "ftp://h.net/x|ftp|h.net|/x"},
      {"../img/a b.png", "https://loja.com/pt/x/", true, "https://loja.com/pt/img/a%20b.png|https|loja.com|/pt/img/a b.png"},
      {"//cdn.net/l.png", "http://loja.com/", false, "http://cdn.net/l.png|http|cdn.net|/l.png"},
      {"img/a.png", "", false, "error: Bad scheme"},
      {"img/a.png", std::nullopt, false, "error: Bad scheme"},
      {"http://h:99999/", std::nullopt, false, "error: Port number was not a decimal number between 0 and 65535"},
  };
  for (const Case& c : cases) {
    // A missing base is passed as nullptr, while an empty optional string is passed as a base that
    // must itself parse.
    Result<ParsedUrl> p = parseUrl(c.url, c.base ? &*c.base : nullptr, c.encode);
    std::string got = p ? p->url + "|" + p->scheme + "|" + p->host + "|" + p->path : "error: " + p.error().text;
    EXPECT_EQ(got, c.want) << c.url;
  }
}

}  // namespace
}  // namespace zm::http
