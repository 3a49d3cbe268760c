/*
 * Tests of the router and its helpers, each case checked against what the response sink recorded.
 * Route tests build a Router, send one request through an Exchange, whose req and res go to serve,
 * and read status, body and headers from ex.sink. Body tests also read ex.bodySrc.consumed() to
 * see how many body bytes the client gave up. The wrapper test calls a wrapped Handler directly,
 * without any router.
 */
#include "base/router.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http_testing.h"

namespace zm::http {
namespace {

using testing::Exchange;

// Only segments that are exactly "." or ".." are dropped, so "..x" and "..." stay. "/a/." loses
// its final "/" because the input ended in ".", while "/a/./" keeps it. "/a/../" cleans to "/",
// which never gets a second slash.
TEST(CleanPath, Samples) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"x", "/x"},
      {"//x", "/x"},
      {"/a/../b", "/b"},
      {"/a/./", "/a/"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/../../x", "/x"},
      {"/a//b///", "/a/b/"},
      {"/api/./tree", "/api/tree"},
      {"/a/b/../../c/d/..", "/c"},
      {"/.hidden/..x/...", "/.hidden/..x/..."},
      {"/web/", "/web/"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "input " << c.in;
}

// Each handler answers with its own name, so a reply tells which route ran.
Handler named(const char* name) {
  // The lambda captures only the pointer, so name must outlive the Router; string literals do.
  return [name](Request&, Response& res) { res.send(200, name); };
}

// "/" is registered last yet loses to every longer match, because serve ranks by pattern length
// and not by order. It also catches any path that nothing else matches.
Router table() {
  Router r;
  r.handle("/web/", named("web"));
  r.handle("/web/deep/", named("web-deep"));
  r.handle("/files/", named("files"));
  r.handle("/api/save", named("save"));
  r.handle("/api/search", named("search"));
  r.handle("/api/tree", named("tree"));
  r.handle("/exact", named("exact"));
  r.handle("/exact/", named("exact-tree"));
  r.handle("/", named("index"));
  return r;
}

// "/web/deeper" runs "web", since "/web/deep/" matches only with its slash. "/api/save/" falls to
// the "/" index, since "/api/save" is an exact pattern with no subtree. "/x/../web" cleans to
// "/web" before the slash check, so one 301 goes straight to "/web/".
TEST(Router, Dispatch) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;      // the handler that ran, for 200
    const char* location;  // for 301
  } cases[] = {
      {"GET", "/", 200, "index", nullptr},
      {"GET", "/web/", 200, "web", nullptr},
      {"GET", "/web/a.txt", 200, "web", nullptr},
      {"GET", "/web/deep/x", 200, "web-deep", nullptr},
      {"GET", "/web/deeper", 200, "web", nullptr},
      {"GET", "/api/save", 200, "save", nullptr},
      {"POST", "/api/save", 200, "save", nullptr},
      {"GET", "/api/save/", 200, "index", nullptr},
      {"GET", "/api/savex", 200, "index", nullptr},
      {"GET", "/nothing/here", 200, "index", nullptr},
      {"GET", "/files/a%20b.txt", 200, "files", nullptr},
      // An exact pattern owns its path even when a subtree with the same stem exists.
      {"GET", "/exact", 200, "exact", nullptr},
      {"GET", "/exact/x", 200, "exact-tree", nullptr},
      {"GET", "/web", 301, nullptr, "/web/"},
      {"GET", "/web?x=1&y=2", 301, nullptr, "/web/?x=1&y=2"},
      {"GET", "/web/deep", 301, nullptr, "/web/deep/"},
      {"HEAD", "/files", 301, nullptr, "/files/"},
      {"GET", "/api//search?q=1", 301, nullptr, "/api/search?q=1"},
      {"POST", "/api//search?q=1", 301, nullptr, "/api/search?q=1"},
      {"GET", "/api/./tree", 301, nullptr, "/api/tree"},
      {"GET", "/a/../b", 301, nullptr, "/b"},
      {"GET", "//x", 301, nullptr, "/x"},
      {"GET", "/web/./", 301, nullptr, "/web/"},
      // Cleaning and the missing slash together take one hop.
      {"GET", "/x/../web", 301, nullptr, "/web/"},
      // The decoded path is what gets cleaned; the Location must escape it again.
      {"GET", "/files/a%20b//c%3Fd", 301, nullptr, "/files/a%20b/c%3Fd"},
  };
  Router r = table();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Exchange ex(c.method, c.target);
    r.serve(ex.req, ex.res);
    EXPECT_EQ(ex.sink.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(ex.sink.body, c.body);
    }
    if (c.location) {
      EXPECT_EQ(ex.sink.headers.get("Location"), c.location);
      // A redirect must not set a Cache-Control value.
      EXPECT_EQ(ex.sink.headers.get("Cache-Control"), "");
    }
  }
}

// With no "/" route, "/" itself has no match. "/webx" shares a prefix with "/web/" but not the
// whole pattern, so it is not in that subtree.
TEST(Router, NoMatchIsNotFound) {
  Router r;
  r.handle("/api/tree", named("tree"));
  r.handle("/web/", named("web"));
  for (const char* target : {"/", "/api", "/api/tree/", "/webx", "/other?a=1"}) {
    SCOPED_TRACE(target);
    Exchange ex("GET", target);
    r.serve(ex.req, ex.res);
    EXPECT_EQ(ex.sink.status, 404);
    EXPECT_EQ(ex.sink.body, "404 page not found\n");
    EXPECT_EQ(ex.sink.headers.get("Content-Type"), "text/plain; charset=utf-8");
  }
}

// handle swaps the handler of an existing pattern in place instead of adding a second route that
// would never be reached.
TEST(Router, LaterRegistrationOfSamePatternReplaces) {
  Router r;
  r.handle("/a", named("first"));
  r.handle("/a", named("second"));
  Exchange ex("GET", "/a");
  r.serve(ex.req, ex.res);
  EXPECT_EQ(ex.sink.body, "second");
}

// A refuseOver(10) route given 11 declared bytes refuses before reading any of them. The 1 MiB
// body of unknown length is refused after at most 11 bytes, one past the cap. A firstBytes(4)
// route hands the handler only the leading 4 bytes.
TEST(Router, CappedRoutesRefuseLongerBodiesBeforeHoldingThem) {
  Router r;
  // Replies what a whole-body read gave.
  Handler reader = [](Request& req, Response& res) {
    std::string body;
    bool ok = req.readBody(body);
    res.send(200, (ok ? "read " : "refused ") + body);
  };
  r.handle("/capped", reader, BodyCap::refuseOver(10));
  r.handle("/own", reader, BodyCap::firstBytes(4));
  r.handle("/free", reader);
  struct Case {
    const char* path;
    std::string body;
    bool declared;     // Content-Length sent; else the length is unknown, as with chunked
    const char* reply;
    size_t maxConsumed;  // body bytes taken from the client at most
  } cases[] = {
      {"/capped", "0123456789", true, "read 0123456789", 10},
      {"/capped", "0123456789", false, "read 0123456789", 10},
      {"/capped", "0123456789X", true, "refused ", 0},
      {"/capped", std::string(1 << 20, 'x'), false, "refused ", 11},
      {"/own", "0123456789X", true, "read 0123", 4},  // a leading part: the rest stays unread
      {"/own", "01", false, "read 01", 2},
      {"/free", std::string(100, 'y'), true, nullptr, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.body.size()) + (c.declared ? " declared" : ""));
    Exchange ex("POST", c.path, c.body, 3);
    // -1 marks the length as unknown, so the cap can only be enforced while reading.
    ex.req.contentLength = c.declared ? static_cast<int64_t>(c.body.size()) : -1;
    r.serve(ex.req, ex.res);
    EXPECT_EQ(ex.sink.body, c.reply ? std::string(c.reply) : "read " + c.body);
    EXPECT_LE(ex.bodySrc.consumed(), c.maxConsumed);
  }
}

// The method check is case-sensitive, so "post" gets 405. HEAD gets 405 with an empty body. A
// refused method never touches the request body.
TEST(Router, MethodWrappers) {
  struct Case {
    bool else404;
    const char* method;
    int status;
    const char* body;
  } cases[] = {
      {false, "POST", 200, "ran"},
      {false, "GET", 405, "use POST\n"},
      {false, "HEAD", 405, ""},
      {false, "PUT", 405, "use POST\n"},
      {false, "post", 405, "use POST\n"},
      {false, "PROPFIND", 405, "use POST\n"},
      {true, "POST", 200, "ran"},
      {true, "GET", 404, "404 page not found\n"},
      {true, "DELETE", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.else404 ? " else404" : " postOnly"));
    bool ran = false;
    Handler inner = [&ran](Request&, Response& res) {
      ran = true;
      res.send(200, "ran");
    };
    Handler h = c.else404 ? postElse404(inner) : postOnly(inner);
    Exchange ex(c.method, "/api/x", "payload");
    h(ex.req, ex.res);
    EXPECT_EQ(ex.sink.status, c.status);
    EXPECT_EQ(ex.sink.body, c.body);
    EXPECT_EQ(ran, c.status == 200);
    if (c.status != 200) {
      EXPECT_EQ(ex.sink.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(ex.sink.headers.get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(ex.bodySrc.consumed(), 0u);
    }
  }
}

}  // namespace
}  // namespace zm::http
