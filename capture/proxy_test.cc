// Preview proxies with a stand-in ffmpeg (a small script): names, readiness, the endpoint's
// replies, the build's argument list, errors and work-file hygiene, and the background pass.
#include "base/http_testing.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing_files.h"
#include "base/testing_log.h"
#include "base/testing_media.h"
#include "capture/capture_platform.h"
#include "capture/proxy.h"
#include "core/work_files.h"
#include "core/workspace.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

void setMtime(const std::string& p, time_t sec, long nsec = 0) {
  struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
}

TEST(ProxyRelFor, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"projects/r1/tela.webm", "projects/r1/tela.proxy.mp4"},
      {"b.WEBM", "b.proxy.mp4"},
      {"/ws/p/camera.webm", "/ws/p/camera.proxy.mp4"},
      {"x.tar.webm", "x.tar.proxy.mp4"},
      {"a.b/noext", "a.b/noext.proxy.mp4"},
      {"dir/.webm", "dir/.proxy.mp4"},
      {"", ".proxy.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyRelFor(c.in), c.out) << c.in;
}

// Stand-in sources are no media, so their rate is unknown.
const std::vector<std::string> kSoftware = {"-c:v",  "libx264",      "-preset",   "veryfast", "-crf",
                                            "20",    "-x264-params", "fps=60.000"};
const std::vector<std::string> kHardware = {"-c:v", "h264_videotoolbox", "-b:v", "8M"};

// One run's argument list as the stand-in logs it: one argument a line, then "---".
std::string expectedRun(const std::string& src, const std::string& proxy, const std::vector<std::string>& encoder) {
  std::vector<std::string> want = {"-y", "-copyts", "-format_whitelist", "matroska,webm,mov,mp4", "-protocol_whitelist", "file",
                                   "-i", src, "-vf", "scale=w=trunc(min(1920\\,iw)/2)*2:h=-2:flags=bicubic",
                                   "-fps_mode", "vfr", "-pix_fmt", "yuv420p"};
  want.insert(want.end(), encoder.begin(), encoder.end());
  for (const char* s : {"-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-f", "mp4"}) want.push_back(s);
  want.push_back(partName(proxy));
  std::string joined;
  for (const auto& a : want) joined += a + "\n";
  return joined + "---\n";
}

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    setRoot(root_);
    unsetenv("ZV_NO_FFMPEG");
    calls_ = root_ + "/.calls";
  }
  void TearDown() override { unsetenv("ZV_NO_FFMPEG"); }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Installs a stand-in ffmpeg where the finder looks first. `body` runs with $out set to the
  // work file (the last argument); every run appends its argument list to the calls file.
  std::string fakeFFmpeg(const std::string& body) {
    std::string p = path(".vexa-ffmpeg/ffmpeg");
    writeFile(p,
              "#!/bin/sh\n"
              "prev=; for a; do [ \"$prev\" = -i ] && in=$a; prev=$a; out=$a; done\n"
              "printf '%s\\n' \"$@\" >> '" + calls_ + "'\n"
              "echo --- >> '" + calls_ + "'\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // How many times the stand-in ran.
  int builds() const {
    std::string s = readFile(calls_);
    int n = 0;
    for (size_t i = 0; (i = s.find("---\n", i)) != std::string::npos; i += 4) n++;
    return n;
  }

  struct Reply {
    int status;
    std::string body;
  };
  static Reply ask(const std::string& query) {
    http::testing::Exchange ex("GET", "/api/video/proxy?" + query);
    handleVideoProxy(ex.req, ex.res);
    return {ex.sink.status, ex.sink.body};
  }

  TempDir tmp_;
  std::string root_;
  std::string calls_;
};

TEST_F(Proxy, ReadinessRule) {
  std::string src = path("s.webm");
  writeFile(src, "source");
  setMtime(src, 1000000, 500);
  struct stat st;
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  int64_t t = mtimeNs(st);

  struct Case {
    const char* name;
    std::string data;
    time_t sec;
    long nsec;
    bool ready;
  } cases[] = {
      {"equal", "p", 1000000, 500, true},
      {"newer", "p", 1000001, 0, true},
      {"older by a nanosecond", "p", 1000000, 499, false},
      {"empty", "", 2000000, 0, false},
  };
  for (const auto& c : cases) {
    std::string p = path(std::string("p-") + c.name);
    writeFile(p, c.data);
    setMtime(p, c.sec, c.nsec);
    EXPECT_EQ(proxyReady(p, t), c.ready) << c.name;
  }
  EXPECT_FALSE(proxyReady(path("missing"), t));
  fs::create_directories(path("folder"));
  setMtime(path("folder"), 2000000);
  EXPECT_FALSE(proxyReady(path("folder"), t));
}

TEST_F(Proxy, EndpointAnswersWithoutBuilding) {
  writeFile(path("p/tela.webm"), "src");
  setMtime(path("p/tela.webm"), 1000000);
  writeFile(path("p/tela.proxy.mp4"), "proxy");
  setMtime(path("p/tela.proxy.mp4"), 1000000);
  writeFile(path("Q/B.WEBM"), "src");
  setMtime(path("Q/B.WEBM"), 1000000);
  writeFile(path("Q/B.proxy.mp4"), "proxy");
  setMtime(path("Q/B.proxy.mp4"), 1000001);
  writeFile(path("stale/tela.webm"), "src");
  setMtime(path("stale/tela.webm"), 1000000);
  writeFile(path("stale/tela.proxy.mp4"), "old");
  setMtime(path("stale/tela.proxy.mp4"), 999999);
  fs::create_directories(path("dir.webm"));
  fakeFFmpeg("exit 1");

  struct Case {
    std::string query;
    std::string reply;
  } cases[] = {
      {"path=a/../b.mp4", R"({"ok":true,"proxy":"b.mp4","ready":true})"},
      {"path=", R"({"ok":true,"proxy":"","ready":true})"},
      {"", R"({"ok":true,"proxy":"","ready":true})"},
      {"path=p", R"({"ok":true,"proxy":"p","ready":true})"},
      {"path=nothing/x.gif", R"({"ok":true,"proxy":"nothing/x.gif","ready":true})"},
      {"path=missing.webm", R"({"message":"fonte não encontrada","ok":false})"},
      {"path=dir.webm", R"({"message":"fonte não encontrada","ok":false})"},
      {"path=p/tela.webm", R"({"ok":true,"proxy":"p/tela.proxy.mp4","ready":true})"},
      {"path=./p//tela.webm", R"({"ok":true,"proxy":"p/tela.proxy.mp4","ready":true})"},
      {"path=Q/B.WEBM", R"({"ok":true,"proxy":"Q/B.proxy.mp4","ready":true})"},
      {"path=stale/tela.webm&probe=0", R"({"ok":true,"proxy":"","ready":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Reply r = ask(c.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.reply + "\n");
  }
  EXPECT_EQ(builds(), 0);

  setenv("ZV_NO_FFMPEG", "1", 1);
  EXPECT_EQ(ask("path=stale/tela.webm").body, "{\"message\":\"ffmpeg indisponível\",\"ok\":false,\"ready\":false}\n");
  EXPECT_EQ(readFile(path("stale/tela.proxy.mp4")), "old");
}

TEST_F(Proxy, BuildRunsTheExpectedArgumentList) {
  std::string ff = fakeFFmpeg("echo built > \"$out\"");
  std::string src = path("p/tela.webm"), proxy = path("p/tela.proxy.mp4");
  writeFile(src, "src");
  auto r = buildProxy(ff, src, proxy);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(readFile(proxy), "built\n");
  EXPECT_FALSE(fs::exists(partName(proxy)));

  std::vector<std::string> encoder = kSoftware;
  if (!proxyHardwareEncoders().empty()) encoder = proxyHardwareEncoders()[0];
  EXPECT_EQ(readFile(calls_), expectedRun(src, proxy, encoder));
}

// The stand-in's hardware branch: runs whose arguments name the hardware encoder take it.
std::string onHardware(const std::string& hw, const std::string& sw) {
  return "[ -e \"$out\" ] && exit 9\n"  // a work file left from the attempt before
         "case \" $* \" in *' h264_videotoolbox '*) " + hw + " ;; *) " + sw + " ;; esac";
}

TEST_F(Proxy, FailedHardwareAttemptFallsBackToSoftwareWithoutATrace) {
  std::string src = path("p/tela.webm"), proxy = path("p/tela.proxy.mp4");
  writeFile(src, "src");
  const char* hardwareFailures[] = {
      "echo partial > \"$out\"; printf 'no device'; exit 1",
      "exit 0",                // ran, wrote nothing
      ": > \"$out\"; exit 0",  // ran, wrote an empty file
  };
  for (const char* hw : hardwareFailures) {
    SCOPED_TRACE(hw);
    ::unlink(calls_.c_str());
    ::unlink(proxy.c_str());
    std::string ff = fakeFFmpeg(onHardware(hw, "echo built > \"$out\""));
    auto r = buildProxy(ff, src, proxy, {kHardware});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(readFile(proxy), "built\n");
    EXPECT_FALSE(fs::exists(partName(proxy)));
    EXPECT_EQ(readFile(calls_), expectedRun(src, proxy, kHardware) + expectedRun(src, proxy, kSoftware));
  }

  // A working hardware encoder is the only run.
  ::unlink(calls_.c_str());
  std::string ff = fakeFFmpeg(onHardware("echo fast > \"$out\"", "exit 1"));
  ASSERT_TRUE(buildProxy(ff, src, proxy, {kHardware}));
  EXPECT_EQ(readFile(proxy), "fast\n");
  EXPECT_EQ(builds(), 1);
}

TEST_F(Proxy, WhenBothAttemptsFailOnlyTheSoftwareErrorIsReported) {
  std::string src = path("p/tela.webm"), proxy = path("p/tela.proxy.mp4");
  writeFile(src, "src");
  writeFile(proxy, "stale proxy");
  struct Case {
    std::string hw, sw, error;
  } cases[] = {
      {"echo x > \"$out\"; printf 'hardware said no'; exit 1", "printf 'software said no'; exit 2",
       "exit status 2: software said no"},
      {"printf 'hardware said no'; exit 1", "exit 0", "proxy vazio"},
      {"exit 0", "printf 'software said no' >&2; exit 3", "exit status 3: software said no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hw + " / " + c.sw);
    ::unlink(calls_.c_str());
    std::string ff = fakeFFmpeg(onHardware(c.hw, c.sw));
    auto r = buildProxy(ff, src, proxy, {kHardware});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(builds(), 2);
    EXPECT_FALSE(fs::exists(partName(proxy)));
    EXPECT_EQ(readFile(proxy), "stale proxy");
  }
}

TEST_F(Proxy, BuildFailuresLeaveNoWorkFileAndKeepTheOldProxy) {
  std::string src = path("p/tela.webm"), proxy = path("p/tela.proxy.mp4");
  writeFile(src, "src");
  writeFile(proxy, "stale proxy");
  std::string noise;
  for (int i = 0; i < 60; i++) noise += "0123456789";
  struct Case {
    std::string script;
    std::string error;
  } cases[] = {
      // The whole message: the run's error, then the last 500 bytes of what the tool printed.
      {"echo partial > \"$out\"; printf '" + noise + "'; exit 1", "exit status 1: " + noise.substr(100)},
      {"printf short >&2; exit 3", "exit status 3: short"},
      {"exit 0", "proxy vazio"},
      {": > \"$out\"", "proxy vazio"},
      {"kill -9 $$", "signal: killed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    writeFile(partName(proxy), "leftover");
    std::string ff = fakeFFmpeg("[ -e \"$out\" ] && exit 9\n" + c.script);
    auto r = buildProxy(ff, src, proxy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_FALSE(fs::exists(partName(proxy)));
    EXPECT_EQ(readFile(proxy), "stale proxy");
  }
}

TEST_F(Proxy, EndpointBuildsOnceAndRebuildsWhenStale) {
  // Every build waits for the go file (bounded, so a failure cannot hang the test).
  std::string go = path(".go");
  fakeFFmpeg("i=0; while [ ! -e '" + go + "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
             "echo built > \"$out\"");
  writeFile(path("r/tela.webm"), "src");
  setMtime(path("r/tela.webm"), 1000000);

  // Two requests for one missing proxy, the second sent while the first one's build runs:
  // one build, both answered ready.
  Reply a, b;
  std::thread ta([&] { a = ask("path=r/tela.webm"); });
  for (int i = 0; i < 1000 && builds() == 0; i++) usleep(10000);
  bool started = builds() == 1;
  std::thread tb;
  if (started) tb = std::thread([&] { b = ask("path=r/tela.webm"); });
  writeFile(go, "");
  ta.join();
  if (tb.joinable()) tb.join();
  ASSERT_TRUE(started) << "the first build did not start";
  for (const Reply* r : {&a, &b}) EXPECT_EQ(r->body, "{\"ok\":true,\"proxy\":\"r/tela.proxy.mp4\",\"ready\":true}\n");
  EXPECT_EQ(builds(), 1);

  EXPECT_EQ(ask("path=r/tela.webm").body, "{\"ok\":true,\"proxy\":\"r/tela.proxy.mp4\",\"ready\":true}\n");
  EXPECT_EQ(builds(), 1);

  // The source changed after the proxy was built: rebuilt on request.
  setMtime(path("r/tela.proxy.mp4"), 999999);
  EXPECT_EQ(ask("path=r/tela.webm").body, "{\"ok\":true,\"proxy\":\"r/tela.proxy.mp4\",\"ready\":true}\n");
  EXPECT_EQ(builds(), 2);

  fakeFFmpeg("printf 'bad input\\n'; exit 1");
  setMtime(path("r/tela.proxy.mp4"), 999999);
  EXPECT_EQ(ask("path=r/tela.webm").body,
            "{\"message\":\"exit status 1: bad input\\n\",\"ok\":false,\"ready\":false}\n");
}

TEST_F(Proxy, PregenBuildsMissingAndStaleProxies) {
  fakeFFmpeg("echo built > \"$out\"");
  std::string dir = path("projects/r1");
  writeFile(dir + "/tela.webm", "src");
  LogCapture log;
  pregenProxiesNow(dir);
  EXPECT_EQ(builds(), 1);
  EXPECT_EQ(readFile(dir + "/tela.proxy.mp4"), "built\n");
  EXPECT_FALSE(fs::exists(dir + "/camera.proxy.mp4"));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[proxy] pregen tela.webm pronto"});

  // A proxy as new as its source is kept; one older than its source (a save rewrote the take)
  // is rebuilt, and so is an empty one; a camera folder is no source.
  writeFile(dir + "/camera.webm", "cam");
  writeFile(dir + "/camera.proxy.mp4", "old");
  setMtime(dir + "/camera.webm", 2000);
  setMtime(dir + "/camera.proxy.mp4", 2000);
  setMtime(dir + "/tela.webm", 2000, 1);
  setMtime(dir + "/tela.proxy.mp4", 2000);
  pregenProxiesNow(dir);
  EXPECT_EQ(builds(), 2);
  EXPECT_EQ(readFile(dir + "/tela.proxy.mp4"), "built\n");
  EXPECT_EQ(readFile(dir + "/camera.proxy.mp4"), "old");

  writeFile(dir + "/camera.proxy.mp4", "");
  pregenProxiesNow(dir);
  EXPECT_EQ(builds(), 3);
  EXPECT_EQ(readFile(dir + "/camera.proxy.mp4"), "built\n");

  std::string dir2 = path("projects/r2");
  fs::create_directories(dir2 + "/camera.webm");
  writeFile(dir2 + "/tela.webm", "src");
  setenv("ZV_NO_FFMPEG", "1", 1);
  pregenProxiesNow(dir2);
  EXPECT_EQ(builds(), 3);
  unsetenv("ZV_NO_FFMPEG");
  pregenProxiesNow(dir2);
  EXPECT_EQ(builds(), 4);
  EXPECT_FALSE(fs::exists(dir2 + "/camera.proxy.mp4"));
  // Skipped names and the run without ffmpeg log nothing.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[proxy] pregen tela.webm pronto",
                             "[proxy] pregen tela.webm pronto",
                             "[proxy] pregen camera.webm pronto",
                             "[proxy] pregen tela.webm pronto",
                         }));
}

// A save that rewrites the take while its proxy is being built: the finished proxy shows the
// old take, so it must not pass for ready; the next pass builds it again from the new take.
TEST_F(Proxy, TakeRewrittenDuringTheBuildLeavesTheProxyStale) {
  // Once, the "save" appends to the source ($in) after the build has begun and before the
  // stand-in writes its output.
  fakeFFmpeg("[ -e \"$in.once\" ] || { echo new >> \"$in\"; : > \"$in.once\"; }; sleep 0.05; echo built > \"$out\"");
  std::string dir = path("projects/r1");
  writeFile(dir + "/tela.webm", "src");
  setMtime(dir + "/tela.webm", 5000, 7);
  pregenProxiesNow(dir);
  EXPECT_EQ(builds(), 1);
  struct stat src, prx;
  ASSERT_EQ(::stat((dir + "/tela.webm").c_str(), &src), 0);
  ASSERT_EQ(::stat((dir + "/tela.proxy.mp4").c_str(), &prx), 0);
  EXPECT_EQ(mtimeNs(prx), 5000 * 1000000000LL + 7) << "the proxy carries the time of the source it was built from";
  EXPECT_FALSE(proxyReady(dir + "/tela.proxy.mp4", mtimeNs(src)));

  pregenProxiesNow(dir);  // the source is left alone this time
  EXPECT_EQ(builds(), 2);
  ASSERT_EQ(::stat((dir + "/tela.proxy.mp4").c_str(), &prx), 0);
  EXPECT_EQ(mtimeNs(prx), mtimeNs(src));
  pregenProxiesNow(dir);
  EXPECT_EQ(builds(), 2);
}

TEST_F(Proxy, PregenLogsEachFailureAndGoesOn) {
  fakeFFmpeg("printf 'bad\\ninput'; exit 1");
  std::string dir = path("projects/r1");
  writeFile(dir + "/tela.webm", "src");
  writeFile(dir + "/camera.webm", "cam");
  LogCapture log;
  pregenProxiesNow(dir);
  EXPECT_EQ(builds(), 2);
  // The tool's output is kept, its line break flattened so the entry stays one line.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[proxy] pregen tela.webm falhou: exit status 1: bad input",
                             "[proxy] pregen camera.webm falhou: exit status 1: bad input",
                         }));
  for (const char* name : {"tela.proxy.mp4", "camera.proxy.mp4"}) {
    EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
    EXPECT_FALSE(fs::exists(partName(dir + "/" + name))) << name;
  }
}

// With the real ffmpeg: a browser take's proxy keeps the take's frames and their times instead
// of filling its 1 ms time base with copies.
TEST(ProxyOfBrowserTake, KeepsTheSourceFramesAndPace) {
  if (testing::shellOutput("command -v ffmpeg").empty()) GTEST_SKIP() << "no ffmpeg";
  TempDir tmp;
  testing::BrowserTake still;
  still.still = {{10, 15}};
  ASSERT_TRUE(testing::writeBrowserTake(tmp / "made.webm", still));
  const std::string recorded = std::string(ZM_SOURCE_DIR) + "/tests/fixtures/browser-take/take.webm";
  for (const std::string& src : {tmp / "made.webm", recorded}) {
    SCOPED_TRACE(src);
    ASSERT_EQ(testing::probeEntry(src, "v:0", "stream=r_frame_rate"), "1000/1");
    std::string proxy = tmp / "p.proxy.mp4";
    ASSERT_TRUE(buildProxy("ffmpeg", src, proxy, {}));
    long want = testing::packetCount(src, "v:0");
    long got = testing::packetCount(proxy, "v:0");
    ASSERT_GT(want, 0);
    EXPECT_LE(std::abs(got - want), want / 100) << got << " frames for " << want;
    double seconds = testing::streamSeconds(proxy, "v:0");
    EXPECT_NEAR(seconds, testing::streamSeconds(src, "v:0"), 0.1);
    EXPECT_LE(got / seconds, 61);
  }
}

// The source time that the time-coded `file` shows at `at` seconds of its timeline, counted
// from 0 and not from its first frame (as an editor places it): the last frame before `at`,
// decoded from the start. NAN when nothing was decoded.
double sourceTimeAt(const std::string& file, double at) {
  char end[32];
  snprintf(end, sizeof end, "%.3f", at);
  std::string out = testing::shellOutput("ffmpeg -nostdin -v error -copyts -i " + testing::shellQuote(file) +
                                         " -map 0:v:0 -vf trim=end=" + end +
                                         ",scale=4:2:flags=area,format=yuv420p -fps_mode passthrough -enc_time_base:v -1 -c:v rawvideo -f image2pipe pipe:1");
  constexpr size_t kFrame = 4 * 2 * 3 / 2;
  if (out.size() < kFrame) return NAN;
  const unsigned char* last = reinterpret_cast<const unsigned char*>(out.data() + out.size() - kFrame);
  return std::round((last[0] - 20) / 10.0) + std::round((last[3] - 20) / 20.0) / 10;
}

// The times at which a loud 1 kHz beep starts in `file`'s sound (the recorded fixture's
// beeps over its quiet 440 Hz tone), in seconds of its timeline, to 10 ms.
std::vector<double> beepTimes(const std::string& file) {
  std::string pcm = testing::shellOutput("ffmpeg -nostdin -v error -copyts -i " + testing::shellQuote(file) +
                                         " -vn -af highpass=f=800,highpass=f=800,aresample=async=1:first_pts=0"
                                         " -ac 1 -ar 8000 -f s16le pipe:1");
  std::vector<double> starts;
  bool on = false;
  const size_t samples = pcm.size() / 2, window = 80;
  for (size_t w = 0; (w + 1) * window <= samples; ++w) {
    double sum = 0;
    for (size_t i = w * window; i < (w + 1) * window; ++i) {
      int16_t v;
      std::memcpy(&v, pcm.data() + 2 * i, 2);
      sum += double(v) * v;
    }
    double rms = std::sqrt(sum / window);
    if (rms > 3000 && !on) starts.push_back(w * 0.01);
    on = rms > 3000 || (on && rms > 1000);
  }
  return starts;
}

// The recorded take: its proxy shows the picture and sounds each beep where the take does,
// also through the still stretch and the still ending.
TEST(ProxyOfBrowserTake, RecordedTakeKeepsItsPictureAndBeepsInPlace) {
  if (testing::shellOutput("command -v ffmpeg").empty()) GTEST_SKIP() << "no ffmpeg";
  TempDir tmp;
  const std::string src = std::string(ZM_SOURCE_DIR) + "/tests/fixtures/browser-take/take.webm";
  const std::string proxy = tmp / "take.proxy.mp4";
  ASSERT_TRUE(buildProxy("ffmpeg", src, proxy, {}));
  std::vector<double> want = beepTimes(src);
  ASSERT_EQ(want.size(), 7u) << "the fixture beeps at 1, 3, 5, 7.5, 9, 11 and 12.5 s";
  std::vector<double> got = beepTimes(proxy);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 0.02) << "beep " << i;
  for (double at : {1.55, 5.5, 8.25, 12.0}) {
    EXPECT_NEAR(sourceTimeAt(proxy, at), sourceTimeAt(src, at), 0.01) << "at " << at;
  }
  EXPECT_NEAR(testing::streamSeconds(proxy, "a:0"), testing::streamSeconds(src, "a:0"), 0.05);
}

// With the real ffmpeg: the proxy keeps the take's timeline, also when its first frame comes
// late (with or without sound under it), and is marked with a level for its size and real rate
// rather than for the 1000 frames a second that the 1 ms time base suggests.
TEST(ProxyOfBrowserTake, KeepsALateFirstFrameLateAndALevelThatFits) {
  if (testing::shellOutput("command -v ffmpeg").empty()) GTEST_SKIP() << "no ffmpeg";
  TempDir tmp;
  struct Case {
    const char* name;
    double firstFrame;
    bool audio;
    int width, height;
    double seconds;
    int maxLevel;  // H.264 level × 10
  } cases[] = {
      {"late picture, no sound", 3.156, false, 160, 90, 6, 30},
      {"late picture under sound", 2.5, true, 160, 90, 6, 30},
      {"1080p", 0.2, true, 1920, 1080, 1.2, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::BrowserTake take;
    take.seconds = c.seconds;
    take.firstFrame = c.firstFrame;
    take.audio = c.audio;
    take.width = c.width;
    take.height = c.height;
    const std::string src = tmp / "take.webm", proxy = tmp / "take.proxy.mp4";
    ASSERT_TRUE(testing::writeBrowserTake(src, take));
    ::unlink(proxy.c_str());
    ASSERT_TRUE(buildProxy("ffmpeg", src, proxy, {}));
    std::vector<double> srcTimes = testing::packetTimes(src, "v:0");
    std::string firstShown = testing::shellOutput(
        "ffprobe -v error -select_streams v:0 -show_entries frame=pts_time -read_intervals %+#1 -of csv=p=0 " +
        testing::shellQuote(proxy));
    ASSERT_FALSE(srcTimes.empty());
    EXPECT_NEAR(std::atof(firstShown.c_str()), srcTimes.front(), 0.02) << firstShown;
    for (double at : {c.firstFrame + 0.65, c.seconds - 0.35}) {
      EXPECT_NEAR(sourceTimeAt(src, at), std::floor(at * 10) / 10, 0.11) << "the fixture at " << at;
      EXPECT_NEAR(sourceTimeAt(proxy, at), sourceTimeAt(src, at), 0.01) << "at " << at;
    }
    int level = std::atoi(testing::probeEntry(proxy, "v:0", "stream=level").c_str());
    EXPECT_GT(level, 0);
    EXPECT_LE(level, c.maxLevel);
  }
}

}  // namespace
}  // namespace zm
