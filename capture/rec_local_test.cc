// Local recordings: ids and kinds, the chunk endpoint's sequence of writes, gaps and refusals,
// the finish's cuts and document, and the orphan listing's selection.
#include "base/http_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing_files.h"
#include "base/testing_log.h"
#include "capture/capture_testing.h"
#include "capture/rec_local.h"
#include "core/work_files.h"
#include "core/workspace.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A fresh workspace root for each test.
class RecLocal : public testing::CaptureTest {
 protected:
  // The query string is appended as given, so tests can send raw or percent-encoded values.
  static Reply chunk(const std::string& query, const std::string& body) {
    return call(handleRecChunk, "POST", "/api/rec/chunk?" + query, body);
  }
  static Reply finish(const std::string& body) { return call(handleRecFinish, "POST", "/api/rec/finish", body); }
};

// Length boundaries (120 passes, 121 fails) and characters outside [0-9A-Za-z_-], including path
// separators, dots and non-ASCII text.
TEST(RecSlug, Table) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},
      {"Rec-2024_01-abc", true},
      {std::string(120, 'x'), true},
      {std::string(121, 'x'), false},
      {"", false},
      {"a.b", false},
      {"a/b", false},
      {"..", false},
      {"gravação", false},
      {"a b", false},
      {"a\\b", false},
  };
  // The id is streamed into the failure message so a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(recSlugValido(c.id), c.ok) << c.id;
}

TEST_F(RecLocal, TrackPathChecksIdThenKind) {
  // Both the id and the kind are bad here; only the id error is expected, which shows the id is
  // checked first.
  auto bad = recCaminhoFaixa("a.b", "nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "rec inválido");
  // Kind lookup is case-sensitive: "Screen" is not "screen".
  bad = recCaminhoFaixa("r1", "Screen");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "kind inválido");
  auto ok = recCaminhoFaixa("r1", "camera");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->rel, "projects/r1/camera.webm");
  // abs is the same path resolved under this test's workspace root.
  EXPECT_EQ(ok->abs, path("projects/r1/camera.webm"));
  EXPECT_EQ(recCaminhoFaixa("r1", "screen")->rel, "projects/r1/tela.webm");
}

// Each step's "tamanho" is the file size after the step. A write is accepted at any offset up to
// the current size, and refused with 409 and the current size when it starts beyond it.
TEST_F(RecLocal, ChunkSequenceAppendsOverwritesAndRefusesGaps) {
  // Four 100-byte blocks; B is the resend that replaces b.
  std::string a(100, 'a'), b(100, 'b'), c(100, 'c'), B(100, 'B');
  struct Step {
    std::string query;
    std::string body;
    int status;
    std::string reply;
  } steps[] = {
      {"rec=r1&kind=screen&offset=0", a, 200, R"({"bytes":100,"ok":true,"path":"projects/r1/tela.webm","tamanho":100})"},
      {"rec=r1&kind=screen&offset=100", b, 200, R"({"bytes":100,"ok":true,"path":"projects/r1/tela.webm","tamanho":200})"},
      {"rec=r1&kind=screen&offset=200", c, 200, R"({"bytes":100,"ok":true,"path":"projects/r1/tela.webm","tamanho":300})"},
      // A resent chunk replaces what it covers and leaves the size alone.
      {"rec=r1&kind=screen&offset=100", B, 200, R"({"bytes":100,"ok":true,"path":"projects/r1/tela.webm","tamanho":300})"},
      {"rec=r1&kind=screen&offset=500", "zzz", 409, R"({"error":"offset_adiantado","ok":false,"tamanho":300})"},
      {"rec=r1&kind=screen&offset=300", "", 200, R"({"bytes":0,"ok":true,"path":"projects/r1/tela.webm","tamanho":300})"},
      {"rec=r1&kind=screen&offset=50", "", 200, R"({"bytes":0,"ok":true,"path":"projects/r1/tela.webm","tamanho":300})"},
      // A short piece inside the file: the bytes after it keep their content.
      {"rec=r1&kind=screen&offset=%2B5", "xy", 200, R"({"bytes":2,"ok":true,"path":"projects/r1/tela.webm","tamanho":300})"},
      {"rec=r1&kind=screen&offset=-0", "Q", 200, R"({"bytes":1,"ok":true,"path":"projects/r1/tela.webm","tamanho":300})"},
      {"rec=r1&kind=screen&offset=9223372036854775807", "x", 409, R"({"error":"offset_adiantado","ok":false,"tamanho":300})"},
  };
  // The steps share one file, so each one depends on the state the steps before it left.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.query);
    Reply r = chunk(s.query, s.body);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.body, s.reply + "\n");
    EXPECT_EQ(r.type, "application/json; charset=utf-8");
  }
  // The expected file is a + B + c (300 bytes), then "xy" at bytes 5 and 6 from the %2B5 step
  // (which decodes to "+5"), then 'Q' at byte 0 from the "-0" step.
  std::string want = a + B + c;
  want.replace(5, 2, "xy");
  want[0] = 'Q';
  EXPECT_EQ(readFile(path("projects/r1/tela.webm")), want);
}

TEST_F(RecLocal, GapOnANewTrackLeavesAnEmptyFile) {
  // Offset 10 on a track that does not exist yet is a gap from size 0.
  Reply r = chunk("rec=fresh&kind=camera&offset=10", "data");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "{\"error\":\"offset_adiantado\",\"ok\":false,\"tamanho\":0}\n");
  struct stat st;
  // The refused request still leaves the track file behind, with zero bytes.
  ASSERT_EQ(::stat(path("projects/fresh/camera.webm").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

// The first row has every parameter bad and expects the rec error, so rec is checked before kind
// and kind before offset. An out-of-range number is a 400 here, not a 409.
TEST_F(RecLocal, ChunkRefusalsInCheckOrder) {
  struct Case {
    std::string query;
    std::string text;
  } cases[] = {
      {"rec=a.b&kind=nope&offset=x", "rec inválido"},
      {"kind=screen&offset=0", "rec inválido"},
      {"rec=" + std::string(121, 'r') + "&kind=screen&offset=0", "rec inválido"},
      {"rec=gravação&kind=screen&offset=0", "rec inválido"},
      {"rec=r1&kind=nope&offset=x", "kind inválido"},
      {"rec=r1&offset=0", "kind inválido"},
      {"rec=r1&kind=screen&offset=x", "offset inválido"},
      {"rec=r1&kind=screen", "offset inválido"},
      {"rec=r1&kind=screen&offset=", "offset inválido"},
      {"rec=r1&kind=screen&offset=-1", "offset inválido"},
      {"rec=r1&kind=screen&offset=+5", "offset inválido"},  // "+" decodes to a space
      {"rec=r1&kind=screen&offset=99999999999999999999", "offset inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = chunk(c.query, "body");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.text + "\n");
    EXPECT_EQ(r.type, "text/plain; charset=utf-8");
  }
  // Nothing was created for any refused request.
  EXPECT_FALSE(fs::exists(path("projects/r1")));
  // An id of exactly 120 bytes is accepted, so the cap is inclusive.
  EXPECT_TRUE(chunk("rec=" + std::string(120, 'r') + "&kind=screen&offset=0", "x").status == 200);
}

TEST_F(RecLocal, ChunkFailsWhenTheTrackIsAFolder) {
  // A folder where the track file belongs makes opening it fail.
  fs::create_directories(path("projects/r1/tela.webm"));
  Reply r = chunk("rec=r1&kind=screen&offset=0", "x");
  EXPECT_EQ(r.status, 500);
  // The 500 body carries the failed call, the path and the system error text.
  EXPECT_EQ(r.body, "open " + path("projects/r1/tela.webm") + ": Is a directory\n");
  EXPECT_EQ(r.type, "text/plain; charset=utf-8");
}

TEST_F(RecLocal, FinishCutsToDeclaredSizesOnly) {
  // The screen track is longer than declared and the camera track is shorter.
  writeFile(path("projects/r1/tela.webm"), std::string(1200, 's'));
  writeFile(path("projects/r1/camera.webm"), std::string(800, 'c'));
  LogCapture log;
  // "mic" has no track file and is ignored; with no "projeto", no document is written.
  Reply r = finish(R"({"rec":"r1","sizes":{"screen":1000,"camera":1000,"mic":5}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"dir\":\"projects/r1\",\"ok\":true,\"projeto\":\"projects/r1/projeto.json\"}\n");
  // Screen was cut from 1200 to 1000 bytes.
  EXPECT_EQ(fs::file_size(path("projects/r1/tela.webm")), 1000u);
  EXPECT_EQ(fs::file_size(path("projects/r1/camera.webm")), 800u);  // never lengthened
  EXPECT_FALSE(fs::exists(path("projects/r1/projeto.json")));
  // A track shorter than declared is no failed cut: nothing but the finish itself is logged.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[rec] gravação local pronta: projects/r1"});

  // Zero and negative sizes are no declaration; a repeated finish is harmless.
  r = finish(R"({"rec":"r1","sizes":{"screen":0,"camera":-3}})");
  // The sizes from the first finish remain; zero and negative values cut nothing.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(fs::file_size(path("projects/r1/tela.webm")), 1000u);
  EXPECT_EQ(fs::file_size(path("projects/r1/camera.webm")), 800u);

  // A take whose tracks never arrived still finishes.
  EXPECT_EQ(finish(R"({"rec":"none","sizes":{"screen":10}})").status, 200);
  // Finishing a take whose tracks never arrived creates no track file, because cuts only shrink
  // existing files.
  EXPECT_FALSE(fs::exists(path("projects/none/tela.webm")));
}

TEST_F(RecLocal, FailedCutIsLoggedAndTheFinishGoesOn) {
  // A folder where the screen track belongs: its size reads larger than declared, but it
  // cannot be cut.
  std::string screen = path("projects/r1/tela.webm");
  // A folder in place of the screen track passes the size check but cannot be truncated.
  fs::create_directories(screen);
  writeFile(screen + "/entry", "x");  // so the folder's size is above 0 on every file system
  struct stat st;
  ASSERT_EQ(::stat(screen.c_str(), &st), 0);
  // A size above 1 keeps the declared 1 below the stat size, so the cut is attempted and fails.
  ASSERT_GT(st.st_size, 1);
  writeFile(path("projects/r1/camera.webm"), std::string(1200, 'c'));

  LogCapture log;
  // The camera track needs a real cut and the body carries a document, so the test can show both
  // still happen after the failure.
  Reply r = finish(R"({"rec":"r1","sizes":{"screen":1,"camera":1000},"projeto":{"v":1}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"dir\":\"projects/r1\",\"ok\":true,\"projeto\":\"projects/r1/projeto.json\"}\n");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[rec] truncate r1/screen: truncate " + screen + ": Is a directory",
                             "[rec] gravação local pronta: projects/r1",
                         }));
  // The other track is still cut and the document still stored.
  EXPECT_EQ(fs::file_size(path("projects/r1/camera.webm")), 1000u);
  EXPECT_EQ(readFile(path("projects/r1/projeto.json")), R"({"v":1})");
  EXPECT_EQ(readFile(screen + "/entry"), "x");
}

// The document is stored exactly as sent: spacing, "2.50", non-ASCII text, null, a bare string and
// "1e2" are kept as written.
TEST_F(RecLocal, FinishStoresTheDocumentsExactBytes) {
  struct Case {
    std::string body;
    std::string stored;
  } cases[] = {
      {R"({"rec":"r1","projeto":{ "b" : [1, 2.50],  "a":"é<"} })", R"({ "b" : [1, 2.50],  "a":"é<"})"},
      {R"({"rec":"r2","projeto":null})", "null"},
      {R"({"projeto":"x","rec":"r3","sizes":{}})", R"("x")"},
      {R"({"rec":"r4","Projeto":[ ]})", "[ ]"},
      // Only the first value of a body counts.
      {R"({"rec":"r5","projeto":1e2} trailing {"projeto":2})", "1e2"},
  };
  // i follows r1..r5, the take ids used by the cases in order.
  int i = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = finish(c.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(readFile(path("projects/r" + std::to_string(i) + "/projeto.json")), c.stored);
    i++;
  }
  // A shorter document replaces a longer one completely.
  finish(R"({"rec":"r1","projeto":{}})");
  // The old, longer document leaves no trailing bytes behind.
  EXPECT_EQ(readFile(path("projects/r1/projeto.json")), "{}");
}

TEST_F(RecLocal, FinishReplacesTheDocumentWithoutWritingIntoTheOldOne) {
  // The new document goes to a file of its own that is renamed into place: the old file's
  // bytes are never truncated or overwritten, so a crash mid-write cannot tear the document.
  // A second link to the old file shows it.
  finish(R"({"rec":"r1","projeto":{"v":1}})");
  // The hard link keeps the first document's inode reachable after the second finish.
  fs::create_hard_link(path("projects/r1/projeto.json"), path("projects/r1/old-link"));
  Reply r = finish(R"({"rec":"r1","projeto":{"v":2}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(readFile(path("projects/r1/projeto.json")), R"({"v":2})");
  EXPECT_EQ(readFile(path("projects/r1/old-link")), R"({"v":1})");
  // umask can only be read by setting it, so the mask is read and restored at once; the document
  // is expected at 0644 minus the mask.
  mode_t mask = umask(0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(path("projects/r1/projeto.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

// Bodies that do not parse, are not an object, have a non-string rec or have an unusable "sizes"
// give "json inválido". A body that parses but has no valid id, "null" included, gives "rec
// inválido".
TEST_F(RecLocal, FinishRefusals) {
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {"", "json inválido"},
      {"{", "json inválido"},
      {"[1]", "json inválido"},
      {R"({"rec":5})", "json inválido"},
      {R"({"rec":"r1","sizes":{"screen":1.5}})", "json inválido"},
      {R"({"rec":"r1","sizes":{"screen":1e3}})", "json inválido"},
      {R"({"rec":"r1","sizes":{"screen":"10"}})", "json inválido"},
      {R"({"rec":"r1","sizes":{"screen":9223372036854775808}})", "json inválido"},
      {R"({"rec":"r1","sizes":[10]})", "json inválido"},
      {"null", "rec inválido"},
      {R"({"rec":"a.b","projeto":{}})", "rec inválido"},
      {R"({"rec":""})", "rec inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = finish(c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.text + "\n");
    EXPECT_EQ(r.type, "text/plain; charset=utf-8");
  }
  // The refused id created no folder, even though its body carried a document.
  EXPECT_FALSE(fs::exists(path("projects/a.b")));
}

TEST_F(RecLocal, FinishFailsWhenTheDocumentCannotBeWritten) {
  // A folder where the document goes makes the final rename fail.
  fs::create_directories(path("projects/r1/projeto.json"));
  Reply r = finish(R"({"rec":"r1","projeto":{}})");
  EXPECT_EQ(r.status, 500);
  // The error names the temporary file beside the document, which shows the write went there
  // before the rename.
  EXPECT_EQ(r.body, "rename " + tempBeside(path("projects/r1/projeto.json")) + " " + path("projects/r1/projeto.json") +
                        ": Is a directory\n");
}

// A write cut short (here by a file size limit, as a crash or a full disk would cut it) must
// leave the previous document whole: the take stays a project that opens.
TEST_F(RecLocal, ADocumentWriteCutShortKeepsTheOldDocument) {
  // A first document that the limited write below should leave untouched.
  ASSERT_EQ(finish(R"({"rec":"r1","projeto":{"v":1}})").status, 200);
  struct stat st;
  ASSERT_EQ(stat(path("projects/r1/projeto.json").c_str(), &st), 0);
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);

  Reply r;
  {
    // The limit lasts only for this scope; the 200-byte pad makes the new document larger than 64
    // bytes.
    testing::FileSizeLimit full(64);
    r = finish(R"({"rec":"r1","projeto":{"v":2,"pad":")" + std::string(200, 'x') + R"("}})");
  }

  EXPECT_EQ(r.status, 500);
  // The size-limit error is reported as a 500 whose body contains the system text.
  EXPECT_NE(r.body.find("File too large"), std::string::npos) << r.body;
  // The old document keeps both its content and its mode.
  EXPECT_EQ(readFile(path("projects/r1/projeto.json")), R"({"v":1})");
  ASSERT_EQ(stat(path("projects/r1/projeto.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

TEST_F(RecLocal, OrphansSelectionOrderAndFields) {
  // No projects folder at all: an empty list, written as [].
  Reply r = call(handleRecOrphans, "GET", "/api/rec/orphans");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"orphans\":[]}\n");

  // Only a1 and b2 should be listed. done and docdir have a document, empty has a zero-byte screen
  // track, nosrc has none, foldersrc has a folder in its place, bad.id fails the id check,
  // plainfile is not a folder and c3link is a symlink.
  writeFile(path("projects/b2/tela.webm"), "not really a video");
  writeFile(path("projects/b2/camera.webm"), "c");
  writeFile(path("projects/a1/tela.webm"), "xy");
  writeFile(path("projects/a1/camera.webm"), "");
  writeFile(path("projects/done/tela.webm"), "x");
  writeFile(path("projects/done/projeto.json"), "{}");
  fs::create_directories(path("projects/docdir/projeto.json"));  // anything there counts
  writeFile(path("projects/docdir/tela.webm"), "x");
  writeFile(path("projects/empty/tela.webm"), "");
  fs::create_directories(path("projects/nosrc"));
  fs::create_directories(path("projects/foldersrc/tela.webm"));
  writeFile(path("projects/bad.id/tela.webm"), "x");
  writeFile(path("projects/plainfile"), "x");
  fs::create_directory_symlink(path("projects/b2"), path("projects/c3link"));

  // Access time first, modification time second; the fraction of the modification time checks that
  // modifiedAt drops it.
  struct timespec times[2] = {{1614834367, 0}, {1614834367, 999999999}};  // 2021-03-04T05:06:07.999Z
  ASSERT_EQ(::utimensat(AT_FDCWD, path("projects/a1/tela.webm").c_str(), times, 0), 0);

  // The handler ignores the request, so a POST lists the same takes as a GET.
  r = call(handleRecOrphans, "POST", "/api/rec/orphans");
  EXPECT_EQ(r.status, 200);
  // "not really a video" and "xy" fail probing, so duration, width and height are 0. a1's empty
  // camera file gives hasCamera false.
  std::string a1 =
      R"({"bytes":2,"dir":"projects/a1","durationMs":0,"hasCamera":false,"height":0,"modifiedAt":"2021-03-04T05:06:07Z",)"
      R"("rec":"a1","screen":"projects/a1/tela.webm","width":0})";
  // rfind from position 0 is a prefix test: a1 comes first, then b2 with its 18 bytes.
  ASSERT_EQ(r.body.rfind("{\"ok\":true,\"orphans\":[" + a1 + ",{\"bytes\":18,\"dir\":\"projects/b2\",", 0), 0u) << r.body;
  EXPECT_NE(r.body.find("\"hasCamera\":true,"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("c3link"), std::string::npos) << r.body;
  // No "rec" key follows b2's, so the list holds exactly two orphans.
  EXPECT_EQ(r.body.find("\"rec\":\"", r.body.find("\"rec\":\"b2\"") + 1), std::string::npos) << "only two orphans";
}

}  // namespace
}  // namespace zm
