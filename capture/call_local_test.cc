// Call tracks: ids and kinds, chunk paths, the finish's cut and reported size, and the state.
#include "capture/call_local.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/http_testing.h"
#include "base/json_text.h"
#include "base/testing_files.h"
#include "capture/capture_testing.h"
#include "core/workspace.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeFile;

using CallLocal = testing::CaptureTest;

// Covers the id rule's edges: "rec_" plus 60 characters (64 bytes) passes and plus 61 fails. The
// bare prefix, '-', '_', '.', an uppercase prefix and non-ASCII letters all fail.
TEST(CallRecId, Table) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"rec_a", true},
      {"rec_" + std::string(60, 'Z'), true},
      {"rec_" + std::string(61, 'Z'), false},
      {"rec_", false},
      {"rec_a-b", false},
      {"rec_a_b", false},
      {"REC_abc", false},
      {"abc_rec", false},
      {"rec_ação", false},
      {"rec_a.b", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(callRecValido(c.id), c.ok) << c.id;
}

TEST_F(CallLocal, ChunkPathsAndRefusals) {
  // A 5-byte body at offset 0 creates both the folder and the file. bytes and tamanho are both 5
  // because the file started empty.
  Reply r = call(handleCallChunk, "POST", "/api/call/chunk?recordingId=rec_abc&kind=screenAudio&offset=0", "audio");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"bytes":5,"ok":true,"path":"recordings/rec_abc/screenAudio.mp4","tamanho":5})"
                    "\n");
  EXPECT_EQ(fs::file_size(path("recordings/rec_abc/screenAudio.mp4")), 5u);

  // Shows the order of checks. The first case is wrong in id, kind and offset, and only the id is
  // reported; a bad kind is reported before a bad offset; a missing offset is refused just like a
  // negative one.
  struct Case {
    std::string query;
    std::string text;
  } cases[] = {
      {"recordingId=rec_a-b&kind=nope&offset=x", "recordingId inválido"},
      {"recordingId=rec_&kind=mic&offset=0", "recordingId inválido"},
      {"recordingId=rec_a&kind=video&offset=x", "kind inválido"},
      {"recordingId=rec_a&kind=Mic&offset=0", "kind inválido"},
      {"recordingId=rec_a&kind=mic&offset=-1", "offset inválido"},
      {"recordingId=rec_a&kind=mic", "offset inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    r = call(handleCallChunk, "POST", "/api/call/chunk?" + c.query, "x");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.text + "\n");
    EXPECT_EQ(r.type, "text/plain; charset=utf-8");
  }
  // No refused request created the rec_a folder, so every refusal happens before the track file is
  // opened.
  EXPECT_FALSE(fs::exists(path("recordings/rec_a")));
}

TEST_F(CallLocal, FinishCutsButReportsTheSizeFoundOnDisk) {
  writeFile(path("recordings/rec_1/camera.mp4"), std::string(1200, 'c'));
  writeFile(path("recordings/rec_1/mic.mp4"), std::string(800, 'm'));
  writeFile(path("recordings/rec_1/screen.mp4"), std::string(700, 's'));
  // Camera 1200 with 1000 declared is cut yet reports 1200. Mic 800 with 1000 declared stays 800.
  // Screen is left at 700 both with "bytes":0 under differently cased keys and with no bytes at
  // all. screenAudio has no file, so it gets a 404.
  struct Case {
    std::string body;
    int status;
    std::string reply;
    std::string file;
    uintmax_t sizeAfter;
  } cases[] = {
      {R"({"recordingId":"rec_1","kind":"camera","bytes":1000})", 200,
       R"({"ok":true,"path":"recordings/rec_1/camera.mp4","tamanho":1200})", "camera.mp4", 1000},
      {R"({"recordingId":"rec_1","kind":"mic","bytes":1000})", 200,
       R"({"ok":true,"path":"recordings/rec_1/mic.mp4","tamanho":800})", "mic.mp4", 800},
      {R"({"RecordingID":"rec_1","KIND":"screen","bytes":0})", 200,
       R"({"ok":true,"path":"recordings/rec_1/screen.mp4","tamanho":700})", "screen.mp4", 700},
      {R"({"recordingId":"rec_1","kind":"screen"})", 200,
       R"({"ok":true,"path":"recordings/rec_1/screen.mp4","tamanho":700})", "screen.mp4", 700},
      {R"({"recordingId":"rec_1","kind":"screenAudio","bytes":10})", 404, R"({"error":"faixa_inexistente","ok":false})",
       "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = call(handleCallFinish, "POST", "/api/call/finish", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply + "\n");
    // The 404 is JSON too, unlike the 400 refusals, which are plain text.
    EXPECT_EQ(r.type, "application/json; charset=utf-8");
    if (!c.file.empty()) {
      EXPECT_EQ(fs::file_size(path("recordings/rec_1/" + c.file)), c.sizeAfter);
    }
  }
  // Finishing a missing track must not create it.
  EXPECT_FALSE(fs::exists(path("recordings/rec_1/screenAudio.mp4")));
}

// Unparsable bodies, a non-integer or string "bytes" and a non-string recordingId all share one
// message. The id is checked before the kind.
TEST_F(CallLocal, FinishRefusals) {
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {"", "json inválido"},
      {"nope", "json inválido"},
      {R"({"recordingId":"rec_1","kind":"mic","bytes":1.5})", "json inválido"},
      {R"({"recordingId":"rec_1","kind":"mic","bytes":"10"})", "json inválido"},
      {R"({"recordingId":1})", "json inválido"},
      {R"({"recordingId":"rec_1-x","kind":"nope"})", "recordingId inválido"},
      {R"({"recordingId":"rec_1","kind":"nope"})", "kind inválido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = call(handleCallFinish, "POST", "/api/call/finish", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.text + "\n");
  }
}

TEST_F(CallLocal, StateListsTheTracksOnDisk) {
  // A recording with no folder still gets 200 with an empty list.
  Reply r = call(handleCallState, "GET", "/api/call/state?recordingId=rec_none");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"recordingId\":\"rec_none\",\"tracks\":[]}\n");

  writeFile(path("recordings/rec_2/mic.mp4"), std::string(42, 'm'));
  // An empty file is listed with bytes 0. other.mp4 is not one of the kinds, so it is never looked
  // at.
  writeFile(path("recordings/rec_2/screen.mp4"), "");
  writeFile(path("recordings/rec_2/other.mp4"), "x");
  fs::create_directories(path("recordings/rec_2/camera.mp4"));  // a folder is no track
  // The handler does not check the method, so POST is answered the same as GET.
  r = call(handleCallState, "POST", "/api/call/state?recordingId=rec_2");
  EXPECT_EQ(r.status, 200);
  auto v = json::parseWhole(r.body);
  ASSERT_TRUE(v) << r.body;
  EXPECT_EQ((*v)["recordingId"], "rec_2");
  std::vector<std::string> tracks;
  for (const auto& t : (*v)["tracks"]) tracks.push_back(*json::encode(t));
  // Sorting the encoded strings removes the dependence on kind order. "{"bytes":0" sorts before
  // "{"bytes":42", which is why screen comes first in want.
  std::sort(tracks.begin(), tracks.end());
  std::vector<std::string> want = {
      R"({"bytes":0,"bytesAcked":0,"key":"recordings/rec_2/screen.mp4","kind":"screen","nextPartNumber":1,"status":"partial"})",
      R"({"bytes":42,"bytesAcked":42,"key":"recordings/rec_2/mic.mp4","kind":"mic","nextPartNumber":1,"status":"partial"})",
  };
  EXPECT_EQ(tracks, want);

  // An empty query, an empty id and the bare prefix all give the same 400 as a bad character.
  for (const char* q : {"recordingId=rec_a-b", "recordingId=", "", "recordingId=rec_"}) {
    r = call(handleCallState, "GET", std::string("/api/call/state?") + q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, "recordingId inválido\n") << q;
  }
}

}  // namespace
}  // namespace zm
