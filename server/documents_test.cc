/*
 * Tests the document-area handlers against a temporary workspace root inside a parent folder.
 * Table tests pin down the second /files/ decoding, the Content-Disposition escaping, the folder
 * tree, and the save, create and recordings endpoints. They cover which paths are refused, which
 * are cleaned into the workspace, and the exact bytes written. The last test checks which /files/
 * requests answer 404.
 */
#include "server/documents.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_testing.h"
#include "base/testing_files.h"
#include "core/recordings_index.h"
#include "core/workspace.h"
#include "core/workspace_testing.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class DocsTest : public testing::WorkspaceRootTest {
 protected:
  // Runs a handler directly on a test exchange, without routing, and returns only the reply body;
  // the status is not checked.
  static std::string call(void (*h)(http::Request&, http::Response&), const std::string& method,
                          const std::string& target, const std::string& body = "") {
    http::testing::Exchange ex(method, target, body);
    h(ex.req, ex.res);
    return ex.sink.body;
  }
};

TEST(FilesPath, SecondDecodingTable) {
  struct Case {
    const char* once;
    const char* want;
  } cases[] = {
      {"a%20b.txt", "a b.txt"},
      {"50%zz.txt", "50%zz.txt"},          // bad escape: the once-decoded path
      {"a+b.txt", "a+b.txt"},              // "+" stays
      {"d%2Fe/f.txt", "d/e/f.txt"},
      {"ok%41/bad%G1/x", "ok%41/bad%G1/x"},  // one bad segment: nothing is decoded
      {"tail%", "tail%"},
      {"", ""},
      {"a//b/", "a//b/"},
  };
  // The input is already decoded once by the server. "d%2Fe" decodes to a slash, giving three
  // segments, while "tail%" holds a bad escape and comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(filesPathDecode(c.once), c.want) << c.once;
}

TEST(FilesPath, AttachmentDispositionCannotBreakTheHeader) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"v.mp4", "attachment; filename=\"v.mp4\""},
      {"relatório final.mp4", "attachment; filename=\"relatório final.mp4\""},
      {"a\"b.txt", "attachment; filename=\"a\\\"b.txt\""},
      {"a\\b", "attachment; filename=\"a\\\\b\""},
      {"x\r\nSet-Cookie: y", "attachment; filename=\"x__Set-Cookie: y\""},
      {std::string("t\tz\x7f", 4), "attachment; filename=\"t_z_\""},
  };
  // Quotes and backslashes gain a backslash; CR, LF, tab and DEL become '_'; the bytes of accented
  // letters are kept.
  for (const auto& c : cases) EXPECT_EQ(attachmentDisposition(c.name), c.want) << c.name;
}

TEST_F(DocsTest, TreeSkipsHiddenFrontEndLinksAndFilesAndOmitsEmptyChildren) {
  for (const char* d : {".git/objects", "web/x", "plugins", "node_modules/p", "Web", "docs/b", "docs/a/web",
                        "docs/a/.h", "projects"})
    fs::create_directories(at(d));
  writeFile(at("docs/readme.md"), "x");
  // A link to a folder must not be listed, and readme.md shows that files never are.
  fs::create_directory_symlink(at("docs"), at("link"));
  Json tree = buildTree(ws_, "", 0);
  EXPECT_EQ(json::encode(tree).value(),
            "[{\"name\":\"Web\",\"path\":\"Web\",\"dir\":true},"
            "{\"name\":\"docs\",\"path\":\"docs\",\"dir\":true,\"children\":["
            "{\"name\":\"a\",\"path\":\"docs/a\",\"dir\":true},"
            "{\"name\":\"b\",\"path\":\"docs/b\",\"dir\":true}]},"
            "{\"name\":\"projects\",\"path\":\"projects\",\"dir\":true}]");
}

TEST_F(DocsTest, TreeListsSevenLevels) {
  fs::create_directories(at("l1/l2/l3/l4/l5/l6/l7/l8/l9"));
  // Nine nested folders are made but only l1..l7 appear, because the walk reads depths 0 to 6.
  Json node = buildTree(ws_, "", 0)[0];
  int levels = 1;
  while (node.contains("children")) {
    ASSERT_EQ(node["children"].size(), 1u);
    node = node["children"][0];
    levels++;
  }
  EXPECT_EQ(levels, 7);
  EXPECT_EQ(node["path"], "l1/l2/l3/l4/l5/l6/l7");
}

TEST_F(DocsTest, TreeEndpointNullWhenNoFolder) {
  writeFile(at("only-a-file.txt"), "x");
  EXPECT_EQ(call(handleTree, "GET", "/api/tree"), "{\"nodes\":null}\n");
  fs::create_directories(at("a"));
  // Any method is served the same, and the search stub ignores its query and body.
  EXPECT_EQ(call(handleTree, "POST", "/api/tree"), "{\"nodes\":[{\"name\":\"a\",\"path\":\"a\",\"dir\":true}]}\n");
  EXPECT_EQ(call(handleSearchMock, "GET", "/api/search?q=x", "{}"), "{\"items\":[]}\n");
}

TEST_F(DocsTest, SaveTable) {
  writeFile(at("afile"), "x");
  struct Case {
    std::string body;
    std::string reply;  // "" : expect ok false with a platform message
    std::string file;   // workspace file that must then hold content
    std::string content;
  } cases[] = {
      {R"({"path":"docs/n/a.md","content":"olá <b>"})", "{\"ok\":true}\n", "docs/n/a.md", "olá <b>"},
      {R"({"path":"../notes.md","content":""})", "{\"ok\":true}\n", "notes.md", ""},
      {R"({"PATH":"b.md","Content":"k"} junk)", "{\"ok\":true}\n", "b.md", "k"},
      {R"({"path":"b.md","content":"again"})", "{\"ok\":true}\n", "b.md", "again"},
      {R"({"path":"","content":"x"})", "{\"message\":\"corpo inválido\",\"ok\":false}\n", "", ""},
      {R"({"content":"x"})", "{\"message\":\"corpo inválido\",\"ok\":false}\n", "", ""},
      {R"({"path":5})", "{\"message\":\"corpo inválido\",\"ok\":false}\n", "", ""},
      {R"({"path":"a","content":1})", "{\"message\":\"corpo inválido\",\"ok\":false}\n", "", ""},
      {"", "{\"message\":\"corpo inválido\",\"ok\":false}\n", "", ""},
      {"[1]", "{\"message\":\"corpo inválido\",\"ok\":false}\n", "", ""},
      // The root itself is no file.
      {R"({"path":"/","content":"X"})", "{\"message\":\"caminho inválido\",\"ok\":false}\n", "", ""},
      {R"({"path":"..","content":"X"})", "{\"message\":\"caminho inválido\",\"ok\":false}\n", "", ""},
      {R"({"path":"afile/x.md","content":"X"})", "", "", ""},
      {R"({"path":"c.md\u0000.txt","content":"X"})", "{\"message\":\"caminho inválido\",\"ok\":false}\n", "", ""},
      // The folders of the tools the server runs or loads take no client file.
      {R"({"path":".vexa-ffmpeg/ffmpeg","content":"#!/bin/sh"})", "{\"message\":\"caminho inválido\",\"ok\":false}\n", "", ""},
      {R"({"path":"docs/../.Vexa-FFmpeg/ffmpeg","content":"X"})", "{\"message\":\"caminho inválido\",\"ok\":false}\n", "", ""},
      {R"({"path":".whisper/ggml-base.bin","content":"X"})", "{\"message\":\"caminho inválido\",\"ok\":false}\n", "", ""},
      {R"({"path":"..\\.vexa-fonts\\Lato.ttf","content":"X"})", "{\"message\":\"caminho inválido\",\"ok\":false}\n", "", ""},
      {R"({"path":"docs/.whisper/n.md","content":"deep"})", "{\"ok\":true}\n", "docs/.whisper/n.md", "deep"},
  };
  // Cases run in order against one workspace, so the second "b.md" case overwrites the first.
  for (const auto& c : cases) {
    std::string got = call(handleSave, "POST", "/api/save", c.body);
    // An empty expected reply stands for a platform error, such as writing under "afile", which is
    // a regular file. Only ok false and a non-empty message are checked.
    if (c.reply.empty()) {
      auto v = json::parseWhole(got);
      ASSERT_TRUE(v) << got;
      EXPECT_EQ((*v)["ok"], false) << c.body;
      EXPECT_FALSE((*v)["message"].get<std::string>().empty()) << c.body;
    } else {
      EXPECT_EQ(got, c.reply) << c.body;
    }
    if (!c.file.empty()) {
      EXPECT_EQ(readFile(at(c.file)), c.content) << c.body;
    }
  }
  // besideRoot() must still list only "ws", so no write, refused or not, left a file next to the
  // workspace.
  EXPECT_EQ(besideRoot(), std::vector<std::string>{"ws"});
  // The path holding an escaped NUL must not have created a file named by the part before the NUL.
  EXPECT_FALSE(fs::exists(at("c.md")));
  // Tool folder names are refused ignoring case, after ".." and backslashes are resolved. A
  // ".whisper" below docs is an ordinary folder and takes the file.
  for (const char* tool : {".vexa-ffmpeg", ".Vexa-FFmpeg", ".whisper", ".vexa-fonts"}) EXPECT_FALSE(fs::exists(at(tool))) << tool;
}

TEST_F(DocsTest, CreateTable) {
  writeFile(at("afile"), "x");
  fs::create_directories(at("exists"));
  struct Case {
    std::string body;
    std::string reply;  // "" : ok false with a platform message
  } cases[] = {
      {R"({"path":"a/b/c","dir":true})", "{\"ok\":true,\"path\":\"a/b/c\"}\n"},
      {R"({"path":"exists"})", "{\"ok\":true,\"path\":\"exists\"}\n"},
      {R"({"path":"x/../y//z/","dir":false})", "{\"ok\":true,\"path\":\"y/z\"}\n"},
      {R"({"path":"..\\..\\w"})", "{\"ok\":true,\"path\":\"w\"}\n"},
      {R"({"path":"afile"})", ""},
      {R"({"path":"afile/sub"})", ""},
      {R"({"path":"q","dir":"yes"})", "{\"message\":\"corpo inválido\",\"ok\":false}\n"},
      {R"({"dir":true})", "{\"message\":\"corpo inválido\",\"ok\":false}\n"},
      {R"({"path":".vexa-ffmpeg","dir":true})", "{\"message\":\"caminho inválido\",\"ok\":false}\n"},
      {R"({"path":"a/../.WHISPER/sub"})", "{\"message\":\"caminho inválido\",\"ok\":false}\n"},
  };
  // Leading ".." is dropped and backslashes act as separators, so "..\\..\\w" creates "w";
  // "dir":false still creates a folder.
  for (const auto& c : cases) {
    std::string got = call(handleCreate, "POST", "/api/create", c.body);
    if (c.reply.empty()) {
      auto v = json::parseWhole(got);
      ASSERT_TRUE(v) << got;
      EXPECT_EQ((*v)["ok"], false) << c.body;
      // Matching "ot a directory" accepts the platform message whether it starts with "Not" or
      // "not".
      EXPECT_NE((*v)["message"].get<std::string>().find("ot a directory"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.reply) << c.body;
    }
  }
  EXPECT_TRUE(fs::is_directory(at("a/b/c")));
  EXPECT_TRUE(fs::is_directory(at("y/z")));
  EXPECT_TRUE(fs::is_directory(at("w")));
  // "dir":"yes" has the wrong type, so the body is refused before anything is made.
  EXPECT_FALSE(fs::exists(at("q")));
  EXPECT_FALSE(fs::exists(at(".vexa-ffmpeg")));
  EXPECT_FALSE(fs::exists(at(".WHISPER")));
}

TEST_F(DocsTest, RecordingsReadTable) {
  struct Case {
    const char* file;  // index content, nullptr: no index
    const char* target;
    const char* want;
  } cases[] = {
      {nullptr, "/api/recordings?path=notes/a.md", "{\"recordings\":[]}\n"},
      {"[]", "/api/recordings?path=notes/a.md", "{\"recordings\":[]}\n"},
      {"null", "/api/recordings?path=notes/a.md", "{\"recordings\":[]}\n"},
      {"{not json", "/api/recordings?path=notes/a.md", "{\"recordings\":[]}\n"},
      {"{}", "/api/recordings?path=notes/a.md", "{}\n"},
      {"{\"recordings\":null}", "/api/recordings?path=notes/a.md", "{\"recordings\":null}\n"},
      {"{\"x\":1.0,\"recordings\":[],\"B\":{\"z\":1,\"a\":\"<\"}}", "/api/recordings?path=notes/a.md",
       "{\"B\":{\"a\":\"\\u003c\",\"z\":1},\"recordings\":[],\"x\":1}\n"},
      {"{\"recordings\":[{\"n\":12345678901234567890}]}", "/api/recordings?path=notes%2Fa.md",
       "{\"recordings\":[{\"n\":12345678901234567000}]}\n"},
      {"{\"recordings\":[1]}", "/api/recordings?path=", "{\"recordings\":[]}\n"},
      {"{\"recordings\":[1]}", "/api/recordings", "{\"recordings\":[]}\n"},
  };
  for (const auto& c : cases) {
    // The index is the document path plus ".recordings.json". It is removed before each case so
    // only that case's content is read.
    fs::remove(at("notes/a.md.recordings.json"));
    if (c.file) writeFile(at("notes/a.md.recordings.json"), c.file);
    // "[]", "null" and unparseable indexes give the default reply, while "{}" is sent back
    // unchanged. Re-encoding sorts keys, prints 1.0 as 1, escapes '<', and shows the 20-digit
    // integer as 12345678901234567000.
    EXPECT_EQ(call(handleRecordings, "GET", c.target), c.want) << (c.file ? c.file : "(none)") << " " << c.target;
  }
  // The root's index would sit beside the workspace: never read.
  writeFile(parent_ + "/ws.recordings.json", "{\"recordings\":[\"outside\"]}");
  // Both "/" and ".." resolve to the root, whose index would be the parent's "ws.recordings.json";
  // the default reply shows it was not read.
  EXPECT_EQ(call(handleRecordings, "GET", "/api/recordings?path=/"), "{\"recordings\":[]}\n");
  EXPECT_EQ(call(handleRecordings, "GET", "/api/recordings?path=.."), "{\"recordings\":[]}\n");
}

TEST_F(DocsTest, RecordingsReplaceWritesTwoSpaceIndexBytes) {
  fs::create_directories(at("notes"));
  struct Case {
    std::string method;
    std::string body;
    std::string reply;
    const char* file;  // expected index bytes, nullptr: unchanged/not written
  } cases[] = {
      {"POST", R"({"path":"notes/a.md","recordings":[]})", "{\"ok\":true}\n", "{\n  \"recordings\": []\n}"},
      {"PUT", R"({"path":"notes/a.md"})", "{\"ok\":true}\n", "{\n  \"recordings\": null\n}"},
      {"DELETE", R"({"path":"notes/a.md","recordings":[{"z":1.50,"a":"<&>"},2e0,"x",null,{}]})", "{\"ok\":true}\n",
       "{\n  \"recordings\": [\n    {\n      \"a\": \"\\u003c\\u0026\\u003e\",\n      \"z\": 1.5\n    },\n"
       "    2,\n    \"x\",\n    null,\n    {}\n  ]\n}"},
      {"POST", R"({"path":"notes/a.md","recordings":"x"})", "{\"ok\":false}\n", nullptr},
      {"POST", R"({"path":"notes/a.md","recordings":{}})", "{\"ok\":false}\n", nullptr},
      {"POST", R"({"path":"","recordings":[]})", "{\"ok\":false}\n", nullptr},
      {"HEAD", "", "{\"ok\":false}\n", nullptr},
  };
  // last holds the bytes the index must contain after each case, so refused cases must leave the
  // previous content.
  std::string last;
  for (const auto& c : cases) {
    // Any method except GET replaces the list: POST, PUT and DELETE all write.
    http::testing::Exchange ex(c.method, "/api/recordings", c.body);
    handleRecordings(ex.req, ex.res);
    // The HEAD reply's body is not compared, only that the file is unchanged.
    if (c.method != "HEAD") {
      EXPECT_EQ(ex.sink.body, c.reply) << c.body;
    }
    if (c.file) last = c.file;
    // Written bytes use two-space indentation with sorted keys, '<', '&' and '>' escaped, 1.50 as
    // 1.5 and 2e0 as 2; an absent list is written as null.
    EXPECT_EQ(readFile(at("notes/a.md.recordings.json")), last) << c.body;
  }
  // Into a missing folder: refused, nothing created; the root itself: nothing beside it.
  EXPECT_EQ(call(handleRecordings, "POST", "/", R"({"path":"nope/a.md","recordings":[]})"), "{\"ok\":false}\n");
  EXPECT_FALSE(fs::exists(at("nope")));
  EXPECT_EQ(call(handleRecordings, "POST", "/", R"({"path":"/","recordings":[]})"), "{\"ok\":false}\n");
  EXPECT_EQ(call(handleRecordings, "POST", "/", R"({"path":".","recordings":[]})"), "{\"ok\":false}\n");
  EXPECT_EQ(besideRoot(), std::vector<std::string>{"ws"});
  // Nothing is placed in a tool folder, even where the folder exists.
  for (const char* tool : {".vexa-ffmpeg/ffmpeg", ".Whisper/ggml-small.bin", "x/../.vexa-fonts/a.ttf"}) {
    fs::create_directories(at(".vexa-ffmpeg"));
    fs::create_directories(at(".Whisper"));
    fs::create_directories(at(".vexa-fonts"));
    EXPECT_EQ(call(handleRecordings, "POST", "/", std::string(R"({"path":")") + tool + R"(","recordings":[]})"),
              "{\"ok\":false}\n")
        << tool;
    // appendRecordingToDoc is checked on the same paths and must also leave the tool folders
    // empty.
    appendRecordingToDoc(tool, renderRecordingEntry("out/v.mp4", 1, 0));
    for (const char* dir : {".vexa-ffmpeg", ".Whisper", ".vexa-fonts"})
      EXPECT_TRUE(fs::is_empty(at(dir))) << tool << " left a file in " << dir;
  }
}

TEST_F(DocsTest, FilesRefusesFoldersMissingAndOutsidePaths) {
  fs::create_directories(at("docs"));
  writeFile(parent_ + "/secret.txt", "s");
  writeFile(at("real.txt"), "r");
  // "..%252f" becomes "../" after both decodings and "%2500" becomes a NUL byte. Neither reaches
  // the parent's secret.txt or real.txt.
  for (const char* target : {"/files/docs", "/files/docs/", "/files/", "/files/nope.txt", "/files/..%252fsecret.txt",
                             "/files/real.txt%2500.png"}) {
    http::testing::Exchange ex("GET", target);
    handleFiles(ex.req, ex.res);
    EXPECT_EQ(ex.sink.status, 404) << target;
    // Every refusal gives the same 404 body, whether the path is missing, a folder or outside.
    EXPECT_EQ(ex.sink.body, "404 page not found\n") << target;
  }
}

}  // namespace
}  // namespace zm
