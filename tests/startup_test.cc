// The server as a whole: start-up, the workspace root, the token guard, routing and the front
// end's static files, over real HTTP.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "bundle/zip_testing.h"
#include "core/work_files.h"
#include "tests/harness.h"

namespace zm::testing {
namespace {

// Splits on '\n'. A trailing newline adds no empty last line, empty lines in the middle are kept,
// and an empty log gives no lines.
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
  // The stamp is 19 characters plus a space, so substr(20) drops it. A line of 20 characters or
  // fewer is returned whole.
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  return line.size() > 20 ? line.substr(20) : line;
}

// With no ZV_AUTH_TOKEN the start writes exactly these three lines, and it creates projects/ in
// the workspace.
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

// createWeb is false, so the folder passed as the root lacks web/. The working directory, which
// has one, becomes the workspace: the log names it and "/" serves its index.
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

// passRoot is false, so the root comes only from o.args. The nested path that does not exist yet
// is created, with projects/ inside it.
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

// The bind failure exits 1 after the three start lines. "lready" matches the system's "already in
// use" text whatever its first letter's case.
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
  // firstPort makes the harness try the port the first server holds. The second must end on
  // another port and write only to its own workspace.
  Server first;
  ServerOptions o;
  o.firstPort = first.port();
  Server second(o);
  ASSERT_GT(second.pid(), 0) << second.log();
  EXPECT_NE(second.port(), first.port());
  // A chunk upload stores its bytes under recordings/<recordingId>/<kind>.mp4, which gives a file
  // to look for in each workspace.
  EXPECT_EQ(second.request("POST", "/api/call/chunk?recordingId=rec_s1&kind=screenAudio&offset=0", "abc").status, 200);
  EXPECT_EQ(readFile(second.path("recordings/rec_s1/screenAudio.mp4")), "abc");
  EXPECT_FALSE(exists(first.path("recordings")));
}

// Every file under `dir` with its size and modification time, one line each, in name order.
std::vector<std::string> snapshot(const std::string& dir) {
  std::vector<std::string> out;
  // Directories are listed too, with size 0. With an error code, last_write_time returns the
  // minimum time instead of throwing. Sorting makes the result independent of iteration order.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::error_code ec;
    auto t = std::filesystem::last_write_time(e.path(), ec).time_since_epoch().count();
    auto size = e.is_regular_file() ? e.file_size() : 0;
    out.push_back(e.path().string() + " " + std::to_string(size) + " " + std::to_string(t));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The server gets -root itself, and the harness creates no web/ for it.
std::unique_ptr<Server> startOn(const TempDir& ws) {
  ServerOptions o;
  o.passRoot = false;
  o.args = {"-root", ws.path()};
  o.createWeb = false;
  return std::make_unique<Server>(o);
}

// One workspace, one server: a second start over a workspace that a live server holds ends at
// once, touching nothing (the first one's work in flight stays), while a killed server's hold
// ends with it, so the next start serves and sweeps what the killed one left.
TEST(StartUp, ASecondServerOnTheSameWorkspaceEndsAndTouchesNothing) {
  TempDir ws, elsewhere;
  // ws gets its own web/index.html so that it, and not the working directory, is served.
  writeFile(ws / "web/index.html", "<!doctype html>\n");
  auto first = startOn(ws);
  ASSERT_GT(first->pid(), 0) << first->log();
  // The first server's work in flight: a document being replaced, an upload being stored, an
  // import being extracted, a download under way.
  const std::vector<std::string> inFlight = {tempBeside("projects/demo/projeto.json"), "projects/demo/.zm-store-Ab12Cd",
                                             "projects/.zm-import-a1b2c3/tela.webm",
                                             toolOutputName("recordings/r1/camera-sync.mp4")};
  for (const std::string& rel : inFlight) writeFile(ws / rel, "em curso");
  const std::vector<std::string> before = snapshot(ws.path());

  const std::string log = elsewhere / "segundo.log";
  // Tried with and without -no-open: both must refuse before touching the workspace.
  for (const char* flags : {"", " -no-open"}) {
    auto t0 = std::chrono::steady_clock::now();
    // Bounded, so that a second server that did start fails the test instead of hanging it.
    int rc = sh("timeout 10 " + std::string(ZEMLO_BIN) + flags + " -root " + ws.path() + " -port " +
                std::to_string(freePort()) + " 2>" + log);
    // Exit 1 within 5 s, with one line that names the live server's pid.
    EXPECT_EQ(rc, 1) << readFile(log);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    auto lines = logLines(readFile(log));
    ASSERT_EQ(lines.size(), 1u) << readFile(log);
    EXPECT_EQ(text(lines[0]), "zemlo — o workspace " + ws.path() + " já está sendo servido pelo processo " +
                                  std::to_string(first->pid()) + "; nada foi feito");
  }
  // Sizes and modification times included: the refused starts wrote nothing.
  EXPECT_EQ(snapshot(ws.path()), before) << "the refused start changed the workspace";
  // The first server still serves after the refused starts.
  EXPECT_EQ(first->postJSON("/api/save", R"({"path":"docs/a.md","content":"ainda aqui"})").body, "{\"ok\":true}\n");

  // Killed, the first server leaves the workspace free: the next start serves and sweeps.
  first.reset();
  auto next = startOn(ws);
  ASSERT_GT(next->pid(), 0) << next->log();
  ASSERT_TRUE(next->waitLog("backend sem trava")) << next->log();
  // Every leftover work file is gone, the saved document stays, and .zm-lock now holds the new
  // server's pid.
  for (const std::string& rel : inFlight) EXPECT_FALSE(exists(ws / rel)) << rel;
  EXPECT_EQ(readFile(ws / "docs/a.md"), "ainda aqui");
  EXPECT_EQ(trimSpace(readFile(ws / ".zm-lock")), std::to_string(next->pid()));
}

// Files that clients named as older versions named their work files are the user's: a kill and
// two restarts later they keep their bytes, and they are listed and exported like any other.
TEST(StartUp, UserFilesNamedLikeWorkFilesSurviveRestarts) {
  TempDir ws;
  writeFile(ws / "web/index.html", "<!doctype html>\n");
  auto srv = startOn(ws);
  ASSERT_GT(srv->pid(), 0) << srv->log();
  const std::string doc = R"({"norvVideoProject":true,"createdAt":"2025-01-01T00:00:00Z","name":"P1"})";
  // Paths that look like work files but were saved by a client through the API.
  const std::vector<std::pair<std::string, std::string>> saved = {
      {"projects/p1/projeto.json", doc},
      {"projects/p1/notas.tmp.txt", "notas"},
      {"projects/p1/x.part", "parte"},
      {"projects/p1/projeto.json.tmp", "cópia do usuário"},
      {"roteiro.tmp", "roteiro"},
      {"recordings/r1/x.tmp.json", "{}"},
      {".importando-abcdef/a.md", "pasta oculta"},
  };
  for (const auto& [rel, content] : saved) {
    nlohmann::json b = {{"path", rel}, {"content", content}};
    ASSERT_EQ(srv->postJSON("/api/save", b.dump()).body, "{\"ok\":true}\n") << rel;
  }
  Multipart cam;
  cam.field("dir", "projects/p1").field("name", "cam.tmp.mp4").file("file", "cam.tmp.mp4", "camera do usuário");
  ASSERT_EQ(srv->request("POST", "/api/video/camera", cam.body(), {{"Content-Type", cam.contentType()}}).body,
            "{\"name\":\"cam.tmp.mp4\",\"ok\":true,\"path\":\"projects/p1/cam.tmp.mp4\"}\n");

  for (int restart = 0; restart < 2; ++restart) {
    ::kill(srv->pid(), SIGKILL);
    srv.reset();
    srv = startOn(ws);
    ASSERT_GT(srv->pid(), 0) << srv->log();
    ASSERT_TRUE(srv->waitLog("backend sem trava")) << srv->log();
  }
  for (const auto& [rel, content] : saved) EXPECT_EQ(readFile(ws / rel), content) << rel;
  EXPECT_EQ(readFile(ws / "projects/p1/cam.tmp.mp4"), "camera do usuário");
  // No file was reported as leftover work.
  EXPECT_EQ(srv->log().find("sobra de trabalho"), std::string::npos) << srv->log();

  EXPECT_NE(srv->get("/api/video/projects").body.find("\"video\":\"projects/p1/cam.tmp.mp4\""), std::string::npos);
  HttpReply bundle = srv->get("/api/project/export?dir=projects/p1");
  ASSERT_EQ(bundle.status, 200);
  auto entries = readWithLibzip(bundle.body);
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // The bundle holds zembo.json first, then every file of p1 by name, the work-file-like names
  // included.
  EXPECT_EQ(names, (std::vector<std::string>{"zembo.json", "cam.tmp.mp4", "notas.tmp.txt", "projeto.json",
                                             "projeto.json.tmp", "x.part"}));
}

TEST(StartUp, BadFlagsAndHelp) {
  // An unknown flag or a non-numeric port exits 2, and -h exits 0. -help prints the usage text to
  // stderr, hence 2>&1.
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
  // The token value must never appear in the log.
  EXPECT_EQ(srv.log().find("s3cr3t"), std::string::npos);  // never logged
  // With a token set, every path is guarded, including static files and unknown paths: each gets a
  // plain-text 403 with nosniff.
  for (const char* target : {"/", "/web/", "/web", "/nope", "/api/video/jobs"}) {
    HttpReply r = srv.get(target);
    EXPECT_EQ(r.status, 403) << target;
    EXPECT_EQ(r.body, "forbidden\n") << target;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  // A prefix, a longer string and a case change are all rejected: only an exact match passes.
  for (const char* wrong : {"s3cr3", "s3cr3tt", "s3cr3T"})
    EXPECT_EQ(srv.request("GET", "/", "", {{"X-ZM-Auth", wrong}}).status, 403) << wrong;
  // The header name matches case-insensitively, and with a valid token a foreign Host is accepted.
  HttpReply ok = srv.request("GET", "/", "", {{"x-zm-auth", "s3cr3t"}, {"Host", "elsewhere.example"}});
  EXPECT_EQ(ok.status, 200);
}

// Without a token, a foreign Host, a foreign Origin or a cross-site fetch is each refused on its
// own. The localhost origin on the server's own port passes.
TEST(TokenGuard, WithoutTokenOnlyThisMachinesOriginPasses) {
  Server srv;
  EXPECT_EQ(srv.get("/").status, 200);
  EXPECT_EQ(srv.request("GET", "/", "", {{"Host", "attacker.example"}}).status, 403);
  EXPECT_EQ(srv.request("POST", "/api/save", "{}", {{"Origin", "http://attacker.example"}}).status, 403);
  EXPECT_EQ(srv.request("GET", "/", "", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  std::string origin = "http://localhost:" + std::to_string(srv.port());
  EXPECT_EQ(srv.request("GET", "/", "", {{"Origin", origin}, {"Sec-Fetch-Site", "same-origin"}}).status, 200);
}

// Bare folder names gain a trailing slash with the query kept; doubled slashes and "." or ".."
// segments are cleaned. These redirects and the plain 404s carry no Cache-Control.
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
  // Files under web/ are sent with no-store and a Last-Modified header.
  EXPECT_TRUE(index.hasHeader("Last-Modified"));

  HttpReply js = srv.get("/web/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log(1)\n");
  EXPECT_EQ(js.header("Cache-Control"), "no-store");

  HttpReply range = srv.request("GET", "/web/app.js", "", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(range.status, 206);
  // bytes=0-6 is inclusive, so 7 bytes: "console".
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
  // A folder without index.html gets a listing of its files.
  HttpReply listing = srv.get("/web/list/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header("Cache-Control"), "no-store");
  EXPECT_NE(listing.body.find("a.txt"), std::string::npos);

  HttpReply sub = srv.get("/web/sub");
  EXPECT_EQ(sub.status, 301);
  // Unlike the bare /web redirect, a redirect inside web/ carries no-store.
  EXPECT_EQ(sub.header("Cache-Control"), "no-store");
  HttpReply subIndex = srv.get("/web/sub/");
  EXPECT_EQ(subIndex.body, "<p>sub</p>");
  EXPECT_EQ(subIndex.header("Cache-Control"), "no-store");
  EXPECT_EQ(srv.get("/plugins/p/plugin.json").body, "{}");

  HttpReply head = srv.request("HEAD", "/web/app.js");
  EXPECT_EQ(head.status, 200);
  // "console.log(1)\n" is 15 bytes. HEAD gives the length with no body.
  EXPECT_EQ(head.header("Content-Length"), "15");
  EXPECT_EQ(head.body, "");

  // "/" with no index.html: 404 that still carries no-store.
  unlink(srv.path("web/index.html").c_str());
  // Without index.html, "/" is a 404 that still carries no-store, unlike the routing 404s.
  HttpReply gone = srv.get("/");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.header("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace zm::testing
