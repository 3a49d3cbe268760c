// Project bundles over real HTTP: the export streamed by the running server and read back with
// libzip field by field, its refusals, the import of uploads in memory and spilled to disk, and
// the round trip between the two.
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bundle/zip_testing.h"
#include "bundle/zip_writer.h"
#include "core/work_files.h"
#include "tests/harness.h"

namespace zm::testing {
namespace {

// The same seed always gives the same bytes, so a test can rebuild and compare content. Each char
// keeps only the low byte of one engine draw. Random data barely compresses, so entries stay close
// to their full size.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The error_code overload turns a missing folder into an empty list instead of an exception.
// Sorting lets results be compared with literal vectors.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A text field named outro goes ahead of the file part, so every import here also has to pass over
// a part that is not the bundle.
HttpReply upload(Server& s, const std::string& filename, const std::string& data) {
  Multipart m;
  m.field("outro", "x").file("bundle", filename, data);
  return s.request("POST", "/api/project/import", m.body(), {{"Content-Type", m.contentType()}});
}

// A bundle made by hand: the writer stands in for another workspace's export or a hostile tool.
std::string makeBundle(const std::vector<std::pair<std::string, std::string>>& entries, int damaged = -1) {
  std::string out;
  // The sink collects every piece in out and never reports failure, so any false from the writer
  // comes from the writer itself.
  ZipWriter zip([&](const char* d, size_t n) {
    out.append(d, n);
    return true;
  });
  for (size_t i = 0; i < entries.size(); ++i) {
    // Every entry is written as a regular file with mode 0644.
    EXPECT_TRUE(zip.begin({.name = entries[i].first, .hasMode = true, .mode = S_IFREG | 0644}));
    EXPECT_TRUE(zip.write(entries[i].second));
    // Only the entry whose index equals damaged is ended with true. The default of -1 matches no
    // index. The spill test expects the server to answer such an entry with a CRC error.
    EXPECT_TRUE(zip.end(static_cast<int>(i) == damaged));
  }
  EXPECT_TRUE(zip.close());
  return out;
}

class BundleTest : public ::testing::Test {
 protected:
  // spill_ is declared before server_, so it is built first and its path exists when it is handed
  // over as TMPDIR. Swapping the two fields would pass the path of an unbuilt TempDir.
  BundleTest() : server_(ServerOptions{.env = {{"TMPDIR", spill_.path()}}}) {}
  // The server's own folder in its temporary folder, where spilled uploads come and go.
  std::string serverTemp() {
    // The server makes exactly one folder of its own inside spill_. If that count is wrong, the
    // EXPECT records the failure and spill_ itself is listed, so the test can go on.
    std::vector<std::string> names = listDir(spill_.path());
    EXPECT_EQ(names.size(), 1u);
    return names.size() == 1 ? spill_ / names[0] : spill_.path();
  }
  TempDir spill_;  // the server's temporary folder
  Server server_;
};

TEST_F(BundleTest, ExportStreamsTheProjectFieldByField) {
  std::string dir = server_.path("projects/demo");
  // 3 << 20 is 3 MiB of seed-11 bytes, later compared with the entry read back.
  std::string tela = randomBytes(3 << 20, 11);
  writeFile(dir + "/projeto.json", R"({"norvVideoProject":1,"name":"Meu Vídeo Final"})");
  writeFile(dir + "/tela.webm", tela);
  writeFile(dir + "/tela.proxy.mp4", "proxy");
  // A stale zembo.json on disk must not reach the bundle; the server writes its own.
  writeFile(dir + "/zembo.json", "velho");
  writeFile(dir + "/sub/camera.webm", "dentro");
  // A FIFO cannot be streamed, so the export has to skip it. The log line awaited at the end of
  // the test shows that it did.
  ASSERT_EQ(mkfifo((dir + "/fila").c_str(), 0644), 0);
  // The read-only mode must reappear in the entry's external attributes.
  chmod((dir + "/tela.webm").c_str(), 0444);
  // atime and mtime are set to one fixed instant, so both the DOS fields and the timestamp extra
  // have known values.
  struct timeval tv[2] = {{1709642096, 0}, {1709642096, 0}};
  ASSERT_EQ(utimes((dir + "/projeto.json").c_str(), tv), 0);

  HttpReply r = server_.get("/api/project/export?dir=projects/demo");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  // The name comes from the document's "name", not from the folder. Spaces and the accented letter
  // each end up as a hyphen.
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"meu-v-deo-final.zembo\"");
  // Without Content-Length the body is sent while the archive is still being built.
  EXPECT_FALSE(r.hasHeader("Content-Length")) << "streamed while built";

  auto back = readWithLibzip(r.body);
  ASSERT_TRUE(back);
  // Only three entries come back: the server's manifest first, then the document, then the media.
  // The proxy, the subfolder file, the FIFO and the old zembo.json are all left out.
  ASSERT_EQ(back->size(), 3u);
  EXPECT_EQ((*back)[0].name, "zembo.json");
  EXPECT_EQ((*back)[0].data, "{\"app\":\"zemlo\",\"format\":\"zembo\",\"slug\":\"demo\",\"version\":1}\n");
  EXPECT_EQ((*back)[1].name, "projeto.json");
  EXPECT_EQ((*back)[2].name, "tela.webm");
  EXPECT_TRUE((*back)[2].data == tela);
  for (const auto& e : *back) EXPECT_EQ(e.error, "") << e.name;
  // The manifest is written with DOS host and zero attributes, while entries taken from disk carry
  // Unix host and mode.
  EXPECT_EQ((*back)[0].opsys, ZIP_OPSYS_DOS);
  EXPECT_EQ((*back)[0].external, 0u);
  EXPECT_EQ((*back)[1].opsys, ZIP_OPSYS_UNIX);
  // The mode sits in the high 16 bits; low bit 1 is the DOS read-only flag that goes with 0444.
  EXPECT_EQ((*back)[2].external, ((S_IFREG | 0444u) << 16) | 1);

  RawArchive raw = readRawArchive(r.body);
  ASSERT_TRUE(raw.ok) << raw.error;
  // The manifest carries no timestamp at all, so its DOS date and time are both zero.
  EXPECT_EQ(raw.entries[0].dosDate, 0);
  EXPECT_EQ(raw.entries[0].dosTime, 0);
  EXPECT_EQ(raw.entries[1].dosDate, (44 << 9) | (3 << 5) | 5);  // 2024-03-05 12:34:56 UTC
  // DOS time keeps seconds in two-second units, so 56 seconds is stored as 28.
  EXPECT_EQ(raw.entries[1].dosTime, (12 << 11) | (34 << 5) | 28);
  EXPECT_EQ(raw.entries[1].extras.at(0x5455), std::string({1, '\x70', '\x11', '\xe7', '\x65'}));
  // Method 8 is deflate. Flag bit 0x0008 means the CRC and sizes follow the data, as they must
  // when each entry is written before its size is known.
  for (const auto& e : raw.entries) {
    EXPECT_EQ(e.method, 8) << e.name;
    EXPECT_EQ(e.flags & 0x0008, 0x0008) << e.name;
  }
  EXPECT_TRUE(server_.waitLog("[bundle] export pulou fila: "));
}

// A client that leaves during the export ends it: the server logs the file it was sending,
// reads nothing more for that request, and goes on serving.
TEST_F(BundleTest, ClientLeavingEndsTheExport) {
  std::string dir = server_.path("projects/grande");
  writeFile(dir + "/projeto.json", "{}");
  // Four 16 MiB random files make the export last long enough for the client to leave in the
  // middle.
  for (int i = 0; i < 4; ++i) writeFile(dir + "/m" + std::to_string(i) + ".webm", randomBytes(16 << 20, static_cast<uint32_t>(20 + i)));
  int fd = connectLoopback(server_.port());
  ASSERT_GE(fd, 0);
  std::string req = "GET /api/project/export?dir=projects/grande HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL keeps a closed socket from raising SIGPIPE in the test process.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  char buf[4096];
  // At least one byte received shows the export had begun before the client closes.
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
  EXPECT_TRUE(server_.waitLog("a conexão com o cliente caiu"));
  std::string log = server_.log();
  size_t pulou = 0;
  // This counts every "export pulou" line. Exactly one is expected: the file being sent when the
  // client left, and nothing after it.
  for (size_t at = log.find("[bundle] export pulou"); at != std::string::npos; at = log.find("[bundle] export pulou", at + 1)) ++pulou;
  EXPECT_EQ(pulou, 1u) << log;
  HttpReply r = server_.get("/api/project/export?dir=projects/grande");
  EXPECT_EQ(r.status, 200);
  auto back = readWithLibzip(r.body);
  ASSERT_TRUE(back);
  // A full export on the same server afterwards still gives six entries: the manifest, the
  // document and the four media files.
  EXPECT_EQ(back->size(), 6u);
}

TEST_F(BundleTest, ExportRefusals) {
  writeFile(server_.path("projects/semdoc/tela.webm"), "x");
  writeFile(server_.path("projeto.json"), "{}");  // the workspace root must never be exported
  writeFile(server_.path("projects/projeto.json"), "{}");
  writeFile(server_.path("recordings/x/projeto.json"), "{}");
  struct Case {
    std::string target;
    int status;
    std::string text;
  } cases[] = {
      {"/api/project/export?dir=recordings/x", 400, "dir inválido"},
      {"/api/project/export", 400, "dir inválido"},
      {"/api/project/export?dir=%20projects/demo", 400, "dir inválido"},
      {"/api/project/export?dir=projects/", 400, "dir inválido"},
      {"/api/project/export?dir=projects/../..", 400, "dir inválido"},
      {"/api/project/export?dir=projects/a/../..", 400, "dir inválido"},
      {"/api/project/export?dir=projects/nada", 404, "projeto não encontrado"},
      {"/api/project/export?dir=projects/semdoc/tela.webm", 404, "projeto não encontrado"},
      {"/api/project/export?dir=projects/semdoc", 400, "pasta não é um projeto (sem projeto.json)"},
  };
  // Every refusal, 400 or 404, is a plain-text line marked nosniff. Only a folder directly under
  // projects/ that holds projeto.json passes.
  for (const Case& c : cases) {
    HttpReply r = server_.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.text + "\n") << c.target;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.target;
  }
}

TEST_F(BundleTest, RoundTripThroughTheServer) {
  std::string dir = server_.path("projects/origem");
  std::string tela = randomBytes(1 << 20, 12);
  writeFile(dir + "/projeto.json", R"({"name":"Origem"})");
  writeFile(dir + "/tela.webm", tela);
  writeFile(dir + "/camera.webm", std::string(50000, 'c'));
  // POST is accepted for export as well as GET.
  HttpReply ex = server_.request("POST", "/api/project/export?dir=projects/origem");
  ASSERT_EQ(ex.status, 200);

  // The new folder's slug comes from the upload's filename, not from the document's name "Origem".
  HttpReply r = upload(server_, "Projeto Novo.zembo", ex.body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"dir\":\"projects/projeto-novo\",\"ok\":true,\"projeto\":\"projects/projeto-novo/projeto.json\",\"slug\":\"projeto-novo\"}\n");
  std::string dest = server_.path("projects/projeto-novo");
  // The bundle's manifest is not written into the imported folder.
  EXPECT_EQ(listDir(dest), (std::vector<std::string>{"camera.webm", "projeto.json", "tela.webm"}));
  EXPECT_TRUE(readFile(dest + "/tela.webm") == tela);
  EXPECT_EQ(readFile(dest + "/camera.webm"), std::string(50000, 'c'));
  EXPECT_EQ(readFile(dest + "/projeto.json"), R"({"name":"Origem"})");

  // Importing the same name again does not overwrite; the slug gets the suffix -2.
  r = upload(server_, "Projeto Novo.zembo", ex.body);
  EXPECT_EQ(r.body, "{\"dir\":\"projects/projeto-novo-2\",\"ok\":true,\"projeto\":\"projects/projeto-novo-2/projeto.json\",\"slug\":\"projeto-novo-2\"}\n");
}

// An upload past the memory budget is spilled to the temporary folder, and the spill file is
// gone when the request ends, whether the import worked or not.
TEST_F(BundleTest, LargeUploadsSpillAndAreRemoved) {
  // 24 MiB is meant to pass the upload's in-memory budget, so the body goes to the spill folder.
  std::string big = randomBytes(24 << 20, 13);
  std::string good = makeBundle({{"projeto.json", "{}"}, {"tela.webm", big}});
  HttpReply r = upload(server_, "grande.zembo", good);
  EXPECT_EQ(r.body, "{\"dir\":\"projects/grande\",\"ok\":true,\"projeto\":\"projects/grande/projeto.json\",\"slug\":\"grande\"}\n");
  EXPECT_TRUE(readFile(server_.path("projects/grande/tela.webm")) == big);
  EXPECT_EQ(listDir(serverTemp()), std::vector<std::string>{});

  // The damaged entry is stored under media/, yet the message names only tela.webm, so the path is
  // cut down to its base name.
  std::string damaged = makeBundle({{"projeto.json", "{}"}, {"media/tela.webm", big}}, 1);
  r = upload(server_, "grande.zembo", damaged);
  EXPECT_EQ(r.body, "{\"message\":\"falha ao extrair tela.webm: CRC error\",\"ok\":false}\n");
  // A failed import leaves no numbered folder behind.
  EXPECT_FALSE(exists(server_.path("projects/grande-2")));
  EXPECT_EQ(listDir(serverTemp()), std::vector<std::string>{});
}

TEST_F(BundleTest, ImportRefusals) {
  // The document exists only inside a subfolder, which does not count as a project document.
  std::string noDoc = makeBundle({{"sub/projeto.json", "{}"}});
  Multipart noFile;
  // Here bundle is a plain text field and the file travels under another name, so the form holds
  // no bundle file.
  noFile.field("bundle", "texto, não arquivo").file("outro", "a.zembo", noDoc);
  struct Case {
    const char* what;
    std::string contentType, body, message;
  } cases[] = {
      {"not a form", "application/json", "{}", "upload inválido"},
      {"no bundle file", noFile.contentType(), noFile.body(), "sem arquivo no upload"},
  };
  for (const Case& c : cases) {
    HttpReply r = server_.request("POST", "/api/project/import", c.body, {{"Content-Type", c.contentType}});
    // Refusals come back as status 200. The failure lives only in the JSON's ok:false.
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.body, "{\"message\":\"" + c.message + "\",\"ok\":false}\n") << c.what;
  }
  struct Upload {
    const char* what;
    std::string data, message;
  } uploads[] = {
      {"not a zip", "PK isto não é zip", "arquivo .zembo ilegível (zip corrompido?)"},
      {"no project document", noDoc, "bundle sem projeto.json — não parece um projeto do zemlo"},
  };
  for (const Upload& u : uploads) {
    HttpReply r = upload(server_, "demo.zembo", u.data);
    EXPECT_EQ(r.body, "{\"message\":\"" + u.message + "\",\"ok\":false}\n") << u.what;
  }
  // None of the refused imports created a folder, not even an empty one.
  EXPECT_EQ(listDir(server_.path("projects")), std::vector<std::string>{}) << "no folder made by a refused import";
}

TEST_F(BundleTest, HostileNamesStayInsideTheNewFolder) {
  // Parent steps, an absolute path and a backslash path are each cut down to their base name. A
  // bare ".." has no name left, so it is rejected and logged.
  std::string bytes = makeBundle({{"projeto.json", "{}"}, {"../../fora.txt", "a"}, {"/tmp/absoluto.txt", "b"}, {"..\\janela.txt", "c"}, {"..", "d"}});
  // The upload's own filename is reduced the same way, giving the slug hostil.
  HttpReply r = upload(server_, "../../hostil.zembo", bytes);
  EXPECT_EQ(r.body, "{\"dir\":\"projects/hostil\",\"ok\":true,\"projeto\":\"projects/hostil/projeto.json\",\"slug\":\"hostil\"}\n");
  EXPECT_EQ(listDir(server_.path("projects/hostil")), (std::vector<std::string>{"absoluto.txt", "fora.txt", "janela.txt", "projeto.json"}));
  EXPECT_EQ(listDir(server_.path("projects")), std::vector<std::string>{"hostil"});
  EXPECT_FALSE(exists(server_.path("fora.txt")));
  EXPECT_TRUE(server_.waitLog("[bundle] import rejeitou entrada suspeita: \"..\""));
}

// An import killed midway: the half project never shows in the listing, and the next start
// removes what it left.
TEST(BundleImportKilled, HalfProjectNeverListedAndGoneAtTheNextStart) {
  TempDir ws;
  writeFile(ws / "web/index.html", "<!doctype html>\n");
  // The server is given ws as its root instead of a fresh one, so the restarted server sees what
  // the killed one left.
  auto start = [&] {
    ServerOptions o;
    o.passRoot = false;
    o.args = {"-root", ws.path()};
    return std::make_unique<Server>(o);
  };
  // The document first, then 600 MiB of zeros (under a MiB packed) that take a while to write.
  std::string bundle;
  {
    ZipWriter zip([&](const char* d, size_t n) {
      bundle.append(d, n);
      return true;
    });
    EXPECT_TRUE(zip.add({.name = "projeto.json"}, R"({"name":"Metade"})"));
    const std::string piece(1 << 20, '\0');
    // sizeHint gives the writer the entry's final size before any data arrives.
    EXPECT_TRUE(zip.begin({.name = "tela.webm", .sizeHint = int64_t{600} << 20}));
    for (int k = 0; k < 600; ++k) EXPECT_TRUE(zip.write(piece));
    EXPECT_TRUE(zip.end());
    EXPECT_TRUE(zip.close());
  }
  auto srv = start();
  ASSERT_GT(srv->pid(), 0) << srv->log();
  // The reply is ignored, because the server is killed under it.
  std::thread client([&] { upload(*srv, "metade.zembo", bundle); });

  // Wait until the document is out and the big entry is being written.
  const std::string projects = ws / "projects";
  std::string work;
  // The loop polls for up to about 4 s, 2000 tries at 2 ms, for a folder classed as an import work
  // folder that already holds tela.webm.
  for (int i = 0; i < 2000 && work.empty(); ++i) {
    for (const std::string& name : listDir(projects)) {
      struct stat st;
      if (workNameOf(name) == WorkName::ImportFolder && ::stat((projects + "/" + name + "/tela.webm").c_str(), &st) == 0)
        work = projects + "/" + name;
    }
    if (work.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_FALSE(work.empty()) << "the import never started writing: " << srv->log();
  // Taken while the import runs: the work folder must not appear as a project.
  HttpReply listing = srv->get("/api/video/projects");
  ::kill(srv->pid(), SIGKILL);
  // The join returns once the killed server's connection drops.
  client.join();
  srv.reset();
  EXPECT_EQ(listing.body, "{\"ok\":true,\"projects\":null}\n");
  // If the work folder no longer holds the document, the import had completed before the kill.
  ASSERT_TRUE(exists(work + "/projeto.json")) << "the kill came after the import had finished";
  // The work folder is the only thing under projects.
  EXPECT_EQ(listDir(projects).size(), 1u);

  srv = start();
  ASSERT_GT(srv->pid(), 0) << srv->log();
  EXPECT_TRUE(srv->waitLog("[workspace] sobra de trabalho removida: projects/" + std::filesystem::path(work).filename().string())) << srv->log();
  EXPECT_EQ(listDir(projects), std::vector<std::string>{});
  EXPECT_EQ(srv->get("/api/video/projects").body, "{\"ok\":true,\"projects\":null}\n");
}

// A server killed while an uploaded track spills to its temporary folder, or while it is stored
// in the project: what the kill left (the spill, the scratch folder, the store's hidden work
// file) is gone after the next start, and a live server sharing the temporary folder keeps its
// own.
TEST(KilledServer, WorkFilesGoAtTheNextStart) {
  // tempLeft is listed in sorted order, so it can be matched entry by entry against the sorted
  // listing.
  struct Case {
    const char* moment;
    bool inProject;                     // kill once the store's work file shows in the project
    std::vector<std::string> tempLeft;  // name prefixes left in the killed server's folder
  } cases[] = {
      {"during the spilled upload", false, {"multipart-"}},
      {"during the store", true, {"multipart-", "vexa-proj-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    TempDir ws, tmp;
    writeFile(ws / "web/index.html", "<!doctype html>\n");
    const std::string doc = R"({"name":"Demo","norvVideoProject":true})";
    writeFile(ws / "projects/demo/projeto.json", doc);
    auto start = [&] {
      ServerOptions o;
      o.passRoot = false;
      o.args = {"-root", ws.path()};
      o.env = {{"TMPDIR", tmp.path()}};
      return std::make_unique<Server>(o);
    };
    // A second live server shares tmp. Its folder must survive the restart's cleanup.
    Server other(ServerOptions{.env = {{"TMPDIR", tmp.path()}}});
    ASSERT_GT(other.pid(), 0) << other.log();
    auto srv = start();
    ASSERT_GT(srv->pid(), 0) << srv->log();
    // Each server's folder begins with a prefix plus its pid, which is how the two folders are
    // told apart.
    auto folderOf = [&](pid_t pid) {
      for (const std::string& name : listDir(tmp.path()))
        if (name.starts_with("zemlo-" + std::to_string(pid) + "-")) return tmp / name;
      return std::string();
    };
    const std::string killedTemp = folderOf(srv->pid());
    const std::string otherTemp = folderOf(other.pid());
    ASSERT_FALSE(killedTemp.empty() || otherTemp.empty()) << "each server has a folder of its own in " << tmp.path();

    Multipart m;
    m.field("dir", "projects/demo").field("projeto", doc).field("screenName", "tela.mp4");
    // The track is 128 MiB, large enough that the upload spills and the store takes a while.
    m.file("screen", "tela.mp4", std::string(size_t{128} << 20, 'v'));
    HttpReply reply;
    std::thread client([&] {
      reply = srv->request("POST", "/api/video/project", m.body(), {{"Content-Type", m.contentType()}});
    });
    const std::string project = ws / "projects/demo";
    // For the store case the test watches the project for the hidden work file; otherwise it
    // watches the killed server's folder for the multipart spill.
    auto caughtInAct = [&] {
      for (const std::string& name : listDir(c.inProject ? project : killedTemp))
        if (name.starts_with(c.inProject ? ".zm-store-" : "multipart-")) return true;
      return false;
    };
    bool caught = false;
    // The test waits up to about 30 s, 1 ms per try, then kills whether caught or not. The ASSERT
    // below tells the two outcomes apart.
    for (int i = 0; i < 30000 && !(caught = caughtInAct()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(srv->pid(), SIGKILL);
    client.join();
    ASSERT_TRUE(caught) << "never caught " << c.moment << ": " << reply.body << srv->log();
    srv.reset();
    std::vector<std::string> left = listDir(killedTemp);
    ASSERT_EQ(left.size(), c.tempLeft.size());
    for (size_t i = 0; i < left.size(); ++i) EXPECT_TRUE(left[i].starts_with(c.tempLeft[i])) << left[i];
    // The project holds the document, plus the store's work file when the kill came during the
    // store.
    EXPECT_EQ(listDir(project).size(), c.inProject ? 2u : 1u);

    srv = start();
    ASSERT_GT(srv->pid(), 0) << srv->log();
    if (c.inProject) {
      EXPECT_TRUE(srv->waitLog("[workspace] sobra de trabalho removida: projects/demo/.zm-store-")) << srv->log();
    }
    EXPECT_EQ(listDir(project), std::vector<std::string>{"projeto.json"});
    // The killed server's whole folder goes, because no running process owns its pid any more.
    EXPECT_FALSE(exists(killedTemp));
    EXPECT_TRUE(exists(otherTemp)) << "a live server's folder went";
    EXPECT_FALSE(folderOf(srv->pid()).empty());
    // Two folders remain: the other server's and the one the restarted server just made.
    EXPECT_EQ(listDir(tmp.path()).size(), 2u);
  }
}

}  // namespace
}  // namespace zm::testing
