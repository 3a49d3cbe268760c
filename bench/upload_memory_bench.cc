// Memory of large request bodies against a real zemlo, each part on a fresh server, its peak RSS
// (VmHWM) printed beside what the bytes in flight add up to.
//
// Multipart uploads: UPLOADS reaction-compose uploads at once, each one file part of MB
// megabytes (the endpoint with the largest memory budget); then MANY_UPLOADS of MANY_MB. Each
// upload ends in a failure reply once its form is read (no segment list is sent), so what is
// measured is the form alone. Afterwards the server's temporary folder must hold no spilled
// part.
//
// JSON bodies: for each count in SAVES, that many /api/save bodies of the route's whole 16 MiB
// at once, in two shapes: a document's text, and a body padded with a long array of small
// values (the costliest text to decode per byte); then one chat body of its whole 32 MiB in the
// second shape. The peak must stay under 1 GiB whatever the count and, a few seconds later, the
// resident set under 256 MiB.
//
// Usage: upload_memory_bench [work-folder]   (default: $TMPDIR or /tmp). UPLOADS (default 6),
// MB (default 200), MANY_UPLOADS (32), MANY_MB (24) and SAVES (default "8,32") size the run;
// ROUNDS (default 1) repeats each part. ZEMLO_BEFORE=<binary> runs every part on that build too,
// alternating with this one, for before/after figures (its bounds are printed, not enforced).
// Exits 1 when a bound of this build is broken.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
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

// A figure of /proc/<pid>/status in KiB ("VmHWM": the peak resident set so far, "VmRSS": now);
// -1 when it cannot be read.
long statusKiB(pid_t pid, const std::string& field) {
  std::string status = zm::testing::readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(field + ":");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + field.size() + 1);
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

// One request of `head` (up to its blank line, Content-Length included) and `body`, sent in
// pieces of up to 1 MiB; returns the reply ("" on failure).
std::string exchange(int port, const std::string& head, std::string_view body) {
  int s = zm::testing::connectLoopback(port);
  if (s < 0) return "";
  bool ok = sendAll(s, head.data(), head.size());
  for (size_t at = 0; ok && at < body.size(); at += 1 << 20)
    ok = sendAll(s, body.data() + at, std::min<size_t>(1 << 20, body.size() - at));
  std::string reply;
  char buf[4096];
  ssize_t k;
  while (ok && (k = recv(s, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(k));
  close(s);
  return reply;
}

// One upload of `bytes` in a file part; returns the reply's status line ("" on failure).
std::string upload(int port, size_t bytes) {
  const std::string boundary = "zmBenchBoundary4f7a";
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"seg0\"; filename=\"seg0.webm\"\r\n"
                     "Content-Type: video/webm\r\n\r\n";
  body.append(bytes, 'v');
  body += "\r\n--" + boundary + "--\r\n";
  std::string head = "POST /api/video/camera/compose HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                     "multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  std::string reply = exchange(port, head, body);
  return reply.substr(0, reply.find("\r\n"));
}

// The builds measured: this one, and ZEMLO_BEFORE when given.
struct Build {
  const char* label;
  std::string binary;
  bool enforced;
};

// A zemlo of its own over `ws`, killed when it goes.
struct Zemlo {
  std::unique_ptr<zm::Child> child;
  int port = 0;

  Zemlo(const Build& build, const std::string& ws, const std::string& tmp) {
    port = zm::testing::freePort();
    zm::Command cmd{build.binary, {"-root", ws, "-port", std::to_string(port), "-no-open"}, "", {"TMPDIR=" + tmp}};
    auto started = zm::Child::start(cmd, zm::StdioPlan{zm::Stdio::Null, zm::Stdio::Null, zm::Stdio::Null});
    if (!started) {
      fprintf(stderr, "start zemlo: %s\n", started.error().text.c_str());
      return;
    }
    child = std::move(*started);
    for (int i = 0; i < 500; i++) {
      int s = zm::testing::connectLoopback(port);
      if (s >= 0) {
        close(s);
        return;
      }
      usleep(10000);
    }
    fprintf(stderr, "zemlo did not start listening\n");
    child.reset();
  }
  ~Zemlo() {
    if (!child) return;
    child->kill();
    child->wait();
  }
  bool up() const { return child != nullptr; }
  pid_t pid() const { return child->pid(); }
};

bool uploadPart(const Build& build, const std::string& ws, const std::string& spills, long uploads, long mb) {
  Zemlo z(build, ws, spills);
  if (!z.up()) return false;
  long before = statusKiB(z.pid(), "VmHWM");
  std::vector<std::string> replies(static_cast<size_t>(uploads));
  std::vector<std::thread> threads;
  for (long i = 0; i < uploads; ++i)
    threads.emplace_back([&, i] { replies[static_cast<size_t>(i)] = upload(z.port, static_cast<size_t>(mb) << 20); });
  for (auto& t : threads) t.join();
  long peak = statusKiB(z.pid(), "VmHWM");

  size_t left = 0;
  for (const auto& e : fs::directory_iterator(spills)) left += e.path().filename().string().starts_with("multipart-");
  printf("upload memory (%s): %ld parallel uploads of %ld MB to /api/video/camera/compose\n", build.label, uploads,
         mb);
  printf("  bytes in flight      %8ld MiB\n", uploads * mb * 1000 * 1000 / (1 << 20));
  printf("  server peak RSS      %8ld MiB (at start %ld MiB)\n", peak / 1024, before / 1024);
  printf("  spilled parts left   %8zu\n", left);
  for (const auto& r : replies)
    if (r.empty()) printf("  an upload got no reply\n");
  return left == 0 || !build.enforced;
}

// A JSON body of exactly `size` bytes whose members `path` and `text` come first: with a
// document's text, or with a short text and a "pad" array of zeros filling the rest.
std::string jsonBody(size_t size, const std::string& path, bool padded) {
  std::string body = "{\"path\":\"" + path + "\",\"content\":\"";
  if (!padded) {
    body.append(size - body.size() - 2, 'a');
    return body + "\"}";
  }
  body += "x\",\"pad\":[0";
  while (body.size() + 2 < size) body += body.size() + 4 <= size ? ",0" : " ";
  return body + "]}";
}

// `count` requests of `body` to `target` at once on a fresh server; the peak RSS during them and
// the resident set three seconds after the last reply. False when a bound is broken.
bool jsonPart(const Build& build, const std::string& ws, const std::string& tmp, const char* what,
              const char* target, long count, const std::string& body) {
  constexpr long kPeakBoundKiB = 1024 * 1024, kIdleBoundKiB = 256 * 1024;
  Zemlo z(build, ws, tmp);
  if (!z.up()) return false;
  std::string head = std::string("POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                     "application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n";
  std::vector<std::string> replies(static_cast<size_t>(count));
  std::vector<std::thread> threads;
  for (long i = 0; i < count; ++i)
    threads.emplace_back([&, i] { replies[static_cast<size_t>(i)] = exchange(z.port, head, body); });
  for (auto& t : threads) t.join();
  long peak = statusKiB(z.pid(), "VmHWM");
  sleep(3);
  long idle = statusKiB(z.pid(), "VmRSS");
  bool held = peak >= 0 && peak < kPeakBoundKiB && idle >= 0 && idle < kIdleBoundKiB;
  printf("json bodies (%s): %ld x %zu MiB, %s, to %s\n", build.label, count, body.size() >> 20, what, target);
  printf("  bytes in flight      %8ld MiB\n", count * static_cast<long>(body.size() >> 20));
  printf("  server peak RSS      %8ld MiB (bound 1024)\n", peak / 1024);
  printf("  RSS 3 s later        %8ld MiB (bound 256)%s\n", idle / 1024, held ? "" : "  BOUND BROKEN");
  std::string first = replies.empty() ? "" : replies[0];
  printf("  first reply          %s\n", first.substr(first.find("\r\n\r\n") + 4).substr(0, 60).c_str());
  return held || !build.enforced;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) setenv("TMPDIR", argv[1], 1);
  zm::testing::TempDir work;
  std::string ws = work.path() + "/ws", spills = work.path() + "/tmp";
  zm::testing::writeFile(ws + "/web/index.html", "");
  fs::create_directories(spills);

  std::vector<Build> builds = {{"now", ZEMLO_BIN, true}};
  if (const char* before = getenv("ZEMLO_BEFORE"); before && *before) builds.push_back({"before", before, false});
  const long rounds = std::max(1L, envLong("ROUNDS", 1));
  // Every part runs on each build in turn, round after round, so that both see the same load.
  auto each = [&](const std::function<bool(const Build&)>& part) {
    bool held = true;
    for (long r = 0; r < rounds; ++r)
      for (const Build& b : builds) held = part(b) && held;
    return held;
  };
  bool ok = each([&](const Build& b) { return uploadPart(b, ws, spills, envLong("UPLOADS", 6), envLong("MB", 200)); });
  ok = each([&](const Build& b) {
         return uploadPart(b, ws, spills, envLong("MANY_UPLOADS", 32), envLong("MANY_MB", 24));
       }) && ok;
  const char* savesList = getenv("SAVES");
  std::string counts = savesList && *savesList ? savesList : "8,32";
  const size_t saveCap = 16 << 20, chatCap = 32 << 20;
  const std::string text = jsonBody(saveCap, "docs/a.md", false), padded = jsonBody(saveCap, "docs/b.md", true);
  for (size_t at = 0; at < counts.size();) {
    size_t comma = counts.find(',', at);
    if (comma == std::string::npos) comma = counts.size();
    long saves = atol(counts.substr(at, comma - at).c_str());
    at = comma + 1;
    if (saves <= 0) continue;
    ok = each([&](const Build& b) { return jsonPart(b, ws, spills, "a document's text", "/api/save", saves, text); }) && ok;
    ok = each([&](const Build& b) { return jsonPart(b, ws, spills, "an array of zeros", "/api/save", saves, padded); }) && ok;
  }
  const std::string chat = jsonBody(chatCap, "", true);
  ok = each([&](const Build& b) { return jsonPart(b, ws, spills, "an array of zeros", "/api/ai/send", 1, chat); }) && ok;
  return ok ? 0 : 1;
}
