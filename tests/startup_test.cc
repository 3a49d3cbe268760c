// The server as a whole: start-up, the workspace root, the token guard, routing and the front
// end's static files, over real HTTP.
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace zm::testing {
namespace {

std::vector<std::string> logLines(const std::string& log) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < log.size()) {
    size_t j = log.find('\n', i);
    if (j == std::string::npos) j = log.size();
    lines.push_back(log.substr(i, j - i));
    i = j + 1;
  }
  return lines;
}

// Strips the "YYYY/MM/DD HH:MM:SS " prefix after checking its shape.
std::string text(const std::string& line) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  return line.size() > 20 ? line.substr(20) : line;
}

TEST(StartUp, LogsExactlyThreeLinesAndCreatesProjects) {
  Server srv;
  ASSERT_TRUE(srv.waitLog("backend sem trava"));
  auto lines = logLines(srv.log());
  ASSERT_EQ(lines.size(), 3u) << srv.log();
  EXPECT_EQ(text(lines[0]), "zemlo — workspace: " + srv.root());
  EXPECT_EQ(text(lines[1]), "zemlo em http://127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(text(lines[2]), "aviso: ZV_AUTH_TOKEN vazio — backend sem trava (modo dev)");
  EXPECT_TRUE(exists(srv.path("projects")));
}

TEST(StartUp, RootWithoutWebYieldsToWorkingDirectoryWithWeb) {
  TempDir cwd;
  writeFile(cwd / "web/index.html", "cwd-index");
  // -root names a folder without web/: the working directory wins.
  ServerOptions o;
  o.cwd = cwd.path();
  o.createWeb = false;
  Server srv(o);
  ASSERT_TRUE(srv.waitLog("zemlo em"));
  EXPECT_NE(srv.log().find("workspace: " + cwd.path() + "\n"), std::string::npos) << srv.log();
  EXPECT_EQ(srv.get("/").body, "cwd-index");
}

TEST(StartUp, MissingRootFolderIsCreated) {
  TempDir parent;
  std::string ws = parent / "novo/ws";
  TempDir cwd;  // no web/ here
  ServerOptions o;
  o.args = {"-root", ws};
  o.cwd = cwd.path();
  o.passRoot = false;
  o.createWeb = false;
  Server srv(o);
  ASSERT_TRUE(srv.waitLog("zemlo em"));
  EXPECT_NE(srv.log().find("workspace: " + ws + "\n"), std::string::npos) << srv.log();
  EXPECT_TRUE(exists(ws + "/projects"));
}

TEST(StartUp, PortInUseEndsWithStatusOne) {
  Server first;
  TempDir ws;
  std::string log = ws / "log";
  std::string cmd = std::string(ZEMLO_BIN) + " -no-open -root " + ws.path() + " -port " + std::to_string(first.port()) +
                    " 2>" + log;
  EXPECT_EQ(sh(cmd), 1);
  auto lines = logLines(readFile(log));
  ASSERT_EQ(lines.size(), 4u) << readFile(log);
  EXPECT_NE(lines[3].find("lready in use"), std::string::npos) << lines[3];
}

// Two tests running side by side can pick the same free port; the one whose server cannot bind
// must move on rather than talk to the other's server over the other's workspace.
TEST(StartUp, ATakenPortIsNeverMistakenForOurServer) {
  Server first;
  ServerOptions o;
  o.firstPort = first.port();
  Server second(o);
  ASSERT_GT(second.pid(), 0) << second.log();
  EXPECT_NE(second.port(), first.port());
  EXPECT_EQ(second.request("POST", "/api/call/chunk?recordingId=rec_s1&kind=screenAudio&offset=0", "abc").status, 200);
  EXPECT_EQ(readFile(second.path("recordings/rec_s1/screenAudio.mp4")), "abc");
  EXPECT_FALSE(exists(first.path("recordings")));
}

TEST(StartUp, BadFlagsAndHelp) {
  EXPECT_EQ(sh(std::string(ZEMLO_BIN) + " -nope 2>/dev/null"), 2);
  EXPECT_EQ(sh(std::string(ZEMLO_BIN) + " -port abc 2>/dev/null"), 2);
  EXPECT_EQ(sh(std::string(ZEMLO_BIN) + " -h 2>/dev/null"), 0);
  EXPECT_NE(shOut(std::string(ZEMLO_BIN) + " -help 2>&1").find("porta do servidor"), std::string::npos);
}

TEST(TokenGuard, EveryPathNeedsTheExactToken) {
  ServerOptions o;
  o.env = {{"ZV_AUTH_TOKEN", "s3cr3t"}};
  Server srv(o);
  ASSERT_TRUE(srv.waitLog("backend trancado: exige X-ZM-Auth"));
  EXPECT_EQ(srv.log().find("s3cr3t"), std::string::npos);  // never logged
  for (const char* target : {"/", "/web/", "/web", "/nope", "/api/video/jobs"}) {
    HttpReply r = srv.get(target);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, "forbidden\n") << target;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  for (const char* wrong : {"s3cr3", "s3cr3tt", "s3cr3T"})
    EXPECT_EQ(srv.request("GET", "/", "", {{"X-ZM-Auth", wrong}}).status, 403) << wrong;
  HttpReply ok = srv.request("GET", "/", "", {{"x-zm-auth", "s3cr3t"}, {"Host", "elsewhere.example"}});
  EXPECT_EQ(ok.status, 200);
}

TEST(TokenGuard, WithoutTokenOnlyThisMachinesOriginPasses) {
  Server srv;
  EXPECT_EQ(srv.get("/").status, 200);
  EXPECT_EQ(srv.request("GET", "/", "", {{"Host", "attacker.example"}}).status, 403);
  EXPECT_EQ(srv.request("POST", "/api/save", "{}", {{"Origin", "http://attacker.example"}}).status, 403);
  EXPECT_EQ(srv.request("GET", "/", "", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  std::string origin = "http://localhost:" + std::to_string(srv.port());
  EXPECT_EQ(srv.request("GET", "/", "", {{"Origin", origin}, {"Sec-Fetch-Site", "same-origin"}}).status, 200);
}

TEST(Routing, RedirectsAndNotFound) {
  Server srv;
  struct Case {
    const char* target;
    int status;
    const char* location;
  } cases[] = {
      {"/web", 301, "/web/"},
      {"/web?x=1", 301, "/web/?x=1"},
      {"/plugins", 301, "/plugins/"},
      {"/files", 301, "/files/"},
      {"/api//video/jobs?q=1", 301, "/api/video/jobs?q=1"},
      {"/api/./video/jobs", 301, "/api/video/jobs"},
      {"/web/a/../b", 301, "/web/b"},
      {"/nope", 404, nullptr},
      {"/index.html", 404, nullptr},
      {"/api/save/", 404, nullptr},
  };
  for (const auto& c : cases) {
    HttpReply r = srv.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.location) {
      EXPECT_EQ(r.header("Location"), c.location) << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.target;
      EXPECT_FALSE(r.hasHeader("Cache-Control")) << c.target;
    }
    if (c.status == 301) {
      EXPECT_FALSE(r.hasHeader("Cache-Control")) << c.target;
    }
  }
  // A POST is redirected too.
  EXPECT_EQ(srv.request("POST", "/api//save", "{}").status, 301);
}

TEST(FrontEnd, ServesWebFilesWithNoStore) {
  Server srv;
  writeFile(srv.path("web/app.js"), "console.log(1)\n");
  writeFile(srv.path("web/sub/index.html"), "<p>sub</p>");
  writeFile(srv.path("plugins/p/plugin.json"), "{}");

  HttpReply index = srv.get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Cache-Control"), "no-store");
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(index.hasHeader("Last-Modified"));

  HttpReply js = srv.get("/web/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log(1)\n");
  EXPECT_EQ(js.header("Cache-Control"), "no-store");

  HttpReply range = srv.request("GET", "/web/app.js", "", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "console");

  HttpReply missing = srv.get("/web/none.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("Cache-Control"), "no-store");

  HttpReply webIndex = srv.get("/web/");
  EXPECT_EQ(webIndex.status, 200);
  EXPECT_EQ(webIndex.header("Cache-Control"), "no-store");
  EXPECT_EQ(webIndex.body, readFile(srv.path("web/index.html")));

  makeDirs(srv.path("web/empty"));
  writeFile(srv.path("web/list/a.txt"), "a");
  HttpReply listing = srv.get("/web/list/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header("Cache-Control"), "no-store");
  EXPECT_NE(listing.body.find("a.txt"), std::string::npos);

  HttpReply sub = srv.get("/web/sub");
  EXPECT_EQ(sub.status, 301);
  EXPECT_EQ(sub.header("Cache-Control"), "no-store");
  HttpReply subIndex = srv.get("/web/sub/");
  EXPECT_EQ(subIndex.body, "<p>sub</p>");
  EXPECT_EQ(subIndex.header("Cache-Control"), "no-store");
  EXPECT_EQ(srv.get("/plugins/p/plugin.json").body, "{}");

  HttpReply head = srv.request("HEAD", "/web/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "15");
  EXPECT_EQ(head.body, "");

  // "/" with no index.html: 404 that still carries no-store.
  unlink(srv.path("web/index.html").c_str());
  HttpReply gone = srv.get("/");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.header("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace zm::testing
