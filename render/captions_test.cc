/*
 * Tests for the caption code: building a subtitle script from caption segments and kept clips,
 * mapping source times through cuts, formatting times, escaping caption text and filter options,
 * and fetching missing caption fonts into a folder. The font tests run against FontServer, a
 * loopback HTTP server on its own thread. It answers each request path with a canned raw reply and
 * counts requests, so a test can check how many downloads each call made. Most tests compare whole
 * strings or exact substrings, so the expected text pins the formatting down byte for byte.
 */
#include "render/captions.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/testing_files.h"
#include "base/testing_log.h"
#include "tests/loopback.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

// A loopback HTTP server answering each path with a fixed raw reply, counting the requests.
class FontServer {
 public:
  explicit FontServer(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {
    // fd_ and port_ are set before the thread starts, because loop() accepts on fd_ and url()
    // reads port_.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = testing::bindLoopback(fd_, true);
    thread_ = std::thread([this] { loop(); });
  }
  ~FontServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // hits_ is atomic because the server thread increments it while the test thread reads it.
  int hits() const { return hits_; }

  // Builds a complete 200 reply whose Content-Length matches the body; tests that need a truncated
  // body or an error status write the raw reply by hand instead.
  static std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  void loop() {
    for (;;) {
      // Connections are served one at a time, each to completion.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Only the headers are read; any request body is ignored. A read of 0 or less stops early,
      // and the partial request is still counted and answered.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // The hit is counted before parsing, so even a malformed request counts as one.
      ++hits_;
      size_t sp = req.find(' ');
      // The path is the text between the first and second space: "GET /r.ttf HTTP/1.1" gives
      // "/r.ttf". With no second space, the length wraps to a huge value and substr takes the rest
      // of the request.
      std::string path = sp == std::string::npos ? "" : req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      auto it = replies_.find(path);
      std::string reply = it != replies_.end()
                              ? it->second
                              : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  std::map<std::string, std::string> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> hits_{0};
  std::thread thread_;
};

// The caption with braces and a newline comes out with parentheses and a space. The 3 to 3.04 s
// caption and the whitespace-only caption are dropped. With no clips, times stay as given.
TEST(BuildCaptionsASS, WholeFile) {
  std::vector<CaptionSeg> caps = {
      {1, 2.5, "Olá {mundo}\nok"},
      {3, 3.04, "curta demais"},
      {0, 1, " \r\n "},
      {4, 5, "sem cortes"},
  };
  EXPECT_EQ(
      buildCaptionsASS(caps, {}, 1920, 1080),
      "[Script Info]\n"
      "ScriptType: v4.00+\n"
      "WrapStyle: 0\n"
      "ScaledBorderAndShadow: yes\n"
      "PlayResX: 1920\n"
      "PlayResY: 1080\n"
      "\n"
      "[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, "
      "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, "
      "Alignment, MarginL, MarginR, MarginV, Encoding\n"
      "Style: Legenda,Lato,49,&H00FFFFFF,&H00FFFFFF,&H00000000,&H60000000,-1,0,0,0,100,100,0,0,3,6,0,2,192,"
      "192,65,1\n"
      "\n"
      "[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
      "Dialogue: 0,0:00:01.00,0:00:02.50,Legenda,,0,0,0,,Olá (mundo) ok\n"
      "Dialogue: 0,0:00:04.00,0:00:05.00,Legenda,,0,0,0,,sem cortes\n");
}

// The style's font size, outline and margins scale with the canvas. The 300x200 and 2x2 canvases
// share font size 14 and outline 2, while the 2x2 margins fall to 0, so only some of these numbers
// have a lower bound.
TEST(BuildCaptionsASS, StyleNumbersFollowTheSize) {
  struct Case {
    int64_t w, h;
    std::string style;
  };
  const Case cases[] = {
      {1920, 1080,
       ",Lato,49,&H00FFFFFF,&H00FFFFFF,&H00000000,&H60000000,-1,0,0,0,100,100,0,0,3,6,0,2,192,192,65,1\n"},
      {300, 200,
       ",Lato,14,&H00FFFFFF,&H00FFFFFF,&H00000000,&H60000000,-1,0,0,0,100,100,0,0,3,2,0,2,30,30,12,1\n"},
      {1366, 768,
       ",Lato,35,&H00FFFFFF,&H00FFFFFF,&H00000000,&H60000000,-1,0,0,0,100,100,0,0,3,5,0,2,136,136,46,1\n"},
      {2, 2, ",Lato,14,&H00FFFFFF,&H00FFFFFF,&H00000000,&H60000000,-1,0,0,0,100,100,0,0,3,2,0,2,0,0,0,1\n"},
  };
  for (const Case& c : cases) {
    // With no captions, the script ends at the Events section's Format line.
    std::string ass = buildCaptionsASS({}, {}, c.w, c.h);
    EXPECT_NE(ass.find("PlayResX: " + std::to_string(c.w) + "\nPlayResY: " + std::to_string(c.h) + "\n"),
              std::string::npos);
    EXPECT_NE(ass.find("Style: Legenda" + c.style), std::string::npos) << c.w << "x" << c.h << "\n" << ass;
    EXPECT_TRUE(
        ass.ends_with("Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"));
  }
}

// Clips 0-5 and 8-12 cut 5-8 out, so a time after 8 moves back by 3 s. For example, 4-9 becomes
// 4-6. For 11-20, 11 maps to 8 and the end is cut at the last clip's end, 12, which maps to 9. A
// start of -3 becomes 0.
TEST(BuildCaptionsASS, TimesMoveOntoTheKeptClips) {
  const std::vector<VideoClip> clips = {{0, 5}, {8, 12}};
  struct Case {
    double start, end;
    std::string line;  // "" when the caption is left out
  };
  const Case cases[] = {
      {6, 7, ""},  // wholly inside the cut
      {4, 9, "0:00:04.00,0:00:06.00"},
      {9, 10, "0:00:06.00,0:00:07.00"},
      {11, 20, "0:00:08.00,0:00:09.00"},
      {13, 20, ""},  // wholly after the last clip
      {-3, 1, "0:00:00.00,0:00:01.00"},
      {2, 2.06, "0:00:02.00,0:00:02.06"},
      {2, 2.04, ""},
  };
  for (const Case& c : cases) {
    std::string ass = buildCaptionsASS({{c.start, c.end, "x"}}, clips, 640, 360);
    size_t at = ass.find("Dialogue: 0,");
    if (c.line.empty()) {
      EXPECT_EQ(at, std::string::npos) << c.start << "-" << c.end;
    } else {
      EXPECT_EQ(ass.substr(at), "Dialogue: 0," + c.line + ",Legenda,,0,0,0,,x\n") << c.start << "-" << c.end;
    }
  }
  // Without clips a negative start counts as 0.
  std::string ass = buildCaptionsASS({{-1, 2, "y"}}, {}, 640, 360);
  EXPECT_NE(ass.find("Dialogue: 0,0:00:00.00,0:00:02.00,Legenda,,0,0,0,,y\n"), std::string::npos);
}

// Captions are written in input order, not sorted by start time.
TEST(BuildCaptionsASS, CaptionsKeepTheirGivenOrder) {
  std::string ass = buildCaptionsASS({{5, 6, "b"}, {1, 2, "a"}}, {}, 640, 360);
  EXPECT_LT(ass.find(",,b\n"), ass.find(",,a\n"));
}

// Before the first clip, a time maps to 0. Inside the cut it sticks at the earlier clip's output
// end: 6 gives 3. Past the last clip it stays at the total kept length, 3 + 4 = 7. With no clips,
// times pass through unchanged, negatives included.
TEST(SrcToOutSec, MapsThroughCuts) {
  const std::vector<VideoClip> clips = {{2, 5}, {8, 12}};
  const std::pair<double, double> cases[] = {{0, 0}, {2, 0},  {3, 1},  {5, 3}, {6, 3},
                                             {8, 3}, {10, 5}, {12, 7}, {99, 7}};
  for (auto [in, want] : cases) EXPECT_DOUBLE_EQ(srcToOutSec(in, clips), want) << in;
  EXPECT_DOUBLE_EQ(srcToOutSec(-4.5, {}), -4.5);
}

// 59.996 carries into the minutes. The double nearest 1.005 lies just below it and gives 1.00,
// while the one nearest 0.005 lies just above and gives 0.01. Negatives clamp to zero, and the
// hour field grows without wrapping.
TEST(AssTime, RoundsToHundredths) {
  const std::pair<double, const char*> cases[] = {
      {0, "0:00:00.00"},      {3725.5, "1:02:05.50"}, {59.996, "0:01:00.00"},
      {36000, "10:00:00.00"}, {1.005, "0:00:01.00"},  {-3, "0:00:00.00"},
      {0.004, "0:00:00.00"},  {0.005, "0:00:00.01"},  {1e30, "25555555555555:33:20.00"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(assTime(in), want) << in;
}

// Braces become parentheses. A backslash is followed by a word joiner, so sequences such as \N, \h
// or \b1 can no longer act as escapes. Controls (newline, tab, NUL, DEL, ESC) become spaces, and
// ordinary, no-break and ideographic spaces are trimmed from both ends.
TEST(AssEscapeText, NeutralisesOverridesEscapesAndControls) {
  const std::string wj = "\u2060";
  const std::pair<std::string, std::string> cases[] = {
      {"Olá {mundo}\nok", "Olá (mundo) ok"},
      {"  \r\n  ", ""},
      {"a\\b", "a\\" + wj + "b"},
      {"C:\\Novo", "C:\\" + wj + "Novo"},
      {"x\\ny \\h", "x\\" + wj + "ny \\" + wj + "h"},
      {std::string("antes\0depois", 12), "antes depois"},
      {"tab\there\x7f\x1b", "tab here"},
      {"{\\b1}negrito", "(\\" + wj + "b1)negrito"},
      {"\u00a0 fim \u3000", "fim"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(assEscapeText(in), want) << in;
}

TEST(FilterEscapes, OptionLevelThenGraphLevel) {
  // The option-level escape covers colon, quote and backslash. The graph-level escape covers
  // backslash, quote, brackets, comma and semicolon, but leaves the colon alone.
  EXPECT_EQ(assFilterEscape("/x/a:b/it's\\c.ass"), "/x/a\\:b/it\\'s\\\\c.ass");
  EXPECT_EQ(filterGraphEscape("a\\b'c[d]e,f;g:h"), "a\\\\b\\'c\\[d\\]e\\,f\\;g:h");

  // Ordinary paths: the graph text is exactly the documented one.
  RenderFilter f;
  f.filter = "[1:v]null[outv]";
  f.videoLabel = "[outv]";
  // appendAssFilter chains an ass filter onto the current video label and moves the label to
  // "[outvsub]"; these plain paths need no graph-level escape.
  appendAssFilter(f, assFilterOptions("/tmp/vexa-render-abc/captions.ass", "/ws/.vexa-fonts"));
  EXPECT_EQ(f.filter,
            "[1:v]null[outv];[outv]ass=filename=/tmp/vexa-render-abc/captions.ass:fontsdir=/ws/"
            ".vexa-fonts[outvsub]");
  EXPECT_EQ(f.videoLabel, "[outvsub]");

  // An empty fonts folder drops the fontsdir option. A comma survives assFilterOptions, so the
  // graph-level escape is applied only by appendAssFilter.
  EXPECT_EQ(assFilterOptions("/t/c.ass", ""), "filename=/t/c.ass");
  EXPECT_EQ(assFilterOptions("/t:1/c.ass", "/w/V, 2024/.vexa-fonts"),
            "filename=/t\\:1/c.ass:fontsdir=/w/V, 2024/.vexa-fonts");

  // A workspace named like "Vídeos, 2024": both levels, so the graph parser neither cuts the
  // graph at the comma nor eats the option's escapes.
  RenderFilter g;
  g.videoLabel = "[outv]";
  // Traced: "/t:1" becomes "/t\:1" at option level, then its backslash is doubled at graph level.
  // The comma, brackets and semicolon are escaped only at graph level.
  appendAssFilter(g, assFilterOptions("/t:1/c.ass", "/w/Vídeos, 2024 [x];'/.vexa-fonts"));
  EXPECT_EQ(
      g.filter,
      ";[outv]ass=filename=/t\\\\:1/c.ass:fontsdir=/w/Vídeos\\, 2024 \\[x\\]\\;\\\\\\'/.vexa-fonts[outvsub]");
}

TEST(EnsureCaptionFont, DownloadsWhatIsMissingAndKeepsWhatIsThere) {
  FontServer server({{"/r.ttf", FontServer::ok("regular-bytes")}, {"/b.ttf", FontServer::ok("bold-bytes")}});
  TempDir tmp;
  const std::string folder = tmp / "ws/.vexa-fonts";
  const FontTable table = {{"Lato-Regular.ttf", server.url("/r.ttf")},
                           {"Lato-Bold.ttf", server.url("/b.ttf")}};

  // The first call fetches both fonts, one hit each, and creates the folder.
  EXPECT_EQ(ensureCaptionFontIn(folder, table), folder);
  EXPECT_EQ(readFile(folder + "/Lato-Regular.ttf"), "regular-bytes");
  EXPECT_EQ(readFile(folder + "/Lato-Bold.ttf"), "bold-bytes");
  // No ".part" work file is left behind once a download completes.
  EXPECT_FALSE(fs::exists(folder + "/Lato-Regular.ttf.part"));
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // umask(umask(0)) reads the process mask by setting it and then restoring it; the folder's mode
  // is 0755 less that mask.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~umask(umask(0)));
  EXPECT_EQ(server.hits(), 2);

  // Present fonts are never fetched again; an empty file counts as missing.
  EXPECT_EQ(ensureCaptionFontIn(folder, table), folder);
  EXPECT_EQ(server.hits(), 2);
  // Truncating the bold font to empty makes it count as missing, so exactly one more fetch
  // happens.
  std::ofstream(folder + "/Lato-Bold.ttf", std::ios::trunc).close();
  EXPECT_EQ(ensureCaptionFontIn(folder, table), folder);
  EXPECT_EQ(server.hits(), 3);
  EXPECT_EQ(readFile(folder + "/Lato-Bold.ttf"), "bold-bytes");
}

TEST(EnsureCaptionFont, AFontStillMissingIsTriedAgainOnTheNextCall) {
  FontServer server({{"/b.ttf", FontServer::ok("bold-bytes")}, {"/r.ttf", FontServer::ok("regular-bytes")}});
  TempDir tmp;
  const std::string folder = tmp / ".vexa-fonts";
  // Only the bold font can be had: the folder is returned all the same.
  EXPECT_EQ(ensureCaptionFontIn(folder, {{"Lato-Regular.ttf", server.url("/down.ttf")},
                                         {"Lato-Bold.ttf", server.url("/b.ttf")}}),
            folder);
  EXPECT_EQ(server.hits(), 2);
  EXPECT_FALSE(fs::exists(folder + "/Lato-Regular.ttf"));

  // Next time the regular font is asked for again (and now comes); the bold one is not.
  EXPECT_EQ(ensureCaptionFontIn(folder, {{"Lato-Regular.ttf", server.url("/r.ttf")},
                                         {"Lato-Bold.ttf", server.url("/b.ttf")}}),
            folder);
  EXPECT_EQ(server.hits(), 3);
  EXPECT_EQ(readFile(folder + "/Lato-Regular.ttf"), "regular-bytes");
  EXPECT_EQ(readFile(folder + "/Lato-Bold.ttf"), "bold-bytes");
}

TEST(EnsureCaptionFont, FailedDownloadsLeaveNothing) {
  FontServer server({
      {"/b.ttf", FontServer::ok("bold-bytes")},
      {"/short.ttf", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nonly-a-part"},
      {"/moved.ttf",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\nConnection: close\r\n\r\noops"},
  });
  TempDir tmp;
  const std::string folder = tmp / ".vexa-fonts";

  // Only the bold font can be had: the folder is still returned.
  EXPECT_EQ(ensureCaptionFontIn(folder, {{"Lato-Regular.ttf", server.url("/missing.ttf")},
                                         {"Lato-Bold.ttf", server.url("/b.ttf")}}),
            folder);
  EXPECT_FALSE(fs::exists(folder + "/Lato-Regular.ttf"));
  EXPECT_FALSE(fs::exists(folder + "/Lato-Regular.ttf.part"));

  // A 404, a 500, a body cut short and a refused connection: no font, no work file.
  const std::string other = tmp / "other";
  // When every font fails, the call returns "", but the folder is still created and left empty.
  EXPECT_EQ(ensureCaptionFontIn(other, {{"A.ttf", server.url("/missing.ttf")},
                                        {"B.ttf", server.url("/moved.ttf")},
                                        {"C.ttf", server.url("/short.ttf")},
                                        {"D.ttf", "http://127.0.0.1:1/d.ttf"}}),
            "");
  ASSERT_TRUE(fs::is_directory(other));
  EXPECT_TRUE(fs::is_empty(other));
}

// Each font that could not be had is one log line per attempt, naming the font and why; fonts
// in place and fonts that came log nothing.
TEST(EnsureCaptionFont, EachFailedDownloadIsLoggedWithItsReason) {
  FontServer server({
      {"/b.ttf", FontServer::ok("bold-bytes")},
      {"/short.ttf", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\nonly-a-part"},
      {"/err.ttf", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\nConnection: close\r\n\r\noops"},
  });
  TempDir tmp;
  const std::string folder = tmp / ".vexa-fonts";
  // Present.ttf already exists, so its 404 URL is never requested and nothing is logged for it.
  testing::writeFile(folder + "/Present.ttf", "font");
  const FontTable table = {{"A.ttf", server.url("/missing.ttf")}, {"B.ttf", server.url("/err.ttf")},
                           {"C.ttf", server.url("/short.ttf")},   {"D.ttf", "http://127.0.0.1:1/d.ttf"},
                           {"E.ttf", server.url("/b.ttf")},       {"Present.ttf", server.url("/missing.ttf")}};
  const struct {
    const char* start;  // the line up to the reason's detail
    const char* reason;  // the reason as the download reports it, or nullptr when it varies
  } want[] = {
      {"[render] fonte A.ttf não baixada: ", "404 Not Found"},
      {"[render] fonte B.ttf não baixada: ", "500 Internal Server Error"},
      {"[render] fonte C.ttf não baixada: ", nullptr},
      {"[render] fonte D.ttf não baixada: ", nullptr},
  };
  // The second attempt shows that the failed fonts are retried and logged again, while E.ttf,
  // fetched on the first attempt, is not fetched again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    testing::LogCapture log;
    EXPECT_EQ(ensureCaptionFontIn(folder, table), folder);
    std::vector<std::string> lines = log.lines();
    // The exact line count shows that fetched and present fonts add no log lines.
    ASSERT_EQ(lines.size(), std::size(want)) << log.text();
    for (size_t i = 0; i < lines.size(); ++i) {
      ASSERT_TRUE(lines[i].starts_with(want[i].start)) << lines[i];
      // The reason is whatever follows the prefix. For the truncated body and the refused
      // connection, where the wording varies, the test only requires it to be non-empty.
      std::string reason = lines[i].substr(std::string(want[i].start).size());
      if (want[i].reason) {
        EXPECT_EQ(reason, want[i].reason);
      }
      EXPECT_FALSE(reason.empty()) << lines[i];
    }
    // The font that came is in place and is not fetched again.
    ASSERT_EQ(readFile(folder + "/E.ttf"), "bold-bytes");
  }
}

}  // namespace
}  // namespace zm
