// Broken and hostile clients against the real server: oversized and malformed headers, invalid
// UTF-8, bodies cut short or framed wrongly, silent and trickling connections. Each gets a clear
// error or a closed connection, nothing is written that should not be, and the server goes on
// answering everyone else.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/zip_writer.h"
#include "tests/harness.h"

namespace zm::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Sends `bytes` on a new connection, then (when `hangUp`) closes the sending side, and returns
// everything read until the server closes or `limit` passes.
std::string exchange(int port, const std::string& bytes, bool hangUp, milliseconds limit = milliseconds(5000)) {
  int s = connectLoopback(port);
  if (s < 0) return "";
  sendAll(s, bytes);
  if (hangUp) shutdown(s, SHUT_WR);
  std::string out;
  auto until = Clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // A whole reply with a length is enough; the connection may stay open for the next one.
    size_t end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      HttpReply r = parseReply(out);
      if (r.status >= 200 && r.hasHeader("Content-Length") &&
          out.size() >= end + 4 + std::stoul(r.header("Content-Length")))
        break;
    }
  }
  close(s);
  return out;
}

std::string post(const std::string& target, const std::string& headers, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n" + body;
}

std::string withLength(const std::string& target, const std::string& body) {
  return post(target, "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n", body);
}

// The server still answers an ordinary request, quickly.
void expectServing(Server& srv, const std::string& what) {
  auto t0 = Clock::now();
  HttpReply r = srv.get("/api/config/idioma");
  EXPECT_EQ(r.status, 200) << "after " << what;
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "after " << what;
}

TEST(HostileInput, BrokenRequestsTable) {
  Server srv;
  writeFile(srv.path("docs/keep.md"), "old text");
  writeFile(srv.path("docs/.zm-tmp-keep.md"), "a writer's work file");
  const std::string bigHeader(70 << 10, 'h');
  const std::string ownOrigin = "http://127.0.0.1:" + std::to_string(srv.port());
  struct Case {
    const char* name;
    std::string bytes;
    bool hangUp;           // the client stops sending (a cut body)
    std::vector<int> ok;   // statuses allowed; 0: the server may also close without a reply
    const char* mustNotExist;  // a workspace file that must not appear ("" for none)
  } cases[] = {
      {"header over the limit", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + bigHeader + "\r\n\r\n", false,
       {400, 431, 0}, ""},
      {"many headers over the limit",
       [&] {
         std::string s = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
         for (int i = 0; i < 9000; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
         return s + "\r\n";
       }(),
       false, {400, 431, 0}, ""},
      {"NUL in a header value", std::string("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\0b\r\n\r\n", 45), false,
       {400}, ""},
      {"bare CR in a header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\rb\r\n\r\n", false, {400}, ""},
      {"bare CR ending a header line", "GET / HTTP/1.1\r\nHost: 127.0.0.1\rX-A: b\r\n\r\n", false, {400}, ""},
      {"invalid UTF-8 in the path", "GET /files/\xff\xfe%C3%28.md HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false,
       {400, 404}, ""},
      {"invalid UTF-8 escaped in the path", "GET /files/%FF%FE%C3%28.md HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false,
       {404}, ""},
      {"NUL in a front-end path", "GET /web/index%00.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, {404}, ""},
      {"NUL in a plugin path", "GET /plugins/p%00/main.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, {404}, ""},
      {"NUL in a workspace file path", "GET /files/docs/keep.md%00.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false,
       {404}, ""},
      {"invalid UTF-8 in the query", "GET /api/recordings?path=%FF%C3%28 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       false, {200}, ""},
      {"invalid UTF-8 in a chunk query",
       withLength("/api/rec/chunk?rec=%FF%C3%28&kind=screen&offset=0", "abc"), false, {400}, ""},
      {"invalid UTF-8 in a JSON key", withLength("/api/save", "{\"pa\xfft\xffh\":\"docs/x.md\",\"content\":\"x\"}"),
       false, {200}, "docs/x.md"},
      {"JSON cut short", withLength("/api/save", "{\"path\":\"docs/cut.md\",\"content\":\"abc"), false, {200},
       "docs/cut.md"},
      {"body shorter than its length, then hang-up",
       post("/api/save", "Content-Length: 100\r\n", "{\"path\":\"docs/short.md\",\"content\":\"x\"}"), true,
       {200, 400, 0}, "docs/short.md"},
      {"chunked body cut mid-chunk",
       post("/api/save", "Transfer-Encoding: chunked\r\n", "40\r\n{\"path\":\"docs/mid.md\",\"content\":\"x\"}"), true,
       {200, 400, 0}, "docs/mid.md"},
      {"chunked body with a wrong size line",
       post("/api/save", "Transfer-Encoding: chunked\r\n",
            "zz\r\n{\"path\":\"docs/bad.md\",\"content\":\"x\"}\r\n0\r\n\r\n"),
       false, {200, 400, 0}, "docs/bad.md"},
      {"chunked body whose size line overstates",
       post("/api/save", "Transfer-Encoding: chunked\r\n",
            "ffffffffffffffffff\r\n{\"path\":\"docs/huge.md\",\"content\":\"x\"}\r\n0\r\n\r\n"),
       false, {200, 400, 0}, "docs/huge.md"},
      {"both a length and chunked framing",
       post("/api/save", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
            "2d\r\n{\"path\":\"docs/both.md\",\"content\":\"smuggled\"}\r\n0\r\n\r\n"),
       false, {400}, "docs/both.md"},
      {"two different lengths",
       post("/api/save", "Content-Length: 5\r\nContent-Length: 6\r\n", "{}{}{}"), false, {400}, ""},
      {"negative length", post("/api/save", "Content-Length: -1\r\n", ""), false, {400}, ""},
      {"request line without a version", "GET /\r\n\r\n", false, {400, 0}, ""},
      {"absurd method and target", "G\x01T /\x7f HTTP/1.1\r\n\r\n", false, {400}, ""},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, {400, 404, 0}, ""},
      // A coding other than chunked would leave the body to be read as the next request.
      {"gzip transfer coding smuggling a request",
       post("/api/save", "Transfer-Encoding: gzip\r\n",
            withLength("/api/save", "{\"path\":\"docs/te.md\",\"content\":\"smuggled\"}")),
       false, {501}, "docs/te.md"},
      {"chunked then gzip",
       post("/api/save", "Transfer-Encoding: chunked, gzip\r\n",
            withLength("/api/save", "{\"path\":\"docs/te2.md\",\"content\":\"smuggled\"}")),
       false, {501}, "docs/te2.md"},
      // Repeated guard fields, even when the first would pass.
      {"two Host fields",
       "POST /api/save HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nContent-Length: 38\r\n\r\n"
       "{\"path\":\"docs/h2.md\",\"content\":\"x\"}",
       false, {400, 403}, "docs/h2.md"},
      {"two Origin fields",
       post("/api/save", "Origin: " + ownOrigin + "\r\nOrigin: http://evil.example\r\nContent-Length: 38\r\n",
            "{\"path\":\"docs/o2.md\",\"content\":\"x\"}"),
       false, {400, 403}, "docs/o2.md"},
      {"two Sec-Fetch-Site fields",
       post("/api/save", "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\nContent-Length: 38\r\n",
            "{\"path\":\"docs/s2.md\",\"content\":\"x\"}"),
       false, {400, 403}, "docs/s2.md"},
      // Names with the work marker are the server's: a client's file under one would be swept.
      {"work marker in a saved path", withLength("/api/save", R"({"path":"projects/p1/.zm-tmp-notas.txt","content":"x"})"),
       false, {200}, "projects/p1/.zm-tmp-notas.txt"},
      {"work marker in capitals behind a backslash", withLength("/api/save", R"({"path":"docs\\.ZM-OUT-x.md","content":"x"})"),
       false, {200}, "docs/.ZM-OUT-x.md"},
      {"work marker as a folder of the path", withLength("/api/save", R"({"path":".zm-import-a1b2c3/a.md","content":"x"})"),
       false, {200}, ".zm-import-a1b2c3"},
      {"work marker as a created folder", withLength("/api/create", R"({"path":"projects/.zm-import-a1b2c3"})"), false,
       {200}, "projects/.zm-import-a1b2c3"},
      {"work marker in a recordings index", withLength("/api/recordings", R"({"path":"docs/.zm-tmp-a.md","recordings":[]})"),
       false, {200}, "docs/.zm-tmp-a.md.recordings.json"},
      {"work marker as a take", withLength("/api/rec/chunk?rec=.zm-import-a1b2c3&kind=screen&offset=0", "abc"), false,
       {400}, "projects/.zm-import-a1b2c3"},
      {"work marker as a call recording", withLength("/api/call/chunk?recordingId=.Zm-tmp-r&kind=mic&offset=0", "abc"),
       false, {400}, "recordings/.Zm-tmp-r"},
      {"reading a work file", "GET /files/docs/.zm-tmp-keep.md HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, {404}, ""},
      {"Host with a port that is no number",
       "POST /api/save HTTP/1.1\r\nHost: 127.0.0.1:80@evil.example\r\nContent-Length: 38\r\n\r\n"
       "{\"path\":\"docs/hp.md\",\"content\":\"x\"}",
       false, {403}, "docs/hp.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = exchange(srv.port(), c.bytes, c.hangUp);
    HttpReply r = parseReply(raw);
    bool allowed = false;
    for (int s : c.ok) allowed = allowed || s == r.status;
    EXPECT_TRUE(allowed) << "status " << r.status << ": " << raw.substr(0, 300);
    if (r.status == 200) {
      EXPECT_EQ(r.body.find("\"ok\":true"), std::string::npos) << r.body;
    }
    if (*c.mustNotExist) {
      EXPECT_FALSE(exists(srv.path(c.mustNotExist))) << c.mustNotExist;
    }
    expectServing(srv, c.name);
  }
  EXPECT_EQ(readFile(srv.path("docs/keep.md")), "old text");
  EXPECT_EQ(readFile(srv.path("docs/.zm-tmp-keep.md")), "a writer's work file");
}

TEST(HostileInput, InvalidUtf8InAJSONStringIsStoredAsReplacementCharacters) {
  Server srv;
  HttpReply r = srv.postJSON("/api/save", "{\"path\":\"docs/u.md\",\"content\":\"a\xff\xc3(b\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"ok\":true"), std::string::npos) << r.body;
  EXPECT_EQ(readFile(srv.path("docs/u.md")), "a\xEF\xBF\xBD\xEF\xBF\xBD(b");
}

TEST(HostileInput, CutChunkUploadsKeepOnlyBytesThatArrivedInTheirPlace) {
  Server srv;
  const std::string target = "/api/rec/chunk?rec=cut1&kind=screen&offset=0";
  // A length body cut short: the bytes that arrived are kept where they belong (the recorder
  // resumes from the size it is told), and nothing else.
  exchange(srv.port(), post(target, "Content-Length: 1000\r\n", std::string(300, 'a')), true);
  // A chunked body whose second size line is broken: the first chunk stays, the framing never
  // reaches the file.
  exchange(srv.port(),
           post("/api/rec/chunk?rec=cut2&kind=screen&offset=0", "Transfer-Encoding: chunked\r\n",
                "10\r\n0123456789abcdef\r\nzz\r\nXXXX\r\n0\r\n\r\n"),
           false);
  // Cut in the middle of a chunk.
  exchange(srv.port(),
           post("/api/rec/chunk?rec=cut3&kind=screen&offset=0", "Transfer-Encoding: chunked\r\n",
                "20\r\n0123456789"),
           true);
  // Files may lag the last bytes by a moment after the connection closed.
  auto settled = [&](const std::string& rel, const std::string& want) {
    for (int i = 0; i < 100 && readFile(srv.path(rel)) != want; ++i) usleep(20 * 1000);
    return readFile(srv.path(rel));
  };
  EXPECT_EQ(settled("projects/cut1/tela.webm", std::string(300, 'a')), std::string(300, 'a'));
  EXPECT_EQ(settled("projects/cut2/tela.webm", "0123456789abcdef"), "0123456789abcdef");
  EXPECT_EQ(settled("projects/cut3/tela.webm", "0123456789"), "0123456789");
  // The recorder's resume: the next offset past the size is refused with the size.
  HttpReply r = srv.request("POST", "/api/rec/chunk?rec=cut1&kind=screen&offset=1000", "z");
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.body.find("\"tamanho\":300"), std::string::npos) << r.body;
}

// With the stack that a thread gets by default on some systems (512 KiB), nesting far past the
// limit is refused and the deepest accepted value is stored and written back; an object of
// 100,000 keys takes no longer than its size warrants.
TEST(HostileInput, DeepAndWideJSONOnSmallStacks) {
  ServerOptions opts;
  opts.stackLimitBytes = 512 << 10;
  Server srv(opts);
  makeDirs(srv.path("docs"));
  auto nested = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  struct Case {
    const char* name;
    std::string body;
    bool stored;
  } cases[] = {
      {"2,000 unclosed brackets", std::string(2000, '['), false},
      {"2,000 closed brackets", nested(2000), false},
      {"too deep inside the list", "{\"path\":\"docs/deep.md\",\"recordings\":" + nested(256) + "}", false},
      {"deepest accepted", "{\"path\":\"docs/deep.md\",\"recordings\":" + nested(255) + "}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = srv.postJSON("/api/recordings", c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.stored ? "{\"ok\":true}\n" : "{\"ok\":false}\n");
    expectServing(srv, c.name);
  }
  HttpReply back = srv.get("/api/recordings?path=docs/deep.md");
  EXPECT_EQ(back.body, "{\"recordings\":" + nested(255) + "}\n");

  std::string wide = "{\"path\":\"docs/wide.md\",\"recordings\":[{";
  for (int i = 0; i < 100000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  wide += "}]}";
  auto t0 = Clock::now();
  HttpReply r = srv.postJSON("/api/recordings", wide);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  HttpReply listed = srv.get("/api/recordings?path=docs/wide.md");
  // A search of the members on every insert took over ten seconds here; the two take well under
  // one, so this bound only catches that. The release build is where it is checked: the
  // unoptimised AddressSanitizer server took 12 s for the sound parse on a loaded machine.
#if defined(__SANITIZE_ADDRESS__)
  constexpr auto kWideLimit = std::chrono::seconds(60);
#else
  constexpr auto kWideLimit = std::chrono::seconds(8);
#endif
  EXPECT_LT(Clock::now() - t0, kWideLimit);
  EXPECT_NE(listed.body.find("\"k99999\":99999}"), std::string::npos) << listed.body.size();
  expectServing(srv, "the wide object");
}

// A body longer than its endpoint's cap gets the endpoint's failure reply without being read:
// only the head and a few bytes of a 100 MB body are sent, and the reply comes at once.
TEST(HostileInput, BodiesOverTheirCapAreRefusedUnread) {
  Server srv;
  struct Case {
    const char* target;
    std::string head;  // framing header fields
    std::string sent;  // the body bytes actually sent
    int status;
    const char* body;
  } cases[] = {
      {"/api/video/job/cancel", "Content-Length: 100000000\r\n", "{\"id\":\"rnd-x\"", 200, "{\"ok\":false}\n"},
      {"/api/video/job/cancel", "Transfer-Encoding: chunked\r\n",
       "2000\r\n{\"id\":\"rnd-x\"," + std::string(0x2000 - 13, ' ') + "\r\n", 200, "{\"ok\":false}\n"},
      {"/api/save", "Content-Length: 100000000\r\n", "{\"path\":\"docs/big.md\"", 200,
       "{\"message\":\"corpo inválido\",\"ok\":false}\n"},
      {"/api/rec/finish", "Content-Length: 100000000\r\n", "{\"rec\":\"rec_big\"", 400, "json inválido\n"},
      {"/api/call/import", "Content-Length: 100000000\r\n", "{", 200,
       "{\"message\":\"corpo inválido\",\"ok\":false}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.head);
    auto t0 = Clock::now();
    HttpReply r = parseReply(exchange(srv.port(), post(c.target, c.head, c.sent), false));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3)) << "the reply waited for the body";
    expectServing(srv, c.target);
  }
  EXPECT_FALSE(exists(srv.path("docs/big.md")));
}

TEST(HostileInput, SilentAndTricklingClientsDoNotHoldUpOthers) {
  Server srv;
  // A client that connects and sends nothing, one that stops mid-header.
  int silent = connectLoopback(srv.port());
  int halfHeader = connectLoopback(srv.port());
  ASSERT_GE(silent, 0);
  ASSERT_GE(halfHeader, 0);
  const char partial[] = "GET /api/config/idioma HTTP/1.1\r\nHost: 127.";
  ASSERT_GT(send(halfHeader, partial, sizeof partial - 1, MSG_NOSIGNAL), 0);

  // 64 uploads that trickle a byte at a time.
  constexpr int kSlow = 64;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    int s = connectLoopback(srv.port());
    ASSERT_GE(s, 0);
    std::string head = "POST /api/call/chunk?recordingId=rec_slow" + std::to_string(i) +
                       "&kind=mic&offset=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n";
    ASSERT_EQ(send(s, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    slow.push_back(s);
  }
  milliseconds worst{0};
  for (int round = 0; round < 10; ++round) {
    for (int s : slow) ASSERT_EQ(send(s, "s", 1, MSG_NOSIGNAL), 1);
    auto t0 = Clock::now();
    HttpReply r = srv.get("/api/config/idioma");
    worst = std::max(worst, std::chrono::duration_cast<milliseconds>(Clock::now() - t0));
    EXPECT_EQ(r.status, 200);
    usleep(50 * 1000);
  }
  // Blocked behind the trickles, it would wait for their bodies: never, here (60 s idle limit).
  EXPECT_LT(worst.count(), 5000) << "a fast request waited behind trickling uploads";

  // The trickled bytes are on disk, nothing more, once the uploads are abandoned.
  for (int s : slow) close(s);
  close(silent);
  close(halfHeader);
  for (int i = 0; i < kSlow; i += 21) {
    std::string rel = "recordings/rec_slow" + std::to_string(i) + "/mic.mp4";
    for (int k = 0; k < 100 && readFile(srv.path(rel)).size() < 10; ++k) usleep(20 * 1000);
    EXPECT_EQ(readFile(srv.path(rel)), std::string(10, 's')) << rel;
  }
  expectServing(srv, "abandoned uploads");
}

// A text playlist saved under a media name names a video outside the workspace. Whatever takes
// the file (a chunk, a save, a camera import, a bundle, a compose), ffmpeg and ffprobe must not
// follow it: no reply and no file of the workspace may carry anything of the outside video.
TEST(HostileInput, PlaylistsUnderMediaNamesOpenNothingElse) {
  TempDir outside;
  const std::string marker = "OUTSIDE-VIDEO-7731";
  const std::string secret = outside / "secret.mp4";
  ASSERT_EQ(sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=10:duration=3 -pix_fmt yuv420p "
               "-metadata title=" + marker + " '" + secret + "'"),
            0);
  const std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:3\n#EXTINF:3.0,\n" + secret + "\n#EXT-X-ENDLIST\n";
  Server srv;
  auto post = [&](const std::string& target, const Multipart& m) {
    return srv.request("POST", target, m.body(), {{"Content-Type", m.contentType()}}).body;
  };
  std::vector<std::string> replies;

  // A take streamed through the chunk endpoint: the proxy and the orphan listing.
  HttpReply chunk = srv.request("POST", "/api/rec/chunk?rec=take&kind=screen&offset=0", playlist);
  ASSERT_EQ(chunk.status, 200) << chunk.body;
  replies.push_back(srv.get("/api/video/proxy?path=projects/take/tela.webm").body);
  EXPECT_EQ(replies.back().find("\"ok\":true"), std::string::npos) << replies.back();
  replies.push_back(srv.get("/api/rec/orphans").body);
  EXPECT_NE(replies.back().find("\"durationMs\":0,\"hasCamera\":false,\"height\":0,"), std::string::npos)
      << replies.back();
  EXPECT_NE(replies.back().find("\"width\":0}"), std::string::npos) << replies.back();

  // A project save and a camera import: the remux fails, the upload is kept as it came, and the
  // background proxies that follow fail too.
  Multipart save;
  save.field("dir", "projects/saved").field("projeto", "{}").file("screen", "tela.webm", playlist);
  replies.push_back(post("/api/video/project", save));
  EXPECT_NE(replies.back().find("\"ok\":true"), std::string::npos) << replies.back();
  EXPECT_TRUE(srv.waitLog("[proxy] pregen tela.webm falhou", std::chrono::seconds(60)));
  Multipart cam;
  cam.field("dir", "projects/cam").field("name", "camera.webm").file("file", "camera.webm", playlist);
  replies.push_back(post("/api/video/camera", cam));
  EXPECT_NE(replies.back().find("\"ok\":true"), std::string::npos) << replies.back();
  EXPECT_TRUE(srv.waitLog("[proxy] pregen camera.webm falhou", std::chrono::seconds(60)));
  EXPECT_EQ(readFile(srv.path("projects/cam/camera.webm")), playlist);

  // A shared bundle that the victim imports and opens.
  std::string bundle;
  ZipWriter zip([&](const char* d, size_t n) {
    bundle.append(d, n);
    return true;
  });
  for (const char* name : {"projeto.json", "tela.webm"}) {
    ASSERT_TRUE(zip.begin({.name = name, .hasMode = true, .mode = S_IFREG | 0644}));
    ASSERT_TRUE(zip.write(std::string(name) == "projeto.json" ? std::string("{}") : playlist));
    ASSERT_TRUE(zip.end(false));
  }
  ASSERT_TRUE(zip.close());
  Multipart imp;
  imp.file("bundle", "shared.zembo", bundle);
  replies.push_back(post("/api/project/import", imp));
  EXPECT_NE(replies.back().find("\"dir\":\"projects/shared\""), std::string::npos) << replies.back();
  replies.push_back(srv.get("/api/video/proxy?path=projects/shared/tela.webm").body);
  EXPECT_EQ(replies.back().find("\"ok\":true"), std::string::npos) << replies.back();

  // A reaction compose of one take.
  Multipart compose;
  compose.field("dir", "projects/react").field("meta", "[{\"t0\":0,\"dur\":3}]").file("seg0", "seg0.webm", playlist);
  replies.push_back(post("/api/video/camera/compose", compose));
  EXPECT_NE(replies.back().find("ffmpeg falhou ao montar a rea"), std::string::npos) << replies.back();

  // Nothing of the outside video anywhere: no proxy, no remux, no size or length of it.
  for (const std::string& r : replies) {
    for (const char* leak : {"176", "144", "3000", "2999", "OUTSIDE"}) EXPECT_EQ(r.find(leak), std::string::npos) << r;
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(srv.root())) {
    if (!e.is_regular_file()) continue;
    std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".proxy.mp4"), std::string::npos) << e.path();
    EXPECT_EQ(readFile(e.path().string()).find(marker), std::string::npos) << e.path();
  }
}

// The other lists ffmpeg follows: an ffconcat file (probed by content) naming a video beside
// it, and a concat script. Neither turns into a proxy.
TEST(HostileInput, ConcatListsUnderMediaNamesOpenNothingElse) {
  Server srv;
  makeDirs(srv.path("projects/c"));
  ASSERT_EQ(sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=176x144:rate=10:duration=1 -pix_fmt yuv420p '" +
               srv.path("projects/c/inner.mp4") + "'"),
            0);
  for (const char* list : {"ffconcat version 1.0\nfile inner.mp4\n", "file 'inner.mp4'\n"}) {
    writeFile(srv.path("projects/c/tela.webm"), list);
    std::string r = srv.get("/api/video/proxy?path=projects/c/tela.webm").body;
    EXPECT_EQ(r.find("\"ok\":true"), std::string::npos) << list << r;
    EXPECT_FALSE(exists(srv.path("projects/c/tela.proxy.mp4"))) << list;
  }
}

}  // namespace
}  // namespace zm::testing
