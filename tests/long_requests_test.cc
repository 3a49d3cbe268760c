// Requests whose work outlasts their upload: a reaction compose that would run ffmpeg for days,
// and one whose client leaves while ffmpeg still runs. A stand-in ffmpeg in the workspace tells
// whether and how long the real one would have run.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace zm::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A stand-in ffmpeg that writes its process id to <workspace>/ffmpeg.pid and then runs (silent)
// until it is killed.
void installLingeringFFmpeg(Server& srv) {
  const std::string tool = srv.path(".vexa-ffmpeg/ffmpeg");
  writeFile(tool, "#!/bin/sh\necho $$ > '" + srv.path("ffmpeg.pid") + "'\nexec sleep 60\n");
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
}

bool alive(pid_t pid) {
  // A zombie left for init to collect counts as ended.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

std::string composeRequest(Server& srv, const std::string& meta) {
  Multipart m;
  m.field("dir", "projects/r").field("meta", meta).field("audio", "0").file("seg0", "b", "webm bytes");
  m.file("seg1", "b", "webm bytes");
  std::string body = m.body();
  return "POST /api/video/camera/compose HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
         "\r\nContent-Type: " + m.contentType() + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(LongCompose, TrackLongerThanTwelveHoursIsRefusedBeforeFFmpegRuns) {
  Server srv;
  installLingeringFFmpeg(srv);
  const char* metas[] = {
      R"([{"t0":0,"dur":1},{"t0":1000000,"dur":1}])",   // a gap of eleven days
      R"([{"t0":0,"dur":43201},{"t0":43201,"dur":1}])",  // a take of twelve hours and a second
  };
  for (const char* meta : metas) {
    SCOPED_TRACE(meta);
    HttpReply r = parseReply(srv.raw(composeRequest(srv, meta), std::chrono::seconds(10)));
    EXPECT_EQ(r.body, "{\"message\":\"Metadados dos segmentos inválidos.\",\"ok\":false}\n");
    EXPECT_FALSE(exists(srv.path("ffmpeg.pid")));
  }
}

TEST(LongCompose, ClientThatLeavesStopsFFmpeg) {
  Server srv;
  installLingeringFFmpeg(srv);
  int s = connectLoopback(srv.port());
  ASSERT_GE(s, 0);
  ASSERT_TRUE(sendAll(s, composeRequest(srv, R"([{"t0":0,"dur":2},{"t0":2,"dur":2}])")));
  auto t0 = Clock::now();
  while (readFile(srv.path("ffmpeg.pid")).empty() && Clock::now() - t0 < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  pid_t pid = static_cast<pid_t>(atol(readFile(srv.path("ffmpeg.pid")).c_str()));
  ASSERT_GT(pid, 0) << srv.log();
  ASSERT_TRUE(alive(pid));

  ::close(s);
  t0 = Clock::now();
  while (alive(pid) && Clock::now() - t0 < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  bool stopped = !alive(pid);
  if (!stopped) ::kill(pid, SIGKILL);
  EXPECT_TRUE(stopped) << "ffmpeg still runs after its client left";
  EXPECT_TRUE(srv.waitLog("[compose] ffmpeg falhou: interrompido")) << srv.log();

  // A client that stays gets its reply once ffmpeg ends by itself.
  writeFile(srv.path(".vexa-ffmpeg/ffmpeg"), "#!/bin/sh\nsleep 1\nexit 1\n");
  HttpReply r = parseReply(srv.raw(composeRequest(srv, R"([{"t0":0,"dur":2},{"t0":2,"dur":2}])"),
                                   std::chrono::seconds(10)));
  EXPECT_EQ(r.body, "{\"message\":\"ffmpeg falhou ao montar a reação.\",\"ok\":false}\n");
}

}  // namespace
}  // namespace zm::testing
