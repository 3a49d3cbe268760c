// Memory of multipart uploads: a real zemlo receives UPLOADS reaction-compose uploads at once,
// each one file part of MB megabytes (the endpoint with the largest memory budget), and the
// server's peak RSS (VmHWM) is printed beside what the bytes in flight add up to. Each upload
// ends in a failure reply once its form is read (no segment list is sent), so what is measured
// is the form alone. Afterwards the server's temporary folder must hold no spilled part.
//
// Usage: upload_memory_bench [work-folder]   (default: $TMPDIR or /tmp). UPLOADS (default 6) and
// MB (default 200) size the run.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testing_files.h"
#include "tests/loopback.h"

namespace {

namespace fs = std::filesystem;

long envLong(const char* name, long dflt) {
  const char* v = getenv(name);
  return v && *v ? atol(v) : dflt;
}

// The process's peak resident set so far (VmHWM), in KiB; -1 when it cannot be read.
long peakKiB(pid_t pid) {
  std::string status = zm::testing::readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

bool sendAll(int s, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = send(s, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// One upload of `bytes` in a file part; returns the reply's status line ("" on failure).
std::string upload(int port, size_t bytes) {
  const std::string boundary = "zmBenchBoundary4f7a";
  std::string head = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"seg0\"; filename=\"seg0.webm\"\r\n"
                     "Content-Type: video/webm\r\n\r\n";
  std::string tail = "\r\n--" + boundary + "--\r\n";
  int s = zm::testing::connectLoopback(port);
  if (s < 0) return "";
  std::string req = "POST /api/video/camera/compose HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                    "multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " +
                    std::to_string(head.size() + bytes + tail.size()) + "\r\nConnection: close\r\n\r\n" + head;
  std::vector<char> piece(1 << 20, 'v');
  bool ok = sendAll(s, req.data(), req.size());
  for (size_t left = bytes; ok && left > 0;) {
    size_t n = std::min(left, piece.size());
    ok = sendAll(s, piece.data(), n);
    left -= n;
  }
  ok = ok && sendAll(s, tail.data(), tail.size());
  std::string reply;
  char buf[4096];
  ssize_t k;
  while (ok && (k = recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(k));
  close(s);
  return reply.substr(0, reply.find("\r\n"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) setenv("TMPDIR", argv[1], 1);
  zm::testing::TempDir work;
  const long uploads = envLong("UPLOADS", 6);
  const long mb = envLong("MB", 200);
  std::string ws = work.path() + "/ws", spills = work.path() + "/tmp";
  zm::testing::writeFile(ws + "/web/index.html", "");
  fs::create_directories(spills);

  int port = zm::testing::freePort();
  zm::Command cmd{ZEMLO_BIN, {"-root", ws, "-port", std::to_string(port), "-no-open"}, "", {"TMPDIR=" + spills}};
  auto child = zm::Child::start(cmd, zm::StdioPlan{zm::Stdio::Null, zm::Stdio::Null, zm::Stdio::Null});
  if (!child) {
    fprintf(stderr, "start zemlo: %s\n", child.error().text.c_str());
    return 1;
  }
  bool up = false;
  for (int i = 0; i < 500 && !up; i++) {
    int s = zm::testing::connectLoopback(port);
    if (s >= 0) close(s), up = true;
    else usleep(10000);
  }
  if (!up) {
    fprintf(stderr, "zemlo did not start listening\n");
    return 1;
  }
  pid_t pid = (*child)->pid();
  long before = peakKiB(pid);

  std::vector<std::string> replies(static_cast<size_t>(uploads));
  std::vector<std::thread> threads;
  for (long i = 0; i < uploads; ++i)
    threads.emplace_back([&, i] { replies[static_cast<size_t>(i)] = upload(port, static_cast<size_t>(mb) << 20); });
  for (auto& t : threads) t.join();
  long peak = peakKiB(pid);

  size_t left = 0;
  for (const auto& e : fs::directory_iterator(spills)) left += e.path().filename().string().starts_with("multipart-");
  printf("upload memory: %ld parallel uploads of %ld MB to /api/video/camera/compose\n", uploads, mb);
  printf("  bytes in flight      %8ld MiB\n", uploads * mb * 1000 * 1000 / (1 << 20));
  printf("  server peak RSS      %8ld MiB (at start %ld MiB)\n", peak / 1024, before / 1024);
  printf("  spilled parts left   %8zu\n", left);
  for (const auto& r : replies)
    if (r.empty()) printf("  an upload got no reply\n");
  (*child)->kill();
  (*child)->wait();
  return left == 0 ? 0 : 1;
}
