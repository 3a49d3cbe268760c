// The workspace server's own endpoints over real HTTP: documents area, recordings index, jobs,
// managed ffmpeg, interface language, feedback forwarding (to a fake service on loopback) and
// the debug aids.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/work_files.h"
#include "tests/harness.h"

namespace zm::testing {
namespace {

using namespace std::chrono_literals;

// Content-Type every JSON reply is expected to carry.
const std::string kJSONType = "application/json; charset=utf-8";

// Checks a plain-text reply: status, exact body, UTF-8 text type and nosniff. `what` labels
// failures.
void expectPlain(const HttpReply& r, int status, const std::string& body, const std::string& what) {
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.body, body) << what;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << what;
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << what;
}

// JSON replies are checked for status 200 even when they carry ok:false.
void expectJSON(const HttpReply& r, const std::string& body, const std::string& what) {
  EXPECT_EQ(r.status, 200) << what;
  EXPECT_EQ(r.header("Content-Type"), kJSONType) << what;
  EXPECT_EQ(r.body, body) << what;
}

// A feedback service on loopback: records each request (head and body) and answers it with the
// script's bytes, one connection at a time.
class FakeService {
 public:
  using Script = std::function<void(int fd)>;
  // Port 0 lets the kernel pick a free port, and getsockname reads back which one. If bind or
  // listen fails, for example on a taken fixed port, bound_ stays false and no thread starts.
  explicit FakeService(Script script, int port = 0) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bound_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(listen_, 16) == 0;
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The stop pipe lets the destructor wake the thread out of its blocking poll.
    if (::pipe2(stop_, O_CLOEXEC) != 0) abort();
    if (bound_) thread_ = std::thread([this] { loop(); });
  }
  // Writes to the stop pipe, then joins before closing any descriptor, so the thread never polls a
  // closed one. The join waits for any script still running, so tests release blocked scripts
  // before the service goes away.
  ~FakeService() {
    (void)!::write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  // Tests check this first; a service that failed to bind never answers.
  bool bound() const { return bound_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy under the lock, since the thread appends concurrently.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  // Serves one connection at a time until the stop pipe is readable. A failed poll or accept is
  // retried rather than ending the loop.
  void loop() {
    for (;;) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The request is recorded before the script answers, so once the server has its reply,
      // requests() already holds it.
      std::string req = readRequest(c);
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(req);
      }
      script_(c);
      ::close(c);
    }
  }
  // Reads until the end of the head plus Content-Length body bytes. Example: a head ending at byte
  // 100 with content-length 20 gives want = 124. Without the header only the head is awaited. It
  // gives up after 5 s of silence or on EOF, returning what it has.
  static std::string readRequest(int c) {
    std::string req;
    char buf[8192];
    size_t want = std::string::npos;
    for (;;) {
      size_t end = req.find("\r\n\r\n");
      if (end != std::string::npos && want == std::string::npos) {
        size_t cl = 0;
        std::string head = req.substr(0, end);
        // Header names are matched on a lowercased copy, so any capitalisation of Content-Length
        // is found.
        for (auto& ch : head) ch = static_cast<char>(tolower(ch));
        size_t at = head.find("content-length:");
        // stoul skips the space after the colon and stops at the CR.
        if (at != std::string::npos) cl = std::stoul(head.substr(at + 15));
        want = end + 4 + cl;
      }
      if (want != std::string::npos && req.size() >= want) return req;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return req;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return req;
      req.append(buf, static_cast<size_t>(n));
    }
  }

  Script script_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  bool bound_ = false;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead of
// SIGPIPE, and any error ends the send quietly.
void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// A script answering every request with the given status and the two-byte body "ok".
FakeService::Script answer(const std::string& statusLine) {
  return [statusLine](int fd) { sendAll(fd, "HTTP/1.1 " + statusLine + "\r\nContent-Length: 2\r\n\r\nok"); };
}

// Everything after the blank line, or empty if the request has no complete head.
std::string bodyOf(const std::string& request) {
  size_t at = request.find("\r\n\r\n");
  return at == std::string::npos ? "" : request.substr(at + 4);
}

// ---- method rules ----

TEST(WorkspaceApi, MethodRules) {
  Server srv;
  // These endpoints refuse both GET and PUT with the same plain 405.
  for (const char* path : {"/api/save", "/api/create", "/api/ffmpeg/download", "/api/video/job/cancel"}) {
    expectPlain(srv.get(path), 405, "use POST\n", path);
    expectPlain(srv.request("PUT", path, "{}"), 405, "use POST\n", path);
  }
  // Feedback has no GET route at all, so it gets 404 rather than 405.
  expectPlain(srv.get("/api/feedback"), 404, "404 page not found\n", "feedback GET");
  // Routes match exactly, and a trailing slash falls through to 404.
  expectPlain(srv.get("/api/save/"), 404, "404 page not found\n", "save with a final slash");
  // Endpoints that ignore the method.
  expectJSON(srv.request("DELETE", "/api/search?q=x", "{\"q\":1}"), "{\"items\":[]}\n", "search");
  expectJSON(srv.request("PATCH", "/api/video/jobs"), "{\"jobs\":[]}\n", "jobs");
}

// ---- documents area ----

TEST(WorkspaceApi, FilesDecodesTwiceAndRefusesFolders) {
  Server srv;
  writeFile(srv.path("a b.txt"), "space");
  writeFile(srv.path("50%zz.txt"), "percent");
  writeFile(srv.path("docs/n.txt"), "nested");
  writeFile(srv.path("docs/index.html"), "<p>x</p>");
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/files/a%2520b.txt", 200, "space"},
      {"/files/a%20b.txt", 200, "space"},
      {"/files/50%25zz.txt", 200, "percent"},
      {"/files/docs/n.txt", 200, "nested"},
      {"/files/docs%252Fn.txt", 200, "nested"},
      {"/files/docs/", 404, "404 page not found\n"},
      {"/files/docs", 404, "404 page not found\n"},
      {"/files/", 404, "404 page not found\n"},
      {"/files/nada.txt", 404, "404 page not found\n"},
      {"/files/%252e%252e/%252e%252e/etc/passwd", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    HttpReply r = srv.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_FALSE(r.hasHeader("Cache-Control")) << c.target;
  }
  // A workspace index.html is redirected to its folder, as a file server does.
  HttpReply idx = srv.get("/files/docs/index.html");
  EXPECT_EQ(idx.status, 301);
  EXPECT_EQ(idx.header("Location"), "./");
}

// Only download=1 makes the reply an attachment; the loop below shows that other values, even
// truthy-looking ones, do not.
TEST(WorkspaceApi, FilesDownloadHeaderRangesAndHead) {
  Server srv;
  writeFile(srv.path("out/v.txt"), "0123456789");
  writeFile(srv.path("out/a\"b.txt"), "q");

  HttpReply dl = srv.get("/files/out/v.txt?download=1");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.header("Content-Disposition"), "attachment; filename=\"v.txt\"");
  EXPECT_FALSE(dl.header("Last-Modified").empty());
  for (const char* v : {"true", "yes", "0", ""}) {
    HttpReply r = srv.get(std::string("/files/out/v.txt?download=") + v);
    EXPECT_FALSE(r.hasHeader("Content-Disposition")) << v;
  }
  // A quote in the name stays inside the quoted file name.
  HttpReply q = srv.get("/files/out/a%22b.txt?download=1");
  EXPECT_EQ(q.status, 200);
  // The quote is escaped with a backslash inside the quoted name.
  EXPECT_EQ(q.header("Content-Disposition"), "attachment; filename=\"a\\\"b.txt\"");

  HttpReply part = srv.request("GET", "/files/out/v.txt", "", {{"Range", "bytes=2-4"}});
  // The range is inclusive: bytes 2–4 of "0123456789" are "234", out of 10.
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "234");
  EXPECT_EQ(part.header("Content-Range"), "bytes 2-4/10");

  HttpReply head = srv.request("HEAD", "/files/out/v.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "10");
  EXPECT_EQ(head.body, "");
}

// Workspace files were written by clients, bundles and fetched pages: a page among them must
// never run with the back end's origin, where its script could drive the whole API. Media and
// pictures keep the replies the players and the editor rely on; the front end's own pages run.
TEST(WorkspaceApi, WorkspaceBytesNeverRunAsPages) {
  Server srv;
  const std::string page = "<html><script>fetch('/api/call/import')</script></html>";
  writeFile(srv.path("imp/p.html"), page);
  writeFile(srv.path("imp/p.svg"), "<svg xmlns='http://www.w3.org/2000/svg'><script>1</script></svg>");
  writeFile(srv.path("imp/p.xml"), "<?xml version='1.0'?><x/>");
  writeFile(srv.path("imp/noext"), page);  // sniffed as HTML
  writeFile(srv.path("imp/n.txt"), page);
  writeFile(srv.path("imp/t.webm"), std::string("\x1a\x45\xdf\xa3", 4) + "webm");
  writeFile(srv.path("imp/t.mp4"), std::string("\0\0\0\x18", 4) + "ftypisom");
  writeFile(srv.path("imp/i.png"), "\x89PNG\r\n\x1a\n....");
  writeFile(srv.path("imp/track.html"), page);
  struct Case {
    std::string target;
    std::string type;
    bool sandboxed;
    bool nosniff;
  } cases[] = {
      {"/files/imp/p.html", "text/html; charset=utf-8", true, true},
      {"/files/imp/p.html?download=1", "text/html; charset=utf-8", true, true},
      {"/files/imp/p.svg", "image/svg+xml", true, true},
      {"/files/imp/p.xml", "text/xml; charset=utf-8", true, true},
      {"/files/imp/noext", "text/html; charset=utf-8", true, true},
      {"/files/imp/n.txt", "text/plain; charset=utf-8", false, true},
      {"/files/imp/t.webm", "video/webm", false, false},
      {"/files/imp/t.mp4", "video/mp4", false, false},
      {"/files/imp/i.png", "image/png", false, false},
      {"/api/video/track?path=imp/track.html", "text/html; charset=utf-8", true, true},
      {"/api/video/track?path=imp/t.webm", "video/webm", false, false},
  };
  for (const Case& c : cases) {
    // GET and HEAD must carry identical safety headers.
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + c.target);
      HttpReply r = srv.request(method, c.target);
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Type"), c.type);
      EXPECT_EQ(r.hasHeader("Content-Security-Policy"), c.sandboxed);
      if (c.sandboxed) {
        // HTML, SVG, XML and content sniffed as HTML get a sandbox policy plus nosniff. Plain text
        // gets only nosniff, and media and images get neither.
        EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox");
      }
      EXPECT_EQ(r.header("X-Content-Type-Options"), c.nosniff ? "nosniff" : "");
    }
  }
  // A range of a page is a page too.
  HttpReply part = srv.request("GET", "/files/imp/p.html", "", {{"Range", "bytes=0-5"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Security-Policy"), "sandbox");
  // The front end itself runs in the back end's origin.
  for (const char* front : {"/", "/web/"}) {
    HttpReply r = srv.get(front);
    EXPECT_EQ(r.status, 200) << front;
    EXPECT_FALSE(r.hasHeader("Content-Security-Policy")) << front;
  }
}

TEST(WorkspaceApi, SaveCreateAndTree) {
  Server srv;
  // Even a fresh workspace lists the projects folder.
  expectJSON(srv.get("/api/tree"), "{\"nodes\":[{\"name\":\"projects\",\"path\":\"projects\",\"dir\":true}]}\n", "fresh tree");

  // The leading .. is clamped at the workspace root, so the file lands at notas/a.md.
  expectJSON(srv.postJSON("/api/save", R"({"path":"../notas/a.md","content":"olá"})"), "{\"ok\":true}\n", "save");
  EXPECT_EQ(readFile(srv.path("notas/a.md")), "olá");
  EXPECT_EQ(srv.get("/files/notas/a.md").body, "olá");
  // An empty path is a bad body, a different refusal from a bad path.
  expectJSON(srv.postJSON("/api/save", R"({"path":"","content":"x"})"),
             "{\"message\":\"corpo inválido\",\"ok\":false}\n", "save without path");
  expectJSON(srv.postJSON("/api/save", R"({"path":"/","content":"X"})"),
             "{\"message\":\"caminho inválido\",\"ok\":false}\n", "save of the root");
  // Saving the root leaves no work file beside the workspace folder.
  EXPECT_FALSE(exists(tempBeside(srv.root())));
  // Names using the work-file prefixes are refused, including the capitalised import prefix.
  expectJSON(srv.postJSON("/api/save", R"({"path":"notas/.zm-tmp-a.md","content":"X"})"),
             "{\"message\":\"caminho inválido\",\"ok\":false}\n", "save under a work file's name");
  expectJSON(srv.postJSON("/api/create", R"({"path":"notas/.ZM-import-abcdef"})"),
             "{\"message\":\"caminho inválido\",\"ok\":false}\n", "folder under a work folder's name");

  // The path is cleaned: x/.. cancels and the double slash collapses, so docs/sub is created and
  // reported.
  expectJSON(srv.postJSON("/api/create", R"({"path":"x/../docs//sub","dir":true})"),
             "{\"ok\":true,\"path\":\"docs/sub\"}\n", "create");
  // Creating an existing folder succeeds and reports it again.
  expectJSON(srv.postJSON("/api/create", R"({"path":"docs/sub"})"), "{\"ok\":true,\"path\":\"docs/sub\"}\n", "again");
  HttpReply onFile = srv.postJSON("/api/create", R"({"path":"notas/a.md"})");
  // Only the refusal's shape is pinned, not its wording.
  EXPECT_NE(onFile.body.find("\"ok\":false"), std::string::npos) << onFile.body;
  EXPECT_NE(onFile.body.find("\"message\":\""), std::string::npos) << onFile.body;

  makeDirs(srv.path(".git/x"));
  makeDirs(srv.path("node_modules/y"));
  makeDirs(srv.path("Web"));
  // The tree lists folders only and skips .git and node_modules. Names are in byte order, so "Web"
  // comes before "docs".
  expectJSON(srv.get("/api/tree"),
             "{\"nodes\":[{\"name\":\"Web\",\"path\":\"Web\",\"dir\":true},"
             "{\"name\":\"docs\",\"path\":\"docs\",\"dir\":true,\"children\":[{\"name\":\"sub\",\"path\":\"docs/sub\","
             "\"dir\":true}]},"
             "{\"name\":\"notas\",\"path\":\"notas\",\"dir\":true},"
             "{\"name\":\"projects\",\"path\":\"projects\",\"dir\":true}]}\n",
             "tree");
}

TEST(WorkspaceApi, RecordingsIndex) {
  Server srv;
  makeDirs(srv.path("notes"));
  expectJSON(srv.get("/api/recordings?path=notes/a.md"), "{\"recordings\":[]}\n", "no index");
  // Stored beside the document as <doc>.recordings.json: keys sorted, two-space indent, "<"
  // escaped, and 3.0 written as 3.
  expectJSON(srv.postJSON("/api/recordings", R"({"path":"notes/a.md","recordings":[{"file":"v.mp4","seconds":3.0,"b":"<"}]})"),
             "{\"ok\":true}\n", "replace");
  EXPECT_EQ(readFile(srv.path("notes/a.md.recordings.json")),
            "{\n  \"recordings\": [\n    {\n      \"b\": \"\\u003c\",\n      \"file\": \"v.mp4\",\n      \"seconds\": 3\n"
            "    }\n  ]\n}");
  expectJSON(srv.get("/api/recordings?path=notes/a.md"),
             "{\"recordings\":[{\"b\":\"\\u003c\",\"file\":\"v.mp4\",\"seconds\":3}]}\n", "read back");
  // Any method but GET writes; a missing list is stored as null.
  expectJSON(srv.request("PUT", "/api/recordings", R"({"path":"notes/a.md"})"), "{\"ok\":true}\n", "put");
  expectJSON(srv.get("/api/recordings?path=notes/a.md"), "{\"recordings\":null}\n", "null list");
  // A document in a missing folder is refused, and the folder is not created.
  expectJSON(srv.postJSON("/api/recordings", R"({"path":"nope/a.md","recordings":[]})"), "{\"ok\":false}\n", "no folder");
  EXPECT_FALSE(exists(srv.path("nope")));
  // The root itself has no index: it would sit beside the workspace.
  expectJSON(srv.postJSON("/api/recordings", R"({"path":"/","recordings":[]})"), "{\"ok\":false}\n", "root write");
  expectJSON(srv.get("/api/recordings?path=%2F"), "{\"recordings\":[]}\n", "root read");
  EXPECT_FALSE(exists(srv.root() + ".recordings.json"));
}

// ---- jobs ----

TEST(WorkspaceApi, JobsListAndCancelErrors) {
  Server srv;
  expectJSON(srv.get("/api/video/jobs"), "{\"jobs\":[]}\n", "no jobs");
  // No body, an empty object, an empty id, an unknown id and a numeric id all give the same bare
  // ok:false.
  for (const char* body : {"", "{}", "{\"id\":\"\"}", "{\"id\":\"rnd-nada\"}", "{\"id\":7}"})
    expectJSON(srv.postJSON("/api/video/job/cancel", body), "{\"ok\":false}\n", body);
}

// ---- managed ffmpeg ----

TEST(WorkspaceApi, FFmpegFoundOnThisMachine) {
  Server srv;
  // Ready here with available false, and a download request just reports ready.
  expectJSON(srv.get("/api/ffmpeg/status"),
             "{\"available\":false,\"done\":0,\"downloading\":false,\"error\":\"\",\"ready\":true,\"total\":0}\n", "status");
  expectJSON(srv.postJSON("/api/ffmpeg/download", ""), "{\"ok\":true,\"ready\":true}\n", "download");
}

TEST(WorkspaceApi, FFmpegHiddenAndNoSourceOnThisPlatform) {
  // With ZV_NO_FFMPEG set, no download is offered, status is not ready, and no managed ffmpeg
  // folder appears.
  Server srv(ServerOptions{.env = {{"ZV_NO_FFMPEG", "1"}}});
  expectJSON(srv.postJSON("/api/ffmpeg/download", ""),
             "{\"message\":\"Sem build de ffmpeg para esta plataforma — instale o ffmpeg manualmente.\",\"ok\":false}\n",
             "refusal");
  expectJSON(srv.get("/api/ffmpeg/status"),
             "{\"available\":false,\"done\":0,\"downloading\":false,\"error\":\"\",\"ready\":false,\"total\":0}\n", "status");
  EXPECT_FALSE(exists(srv.path(".vexa-ffmpeg")));
}

// ---- language ----

TEST(WorkspaceApi, InterfaceLanguage) {
  Server srv;
  const std::string bad = "{\"message\":\"locale inválido\",\"ok\":false}\n";
  // No stored file reads as an empty locale, not an error.
  expectJSON(srv.get("/api/config/idioma"), "{\"config\":{\"locale\":\"\"},\"ok\":true}\n", "none");
  expectJSON(srv.postJSON("/api/config/idioma", R"({"locale":"zh-CN"})"), "{\"config\":{\"locale\":\"zh-CN\"},\"ok\":true}\n",
             "write");
  EXPECT_EQ(readFile(srv.path("idioma.json")), "{\n \"locale\": \"zh-CN\"\n}");
  // A bare language without a region is refused, as is an empty body.
  expectJSON(srv.postJSON("/api/config/idioma", R"({"locale":"zh"})"), bad, "zh");
  expectJSON(srv.postJSON("/api/config/idioma", ""), bad, "empty");
  // HEAD is handled as a write with no body. It is refused, and the stored locale stays as it was.
  EXPECT_EQ(srv.request("HEAD", "/api/config/idioma").status, 200);  // a write with no body: refused
  expectJSON(srv.get("/api/config/idioma"), "{\"config\":{\"locale\":\"zh-CN\"},\"ok\":true}\n", "unchanged");
  expectJSON(srv.request("PUT", "/api/config/idioma", R"({"locale":"ja"})"), "{\"config\":{\"locale\":\"ja\"},\"ok\":true}\n",
             "put");
  writeFile(srv.path("idioma.json"), "{\"locale\":\"pt-br\"}");
  // A hand-written file with a lowercase region is not accepted on read and reads as empty.
  expectJSON(srv.get("/api/config/idioma"), "{\"config\":{\"locale\":\"\"},\"ok\":true}\n", "wrong case");
}

// ---- debug ----

TEST(WorkspaceApi, SelftestAndPlaystat) {
  // The marker file decides run; its trimmed contents, if any, replace the project named in
  // ZV_SELFTEST_PROJ.
  Server srv(ServerOptions{.env = {{"ZV_SELFTEST_PROJ", "demo"}}});
  expectJSON(srv.get("/api/debug/selftest"), "{\"proj\":\"demo\",\"run\":false}\n", "off");
  writeFile(srv.path(".zv-selftest"), "");
  expectJSON(srv.get("/api/debug/selftest"), "{\"proj\":\"demo\",\"run\":true}\n", "empty marker");
  writeFile(srv.path(".zv-selftest"), "  projects/x \n");
  expectJSON(srv.get("/api/debug/selftest"), "{\"proj\":\"projects/x\",\"run\":true}\n", "named");

  // Each report is trimmed and has CR and LF replaced by spaces, so one report cannot forge an
  // extra log line.
  for (const char* report : {"  a  ", "", "fps=30\r\n[forged] line"}) {
    HttpReply r = srv.request("POST", "/api/debug/playstat", report);
    EXPECT_EQ(r.status, 204) << report;
    EXPECT_EQ(r.body, "") << report;
  }
  // One line per report in the file, including the empty one.
  EXPECT_EQ(readFile(srv.path(".playstat.log")), "a\n\nfps=30  [forged] line\n");
  ASSERT_TRUE(srv.waitLog("[playstat] fps=30  [forged] line\n"));
  std::string log = srv.log();
  EXPECT_NE(log.find(" [playstat] a\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" [playstat] \n"), std::string::npos) << log;
}

// ---- feedback ----

TEST(WorkspaceFeedback, ForwardsThePayload) {
  FakeService svc(answer("201 Created"));
  ASSERT_TRUE(svc.bound());
  // The base URL is trimmed of spaces and trailing slashes before /feedback is added.
  Server srv(ServerOptions{.env = {{"ZV_LICENSE_URL", " " + svc.base() + "// "},
                                   {"ZV_APP_VERSION", "2.0.1"},
                                   {"ZV_MACHINE_ID", "m-1"}}});
  expectJSON(srv.postJSON("/api/feedback", R"({"message":"  gostei <muito>  ","email":" a@b.c ","ctx":"render"})"),
             "{\"ok\":true}\n", "sent");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].rfind("POST /feedback HTTP/1.1\r\n", 0), 0u) << reqs[0];
  EXPECT_NE(reqs[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos) << reqs[0];
  std::string body = bodyOf(reqs[0]);
  if (!body.empty() && body.back() == '\n') body.pop_back();
  // Keys sorted, message and email trimmed, "<" escaped, and version and machine id taken from the
  // environment. Platform is reported as darwin.
  EXPECT_EQ(body,
            "{\"appVer\":\"2.0.1\",\"ctx\":\"render\",\"email\":\"a@b.c\",\"machineId\":\"m-1\",\"message\":\"gostei "
            "\\u003cmuito\\u003e\",\"platform\":\"darwin\"}");

  // The message is cut to its first 4000 bytes; an empty one never reaches the service.
  expectJSON(srv.postJSON("/api/feedback", "{\"message\":\"" + std::string(5000, 'm') + "\"}"), "{\"ok\":true}\n", "long");
  // A message that is empty after trimming, or is not a string, never reaches the service, so only
  // two requests arrive.
  expectJSON(srv.postJSON("/api/feedback", R"({"message":"   "})"), "{\"message\":\"Feedback vazio.\",\"ok\":false}\n",
             "empty");
  expectJSON(srv.postJSON("/api/feedback", R"({"message":1})"), "{\"message\":\"JSON inválido.\",\"ok\":false}\n", "bad");
  reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(bodyOf(reqs[1]).find("\"message\":\"" + std::string(4000, 'm') + "\""), std::string::npos);
}

TEST(WorkspaceFeedback, RefusalAndOutage) {
  FakeService svc(answer("404 Not Found"));
  ASSERT_TRUE(svc.bound());
  {
    Server srv(ServerOptions{.env = {{"ZV_LICENSE_URL", svc.base()}}});
    // A refusing status is reported with its status text.
    expectJSON(srv.postJSON("/api/feedback", R"({"message":"x"})"),
               "{\"message\":\"O servidor recusou o feedback (404 Not Found).\",\"ok\":false}\n", "404");
  }
  std::string closedBase;
  {
    FakeService gone(answer("200 OK"));
    // Once `gone` is destroyed, its listening socket is closed and connecting to it fails, which
    // gives the outage reply.
    closedBase = gone.base();
  }
  Server srv(ServerOptions{.env = {{"ZV_LICENSE_URL", closedBase}}});
  expectJSON(srv.postJSON("/api/feedback", R"({"message":"x"})"),
             "{\"message\":\"Servidor de feedback fora do ar — tente mais tarde.\",\"ok\":false}\n", "down");
}

TEST(WorkspaceFeedback, RedirectIsFollowedAndTheLastStatusCounts) {
  std::atomic<int> n{0};
  // The first connection redirects; the second answers 500.
  FakeService svc([&](int fd) {
    if (n++ == 0) {
      sendAll(fd, "HTTP/1.1 307 Temporary Redirect\r\nLocation: /v2/feedback\r\nContent-Length: 0\r\n\r\n");
    } else {
      sendAll(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    }
  });
  Server srv(ServerOptions{.env = {{"ZV_LICENSE_URL", svc.base()}}});
  expectJSON(srv.postJSON("/api/feedback", R"({"message":"x"})"),
             "{\"message\":\"O servidor recusou o feedback (500 Internal Server Error).\",\"ok\":false}\n", "redirected");
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The redirect is followed with POST to the Location path, and its final status decides the
  // reply.
  EXPECT_EQ(reqs[1].rfind("POST /v2/feedback ", 0), 0u) << reqs[1];
}

TEST(WorkspaceFeedback, DefaultServiceIsLoopback8787) {
  FakeService svc(answer("200 OK"), 8787);
  if (!svc.bound()) GTEST_SKIP() << "port 8787 is taken on this machine";
  Server srv;
  expectJSON(srv.postJSON("/api/feedback", R"({"message":"x"})"), "{\"ok\":true}\n", "default");
  EXPECT_EQ(svc.requests().size(), 1u);
}

TEST(WorkspaceFeedback, TheStatusDecidesWithoutReadingTheBody) {
  // The service sends its head and part of a body that never ends: the answer must not wait
  // for that body, whether the status accepts or refuses.
  struct Case {
    const char* statusLine;
    const char* want;
  } cases[] = {
      {"200 OK", "{\"ok\":true}\n"},
      {"500 Internal Server Error",
       "{\"message\":\"O servidor recusou o feedback (500 Internal Server Error).\",\"ok\":false}\n"},
  };
  for (const auto& c : cases) {
    // Declared before svc so they outlive its thread; the script waits on them.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    FakeService svc([&](int fd) {
      // Claims 100 body bytes but sends 7, then holds the connection open for up to 30 s.
      sendAll(fd, std::string("HTTP/1.1 ") + c.statusLine + "\r\nContent-Length: 100\r\n\r\npartial");
      std::unique_lock<std::mutex> l(mu);
      cv.wait_for(l, 30s, [&] { return release; });
    });
    Server srv(ServerOptions{.env = {{"ZV_LICENSE_URL", svc.base()}}});
    auto t0 = std::chrono::steady_clock::now();
    expectJSON(srv.postJSON("/api/feedback", R"({"message":"x"})"), c.want, c.statusLine);
    // Well under the 30 s the script would hold the connection.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.statusLine;
    {
      std::lock_guard<std::mutex> l(mu);
      // Releases the script so the service's destructor can join at the end of the iteration.
      release = true;
    }
    cv.notify_all();
  }
}

TEST(WorkspaceFeedback, TenSecondsForTheWholeExchange) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The script blocks for up to 30 s, so the request is read but never answered.
  FakeService svc([&](int) {  // reads the request, never answers
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, 30s, [&] { return release; });
  });
  Server srv(ServerOptions{.env = {{"ZV_LICENSE_URL", svc.base()}}});
  auto t0 = std::chrono::steady_clock::now();
  expectJSON(srv.postJSON("/api/feedback", R"({"message":"x"})"),
             "{\"message\":\"Servidor de feedback fora do ar — tente mais tarde.\",\"ok\":false}\n", "silent");
  auto took = std::chrono::steady_clock::now() - t0;
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  // The server gives up after about ten seconds; the window allows for scheduling slack.
  EXPECT_GE(took, 9s);
  EXPECT_LE(took, 15s);
}

}  // namespace
}  // namespace zm::testing
