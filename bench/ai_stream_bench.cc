// Latency of the chat stream: the time from the CLI writing a line to the client receiving the
// line it becomes, through /api/ai/send of a real zemlo, beside the same CLI read directly
// through a pipe. The CLI is this program itself (started as "claude" it plays one that stamps
// each partial text with the time it was written).
//
// Usage: ai_stream_bench [lines per round, default 1000] [rounds, default 3]
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "base/process.h"
#include "base/testing_files.h"
#include "tests/loopback.h"

namespace {

// A wall clock, because the stamp is taken in the CLI process and compared against this clock in
// the measuring process.
int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Loops over short writes to stdout; on an error or a zero-byte write it stops silently.
void writeAllOut(const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t w = ::write(1, s.data() + done, s.size() - done);
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

// The stand-in CLI: for each input line, `lines` partial deltas "<ns>;" written one by one,
// 200 µs apart (so each is its own write, as a model's tokens are), then a result.
int playCli(int lines) {
  std::string in;
  char c;
  // Reads stdin one byte at a time: each newline starts one round of deltas, and end of input ends
  // the program.
  while (::read(0, &c, 1) == 1) {
    if (c != '\n') continue;
    for (int i = 0; i < lines; ++i) {
      // Each delta's text is one stamp followed by ';', so text made by joining deltas reads
      // "t1;t2;...;".
      writeAllOut("{\"type\":\"stream_event\",\"event\":{\"delta\":{\"text\":\"" + std::to_string(nowNs()) + ";\"}}}\n");
      timespec pause{0, 200000};
      nanosleep(&pause, nullptr);
    }
    writeAllOut("{\"type\":\"result\",\"result\":\"fim\",\"is_error\":false}\n");
  }
  return 0;
}

// The stamp at the end of a text "t1;t2;...;tn;": tn.
int64_t lastStamp(const std::string& text) {
  // Example: "12;34;" gives end 5; rfind from 4 finds ';' at 2, so start is 3 and "34" is parsed.
  // "34;" has no earlier ';', so start is 0. Text shorter than two characters gives 0.
  if (text.size() < 2) return 0;
  size_t end = text.size() - 1;
  size_t start = text.rfind(';', end - 1);
  start = start == std::string::npos ? 0 : start + 1;
  return std::atoll(text.substr(start, end - start).c_str());
}

struct Stats {
  double p50 = 0, p99 = 0;
  size_t n = 0;
};
// Sorts its own copy. With 1000 samples, p50 is index 500 and p99 is index 990. With 50 samples,
// 49 is both n*99/100 and the last index. An empty input returns n = 0, which main reports as a
// count mismatch.
Stats stats(std::vector<double> us) {
  Stats s;
  s.n = us.size();
  if (us.empty()) return s;
  std::sort(us.begin(), us.end());
  s.p50 = us[us.size() / 2];
  s.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  return s;
}

// Reads whole lines from fd as they come, calling onLine with each and its arrival time.
template <class F>
bool readLines(int fd, F onLine, bool chunked) {
  std::string raw, body;
  bool head = !chunked;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
    int64_t at = nowNs();
    raw.append(buf, static_cast<size_t>(n));
    if (!head) {
      size_t e = raw.find("\r\n\r\n");
      if (e == std::string::npos) continue;
      raw.erase(0, e + 4);
      head = true;
    }
    bool last = false;  // the final chunk came: what arrived with it is still read
    if (chunked) {
      while (!last) {
        size_t crlf = raw.find("\r\n");
        if (crlf == std::string::npos) break;
        size_t size = std::strtoul(raw.substr(0, crlf).c_str(), nullptr, 16);
        if (size == 0) {
          last = true;
          break;
        }
        // A chunk is taken only once it and its trailing CRLF are all here: for "5\r\nhello\r\n",
        // crlf is 1, so 1+2+5+2 = 10 bytes are needed.
        if (raw.size() < crlf + 2 + size + 2) break;
        body += raw.substr(crlf + 2, size);
        raw.erase(0, crlf + 2 + size + 2);
      }
    } else {
      body += raw;
      raw.clear();
    }
    size_t nl;
    while ((nl = body.find('\n')) != std::string::npos) {
      std::string line = body.substr(0, nl);
      body.erase(0, nl + 1);
      if (!onLine(line, at)) return true;
    }
    // Returns only after the lines that arrived with the final chunk have been handed on.
    if (last) return true;
  }
}

// Direct: the CLI's own output through a pipe.
std::vector<double> directRound(const std::string& self, int lines) {
  // Runs this binary with "--input-format", so main plays the CLI; AI_BENCH_LINES sets how many
  // deltas it writes.
  std::vector<double> us;
  zm::Command cmd{self, {"-p", "--input-format", "stream-json"}, "", {"AI_BENCH_LINES=" + std::to_string(lines)}};
  auto c = zm::Child::start(cmd, zm::StdioPlan{zm::Stdio::Pipe, zm::Stdio::Pipe, zm::Stdio::Null});
  if (!c) return us;
  std::string msg = "{\"type\":\"user\"}\n";
  (void)!::write((*c)->stdinFd(), msg.data(), msg.size());
  readLines(
      (*c)->stdoutFd(),
      [&](const std::string& line, int64_t at) {
        std::optional<zm::Json> v = zm::json::parseWhole(line);
        // The first line that is not a stream_event (the result line) stops reading. The child is
        // then killed, because it is still waiting on stdin.
        if (!v || (*v)["type"] != "stream_event") return false;
        std::string text = (*v)["event"]["delta"]["text"];
        // Nanoseconds to microseconds.
        us.push_back(static_cast<double>(at - lastStamp(text)) / 1000.0);
        return true;
      },
      false);
  (*c)->kill();
  (*c)->wait();
  return us;
}

// Through zemlo's chat stream.
std::vector<double> streamRound(int port, int round) {
  std::vector<double> us;
  int fd = zm::testing::connectLoopback(port);
  if (fd < 0) return us;
  // Each round uses its own session name.
  std::string body = "{\"session\":\"bench-" + std::to_string(round) + "\",\"prompt\":\"oi\"}";
  std::string req = "POST /api/ai/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  readLines(
      fd,
      [&](const std::string& line, int64_t at) {
        std::optional<zm::Json> v = zm::json::parseWhole(line);
        // A "response" line is the expected end of the stream. Anything else that ends it is
        // printed (at most 200 characters) to show why.
        if (!v || (*v)["type"] != "partial") {
          if (!v || (*v)["type"] != "response") fprintf(stderr, "stream ended by: %.200s\n", line.c_str());
          return false;
        }
        std::string t = (*v)["text"];
        // The text may hold many stamps; only the newest one is timed against this line's arrival.
        us.push_back(static_cast<double>(at - lastStamp(t)) / 1000.0);
        return true;
      },
      true);
  ::close(fd);
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  // When started with "--input-format" (by directRound, or by zemlo through the "claude" symlink),
  // the program acts as the CLI instead of the benchmark.
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--input-format") == 0) {
      const char* n = getenv("AI_BENCH_LINES");
      return playCli(n ? std::atoi(n) : 1000);
    }
  int lines = argc > 1 ? std::atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;

  char selfBuf[4096];
  // readlink does not add a terminator, so the returned length builds the string.
  ssize_t len = ::readlink("/proc/self/exe", selfBuf, sizeof selfBuf - 1);
  if (len <= 0) return 1;
  std::string self(selfBuf, static_cast<size_t>(len));

  zm::testing::TempDir ws, bin;
  zm::testing::writeFile(ws / "web/index.html", "");
  // zemlo finds "claude" in bin, which is put first on its PATH, so the CLI it starts is this
  // binary.
  if (::symlink(self.c_str(), (bin / "claude").c_str()) != 0) return 1;
  int port = zm::testing::freePort();
  const char* path = getenv("PATH");
  zm::Command cmd{ZEMLO_BIN,
                  {"-root", ws.path(), "-port", std::to_string(port), "-no-open"},
                  "",
                  {"PATH=" + bin.path() + ":" + (path ? path : "/usr/bin:/bin"),
                   "AI_BENCH_LINES=" + std::to_string(lines)}};
  auto z = zm::Child::start(cmd, zm::StdioPlan{zm::Stdio::Null, zm::Stdio::Null, zm::Stdio::Null});
  if (!z) {
    fprintf(stderr, "start zemlo: %s\n", z.error().text.c_str());
    return 1;
  }
  bool up = false;
  // Waits up to 500 × 10 ms = 5 s for zemlo to accept connections.
  for (int i = 0; i < 500 && !up; ++i) {
    int s = zm::testing::connectLoopback(port);
    if (s >= 0) {
      ::close(s);
      up = true;
    } else {
      usleep(10000);
    }
  }
  if (!up) return 1;

  printf("chat stream latency, CLI line written -> client line received, %d lines per round, %d rounds\n", lines,
         rounds);
  printf("%-6s | %10s %10s | %10s %10s | %12s\n", "round", "pipe p50", "pipe p99", "http p50", "http p99",
         "added p50 us");
  std::vector<double> pipeP50, httpP50, pipeP99, httpP99;
  for (int r = 0; r < rounds; ++r) {
    // Alternate which side goes first, so a noisy neighbour hurts both alike.
    Stats direct, stream;
    // Even rounds measure the pipe first and odd rounds the stream first.
    if (r % 2 == 0) {
      direct = stats(directRound(self, lines));
      stream = stats(streamRound(port, r));
    } else {
      stream = stats(streamRound(port, r));
      direct = stats(directRound(self, lines));
    }
    // Both sides must give exactly `lines` samples; a short round ends the run with exit 1 instead
    // of printing percentiles from partial data.
    if (direct.n != static_cast<size_t>(lines) || stream.n != static_cast<size_t>(lines)) {
      fprintf(stderr, "round %d: %zu pipe lines, %zu stream lines (want %d)\n", r, direct.n, stream.n, lines);
      return 1;
    }
    printf("%-6d | %10.1f %10.1f | %10.1f %10.1f | %12.1f\n", r, direct.p50, direct.p99, stream.p50, stream.p99,
           stream.p50 - direct.p50);
    pipeP50.push_back(direct.p50);
    httpP50.push_back(stream.p50);
    pipeP99.push_back(direct.p99);
    httpP99.push_back(stream.p99);
  }
  // Median of the per-round values: the upper middle for an even count, so with 4 rounds it is
  // index 2.
  auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto lo = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  auto hi = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  printf("median of rounds (us): pipe p50 %.1f [%.1f-%.1f] p99 %.1f [%.1f-%.1f]; stream p50 %.1f [%.1f-%.1f] p99 %.1f "
         "[%.1f-%.1f]\n",
         med(pipeP50), lo(pipeP50), hi(pipeP50), med(pipeP99), lo(pipeP99), hi(pipeP99), med(httpP50), lo(httpP50),
         hi(httpP50), med(httpP99), lo(httpP99), hi(httpP99));
  // The ratio is printed as 0 when the pipe median is 0, so it never divides by zero.
  printf("added by the stream: p50 %.1f us, p99 %.1f us per line (ratio p50 %.2fx)\n", med(httpP50) - med(pipeP50),
         med(httpP99) - med(pipeP99), med(pipeP50) > 0 ? med(httpP50) / med(pipeP50) : 0.0);
  (*z)->kill();
  (*z)->wait();
  return 0;
}
