/*
 * Table-driven checks of the manifest helpers, one behaviour per test. They cover naming and URL
 * building, lenient reading with strict types, reply verdicts, pauses and percentages, and id
 * sanitizing and uniqueness. They also resolve local files against a temporary workspace with
 * symbolic links and sort tracks into local, pending and missing. Each table pairs an input with
 * its wanted output and prints the input on failure.
 */
#include "call/manifest.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/testing_files.h"

namespace zm {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(CallRequest, RecordingNameIsTheLastPathElement) {
  // An empty rec marks a refused id; no accepted id can reduce to an empty name.
  struct Case {
    std::string id;
    std::string rec;  // "" = refused
  } cases[] = {
      {"rec_abc", "rec_abc"}, {"abc/def", "def"}, {"../x", "x"},   {"  a/b/  ", "b"},  {"abc//", "abc"},
      {"a\\b", ""},           {"", ""},           {"/", ""},       {"///", ""},        {"..", ""},
      {"x/..", ""},           {".", ""},          {"  ", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> r = recordingNameOf(c.id);
    if (c.rec.empty()) {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().text, "recordingId inválido");
    } else {
      ASSERT_TRUE(r) << c.id;
      EXPECT_EQ(*r, c.rec) << c.id;
    }
  }
}

TEST(CallRequest, ManifestUrlDropsSpacesAndTrailingSlashesAndEscapesTheName) {
  EXPECT_EQ(finalManifestUrl("  http://h:1/pre//  ", "rec 1"), "http://h:1/pre/api/recordings/rec%201/final");
  EXPECT_EQ(finalManifestUrl("http://h", "r?#%"), "http://h/api/recordings/r%3F%23%25/final");
}

TEST(CallRequest, ReadsLenientlyButRefusesWrongTypes) {
  // The value is parsed first, so only the request reader is under test; "[1]" and "3" show a
  // non-object is refused.
  auto read = [](const std::string& text) { return readImportRequest(*json::parseFirst(text)); };
  // A mixed-case key, a null list and an unknown key holding an array are all accepted.
  auto r = read(R"({"RECORDINGID":"a","roomServer":"http://x","mouse":[{"t":1.5,"x":2,"y":3}],"clicks":null,
                    "telaNativa":{"path":"/t.mp4","inicioMs":12.5},"extra":[1]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->recordingId, "a");
  ASSERT_EQ(r->mouse.size(), 1u);
  EXPECT_EQ(r->mouse[0].t, 1.5);
  EXPECT_TRUE(r->clicks.empty());
  ASSERT_TRUE(r->telaNativa);
  EXPECT_EQ(r->telaNativa->inicioMs, 12.5);
  EXPECT_FALSE(read(R"({"telaNativa":null})")->telaNativa);
  // Each bad body carries one wrong JSON type: in a field, in a list, inside a list element or
  // inside the nested screen record.
  for (const char* bad : {R"({"recordingId":1})", R"({"mouse":{}})", R"({"mouse":[{"t":"1"}]})",
                          R"({"telaNativa":{"path":3}})", "[1]", "3"})
    EXPECT_FALSE(read(bad)) << bad;
}

TEST(CallManifest, EnvelopeRefusesAnythingButOneObjectOfItsShape) {
  // The byte count is above 2^53, so matching it exactly shows whole-number fields are read as
  // integers, not through a double.
  auto e = readEnvelope(R"({"ok":true,"manifest":{"roomId":"r","recordingStartEpochMs":5,
      "tracks":[{"kind":"mic","width":640,"bytes":9007199254740993,"segments":[{"startEpochMs":1,"byteOffset":2}],
                 "clockSamples":[{"epochMs":1,"offset":2,"rtt":3}]}]}})");
  ASSERT_TRUE(e);
  ASSERT_EQ(e->manifest.tracks.size(), 1u);
  EXPECT_EQ(e->manifest.tracks[0].bytes, 9007199254740993);
  EXPECT_EQ(e->manifest.tracks[0].segments[0].byteOffset, 2);
  EXPECT_EQ(e->manifest.tracks[0].clockSamples[0].offset, 2);
  // Each bad body breaks one rule: not JSON, not an object, trailing text, a wrong type, a
  // fraction or exponent for an integer, an integer beyond int64, or a body cut short.
  for (const char* bad : {"<html></html>", "null", "[]", R"({"ok":true} x)", R"({"ok":"yes"})",
                          R"({"ok":true,"manifest":{"tracks":[{"bytes":5000.0}]}})",
                          R"({"ok":true,"manifest":{"tracks":[{"width":1e3}]}})",
                          R"({"ok":true,"manifest":{"tracks":[{"bytes":99999999999999999999}]}})", R"({"ok":tr)"})
    EXPECT_FALSE(readEnvelope(bad)) << bad;
}

TEST(CallManifest, EachReplyLeadsToSuccessRetryOrStop) {
  using D = ManifestVerdict;
  struct Case {
    int status;
    std::string body;
    D::Next next;
    std::string err;
  } cases[] = {
      {503, "", D::Retry, "HTTP 503 Service Unavailable"},
      {302, "", D::Retry, "HTTP 302 Found"},
      {204, "", D::Retry, "HTTP 204 No Content"},
      {404, "", D::Stop, "HTTP 404 Not Found"},
      {200, "<html>", D::Stop, "resposta ilegível do room-server"},
      {200, R"({"ok":false})", D::Stop, "o room-server recusou o pedido"},
      {200, R"({"ok":false,"error":"e"})", D::Stop, "e"},
      {200, R"({"ok":false,"error":"e","message":"m"})", D::Stop, "m"},
      {200, R"({"ok":true,"manifest":{"tracks":[{"kind":"mic"}]}})", D::Success, ""},
  };
  for (const Case& c : cases) {
    // The status line is built the way a server sends it, so each expected error is "HTTP " plus
    // that line.
    std::string line = std::to_string(c.status) + " " + http::statusText(c.status);
    D d = judgeManifestReply(c.status, line, c.body);
    EXPECT_EQ(d.next, c.next) << c.status << " " << c.body;
    EXPECT_EQ(d.error, c.err) << c.status << " " << c.body;
  }
}

TEST(CallManifest, RetryPausesDoubleAndPercentagesFollowFinishedDownloads) {
  // Each failed attempt doubles the pause: 2, 4, 8 seconds.
  EXPECT_EQ(backoff(1).count(), 2);
  EXPECT_EQ(backoff(2).count(), 4);
  EXPECT_EQ(backoff(3).count(), 8);
  std::vector<int> four, three;
  // 1 of 4 gives 5 + 18 = 23 after integer division, and the last download of either total reaches
  // exactly 80.
  for (int n = 1; n <= 4; n++) four.push_back(pctDownload(n, 4));
  for (int n = 1; n <= 3; n++) three.push_back(pctDownload(n, 3));
  EXPECT_EQ(four, (std::vector<int>{23, 42, 61, 80}));
  EXPECT_EQ(three, (std::vector<int>{30, 55, 80}));
}

TEST(CallManifest, RecordingStartFallsBackToTheEarliestFirstFrame) {
  CallManifest m;
  // The zero first frame is skipped rather than taken as the earliest.
  for (double ff : {0.0, 1000.0, 900.0}) m.tracks.push_back(CallTrack{.firstFrameEpochMs = ff});
  EXPECT_EQ(menorPrimeiroFrame(m), 900);
  m.tracks = {CallTrack{}, CallTrack{}};
  EXPECT_EQ(menorPrimeiroFrame(m), 0);
}

TEST(CallTracks, NamesReduceToFileSafeTokens) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Host", "host"},
      {"João Silva", "jo-o-silva"},
      {"", "faixa"},
      {"  --  ", "faixa"},
      {"P 1", "p-1"},
      {"screenAudio", "screenaudio"},
      {"a..b/c", "a--b-c"},
      {"\xff" "x\xc3", "x"},
      {"a\xff\xfe" "b", "a--b"},
      {"\xe2\x84\xaa" "elvin", "kelvin"},
      {"\xc4\xb0" "x", "i-x"},
      {"\xc2\xa0" "ana\xe3\x80\x80", "ana"},
      {"under_score", "under_score"},
  };
  // The cases cover non-ASCII letters, invalid bytes (one "-" each, trimmed at the ends), two
  // characters with special lower-casing, non-ASCII white space trimmed like ASCII, and "_" kept.
  for (const Case& c : cases) EXPECT_EQ(sanitizarNome(c.in), c.out) << c.in;
}

TEST(CallTracks, IdsAreUniqueWithinOneManifest) {
  // Builds one track per role and kind pair, all sharing one participant.
  auto ids = [](std::vector<std::pair<std::string, std::string>> roleKind, std::string participant = "") {
    std::vector<CallTrack> ts;
    for (auto& [role, kind] : roleKind) ts.push_back(CallTrack{.kind = kind, .role = role, .participant = participant});
    return trackIds(ts);
  };
  EXPECT_EQ(ids({{"guest", "mic"}, {"guest", "mic"}, {"host", "camera"}}),
            (std::vector<std::string>{"guest-mic", "guest-mic-2", "host-camera"}));
  // An empty role falls back to the participant; with both empty the "faixa" fallback is used.
  EXPECT_EQ(ids({{"", "camera"}}, "P 1"), (std::vector<std::string>{"p-1-camera"}));
  EXPECT_EQ(ids({{"", "camera"}}), (std::vector<std::string>{"faixa-camera"}));
  // A kind that looks like a numbered id must not take a later track's name.
  EXPECT_EQ(ids({{"guest", "mic"}, {"guest", "mic-2"}, {"guest", "mic"}}),
            (std::vector<std::string>{"guest-mic", "guest-mic-2", "guest-mic-3"}));
  // The numbered-looking id comes first here, so the third track's suffix 2 collides and moves to
  // 3, and the fourth gets 4.
  EXPECT_EQ(ids({{"guest", "mic-2"}, {"guest", "mic"}, {"guest", "mic"}, {"guest", "mic"}}),
            (std::vector<std::string>{"guest-mic-2", "guest-mic", "guest-mic-3", "guest-mic-4"}));
}

TEST(CallTracks, LocalFilesMustBeRegularNonEmptyFilesInsideTheWorkspace) {
  // ws is the workspace; outside is a sibling directory that links and ".." paths try to reach.
  TempDir ws, outside;
  writeFile(ws / "recordings/r/camera.mp4", "data");
  writeFile(ws / "empty.mp4", "");
  writeFile(outside / "secret", "data");
  // Both links sit inside the workspace. The first points out and must be refused; the second
  // points at a file inside and is kept under its own name.
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (ws / "link.mp4").c_str()), 0);
  ASSERT_EQ(::symlink((ws / "recordings/r/camera.mp4").c_str(), (ws / "inner.mp4").c_str()), 0);
  struct Case {
    std::string path;
    std::string want;  // relative to ws, "" = none
  } cases[] = {
      {"recordings/r/camera.mp4", "recordings/r/camera.mp4"},
      {"recordings\\r\\camera.mp4", "recordings/r/camera.mp4"},
      {"../../recordings/r/camera.mp4", "recordings/r/camera.mp4"},
      {ws / "recordings/r/camera.mp4", "recordings/r/camera.mp4"},
      {"inner.mp4", "inner.mp4"},
      {outside / "secret", ""},
      {ws / "../" + std::string(outside.path()).substr(std::string(outside.path()).rfind('/') + 1) + "/secret", ""},
      {"link.mp4", ""},
      {"empty.mp4", ""},
      {"recordings", ""},
      {"missing.mp4", ""},
      {"   ", ""},
      {"", ""},
  };
  // Wanted paths are joined to ws without resolving links, matching the candidate the resolver
  // returns.
  for (const Case& c : cases) {
    std::string got = resolverCaminhoLocal(ws.path(), c.path);
    EXPECT_EQ(got, c.want.empty() ? "" : ws / c.want) << c.path;
  }
}

TEST(CallTracks, PreparationSortsTracksIntoLocalPendingAndMissing) {
  TempDir ws;
  writeFile(ws / "recordings/r/camera.mp4", "data");
  CallManifest m;
  // The second track is local by status even though it has a downloadUrl; its empty localPath
  // gives the on-disk reason.
  m.tracks = {
      {.kind = "camera", .role = "host", .localPath = "recordings/r/camera.mp4"},
      {.kind = "mic", .role = "host", .downloadUrl = "http://x/a", .uploadStatus = "local"},
      {.kind = "mic", .role = "guest", .downloadUrl = "http://x/b"},
      {.kind = "camera", .role = "guest", .downloadUrl = "http://x/c", .uploadStatus = "complete"},
      {.kind = "screen", .role = "guest", .downloadUrl = "http://x/d", .uploadStatus = "uploading"},
      {.kind = "screen", .role = "g2", .downloadUrl = "http://x/e", .uploadStatus = "missing"},
      {.kind = "screen", .role = "g3"},
  };
  std::vector<FaixaImportada> fs = prepararFaixas(m, ws.path());
  ASSERT_EQ(fs.size(), 7u);
  EXPECT_EQ(fs[0].caminho, ws / "recordings/r/camera.mp4");
  EXPECT_EQ(fs[1].motivo, "a faixa local do host não está no disco");
  EXPECT_TRUE(fs[2].caminho.empty() && fs[2].motivo.empty());
  EXPECT_TRUE(fs[3].caminho.empty() && fs[3].motivo.empty());
  EXPECT_EQ(fs[4].motivo, "upload incompleto (uploading)");
  EXPECT_EQ(fs[5].motivo, "o convidado nunca enviou esta faixa");
  EXPECT_EQ(fs[6].motivo, "o convidado ainda não subiu esta faixa");
  // Ids follow role and kind: guest-camera has no earlier base to collide with.
  EXPECT_EQ(fs[3].id, "guest-camera");
}

TEST(CallTracks, ExpectedLengthFallsBackToTheSegments) {
  CallTrack t;
  EXPECT_EQ(t.duracaoMs(), 0);
  // 8000 is the span 9000 - 1000; a positive durationMs then takes precedence.
  t.segments = {{.startEpochMs = 1000}, {.startEpochMs = 4000}, {.startEpochMs = 9000}};
  EXPECT_EQ(t.duracaoMs(), 8000);
  t.durationMs = 5;
  EXPECT_EQ(t.duracaoMs(), 5);
}

}  // namespace
}  // namespace zm
