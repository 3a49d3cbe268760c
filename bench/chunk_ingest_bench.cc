// Chunk ingest over loopback: a real zemlo receives recording chunks of 64 KiB, 1 MiB and
// 16 MiB on one and on four tracks at once; beside it, in the same run and on the same disk, a
// bare loop of pwrite + fsync writes the same bytes in the same pieces, and a plain server (the
// least an HTTP receiver can do) takes the same requests. Prints MB/s, p50/p99 latency per
// chunk and the ratios to the bare loop, zemlo's to the plain server, then the server's peak
// RSS while one 1 GiB chunk is uploaded.
//
// Usage: chunk_ingest_bench [work-folder]   (default: $TMPDIR or /tmp; it must be on the disk
// you want to measure). MB_PER_TRACK scales the volume (default 256); ROUNDS sets how many
// alternating rounds each case gets (default 5); the ratio column divides the two medians.
// SIZES_KIB (for example "1024") and TRACKS ("1") narrow the cases; NO_RSS skips the 1 GiB
// memory check. ZEMLO_BEFORE names other zemlo binaries (":"-separated) to measure in the same rounds.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/testing_files.h"
#include "tests/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int dial(int port) {
  int s = zm::testing::connectLoopback(port);
  if (s < 0) return -1;
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// Reads one reply with a Content-Length body; returns its status (0 on failure) and leaves
// nothing unread on the connection.
int readReply(int s, std::string& body) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buf.substr(0, end);
      int status = atoi(head.c_str() + 9);
      if (status == 100) {
        buf.erase(0, end + 4);
        continue;
      }
      size_t cl = 0;
      for (const char* key : {"Content-Length: ", "content-length: "}) {
        size_t i = head.find(key);
        if (i != std::string::npos) cl = strtoul(head.c_str() + i + 16, nullptr, 10);
      }
      while (buf.size() < end + 4 + cl) {
        ssize_t n = recv(s, tmp, sizeof tmp, 0);
        if (n <= 0) return 0;
        buf.append(tmp, static_cast<size_t>(n));
      }
      body = buf.substr(end + 4, cl);
      return status;
    }
    ssize_t n = recv(s, tmp, sizeof tmp, 0);
    if (n <= 0) return 0;
    buf.append(tmp, static_cast<size_t>(n));
  }
}

// A running zemlo over a fresh workspace.
struct Zemlo {
  std::unique_ptr<zm::Child> child;
  int port = 0;
  std::string ws;

  bool start(const std::string& dir, const char* bin = ZEMLO_BIN) {
    ws = dir;
    zm::testing::writeFile(ws + "/web/index.html", "");
    port = zm::testing::freePort();
    zm::Command cmd{bin, {"-root", ws, "-port", std::to_string(port), "-no-open"}, "", {}};
    auto c = zm::Child::start(cmd, zm::StdioPlan{zm::Stdio::Null, zm::Stdio::Null, zm::Stdio::Null});
    if (!c) {
      fprintf(stderr, "start zemlo: %s\n", c.error().text.c_str());
      return false;
    }
    child = std::move(*c);
    for (int i = 0; i < 500; i++) {
      int s = dial(port);
      if (s >= 0) {
        close(s);
        return true;
      }
      usleep(10000);
    }
    fprintf(stderr, "zemlo did not start listening\n");
    return false;
  }
  long statusKiB(const char* key) const {
    FILE* f = fopen(("/proc/" + std::to_string(child->pid()) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    size_t k = strlen(key);
    while (fgets(line, sizeof line, f))
      if (strncmp(line, key, k) == 0 && line[k] == ':') v = atol(line + k + 1);
    fclose(f);
    return v;
  }
  ~Zemlo() {
    if (child) {
      child->kill();
      child->wait();
    }
  }
};

struct Result {
  double mbps = 0;
  double p50ms = 0, p99ms = 0;
  bool ok = true;
};

// Throughput and latency percentiles of one run: per-track latencies, per-track success flags.
Result summarise(const std::vector<std::vector<double>>& perTrack, const std::vector<int>& ok, double bytes,
                 double wall) {
  Result r;
  r.ok = std::all_of(ok.begin(), ok.end(), [](int v) { return v; });
  r.mbps = bytes / 1e6 / wall;
  std::vector<double> lat;
  for (const auto& l : perTrack) lat.insert(lat.end(), l.begin(), l.end());
  std::sort(lat.begin(), lat.end());
  if (!lat.empty()) {
    r.p50ms = lat[lat.size() / 2] * 1e3;
    r.p99ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] * 1e3;
  }
  return r;
}

// `tracks` threads each write `chunks` pieces of `size` bytes with pwrite + fsync.
Result bareLoop(const std::string& dir, size_t size, int chunks, int tracks) {
  std::vector<std::vector<double>> lat(tracks);
  std::vector<int> ok(tracks, 1);
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < tracks; t++) {
    ts.emplace_back([&, t] {
      std::string buf(size, static_cast<char>('a' + t));
      std::string p = dir + "/bare-" + std::to_string(t);
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        ok[t] = 0;
        return;
      }
      for (int i = 0; i < chunks; i++) {
        auto s = Clock::now();
        if (pwrite(fd, buf.data(), size, static_cast<off_t>(i) * size) != static_cast<ssize_t>(size) || fsync(fd) != 0)
          ok[t] = 0;
        lat[t].push_back(secondsSince(s));
      }
      close(fd);
    });
  }
  for (auto& th : ts) th.join();
  return summarise(lat, ok, static_cast<double>(size) * chunks * tracks, secondsSince(t0));
}

// The same volume through zemlo: one keep-alive connection per track, chunks in order.
Result overHttp(int port, const std::string& tag, size_t size, int chunks, int tracks) {
  std::vector<std::vector<double>> lat(tracks);
  std::vector<int> ok(tracks, 1);
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < tracks; t++) {
    ts.emplace_back([&, t] {
      std::string buf(size, static_cast<char>('a' + t));
      int s = dial(port);
      if (s < 0) {
        ok[t] = 0;
        return;
      }
      std::string id = "rec_" + tag + "t" + std::to_string(t);
      for (int i = 0; i < chunks; i++) {
        auto st = Clock::now();
        std::string head = "POST /api/call/chunk?recordingId=" + id + "&kind=camera&offset=" +
                           std::to_string(static_cast<int64_t>(i) * size) +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(size) + "\r\n\r\n";
        std::string body;
        if (!zm::testing::sendAll(s, head) || !zm::testing::sendAll(s, buf) || readReply(s, body) != 200) {
          ok[t] = 0;
          fprintf(stderr, "chunk %d of %s failed: %s\n", i, id.c_str(), body.c_str());
          break;
        }
        lat[t].push_back(secondsSince(st));
      }
      close(s);
    });
  }
  for (auto& th : ts) th.join();
  return summarise(lat, ok, static_cast<double>(size) * chunks * tracks, secondsSince(t0));
}

// The least an HTTP server can do with a chunk on this machine, to tell the cost of the loopback
// transfer from that of zemlo's own work: no parser, router, lock or folder work. Each
// connection thread reads a head up to its blank line, takes the Content-Length and the offset,
// reads the body with the same low-water mark as zemlo into one 1 MiB buffer, pwrites each
// piece, fsyncs and sends a fixed reply. One file per connection.
class PlainServer {
 public:
  explicit PlainServer(std::string dir) : dir_(std::move(dir)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      perror("plain server");
      exit(1);
    }
    port = ntohs(a.sin_port);
    // A process of its own, as zemlo is: a wake-up that crosses processes costs more than one
    // between threads of one process.
    pid_ = fork();
    if (pid_ < 0) {
      perror("fork");
      exit(1);
    }
    if (pid_ == 0) {
      for (int n = 0;; n++) {
        int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) _exit(0);
        std::thread([this, c, n] { serve(c, dir_ + "/plain-" + std::to_string(n)); }).detach();
      }
    }
    close(listen_);
  }
  ~PlainServer() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int port = 0;

 private:
  static void serve(int c, const std::string& path) {
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto buf = std::make_unique<char[]>(1 << 20);
    std::string head;
    for (;;) {
      size_t end;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(c, buf.get(), 4096, 0);
        if (n <= 0) {
          close(fd);
          close(c);
          return;
        }
        head.append(buf.get(), static_cast<size_t>(n));
      }
      size_t clAt = head.find("Content-Length: "), offAt = head.find("offset=");
      if (clAt > end || offAt > end) {
        fprintf(stderr, "plain server: a head without Content-Length or offset\n");
        exit(1);
      }
      size_t cl = strtoul(head.c_str() + clAt + 16, nullptr, 10);
      off_t off = strtoll(head.c_str() + offAt + 7, nullptr, 10);
      // Body bytes that came with the head.
      size_t fill = std::min(cl, head.size() - end - 4);
      memcpy(buf.get(), head.data() + end + 4, fill);
      head.erase(0, end + 4 + fill);
      for (size_t left = cl - fill;;) {
        if (fill == (1 << 20) || left == 0) {
          if (pwrite(fd, buf.get(), fill, off) != static_cast<ssize_t>(fill)) exit(1);
          off += static_cast<off_t>(fill);
          fill = 0;
          if (left == 0) break;
        }
        int want = static_cast<int>(std::min(left, (size_t{1} << 20) - fill));
        setsockopt(c, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want);
        // As zemlo does: wait with poll and take what has come. (A blocking recv under the raised
        // low-water mark once hung here for good.)
        pollfd p{c, POLLIN, 0};
        poll(&p, 1, -1);
        ssize_t n = recv(c, buf.get() + fill, static_cast<size_t>(want), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          want = 1;
          setsockopt(c, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want);
          continue;
        }
        if (n <= 0) exit(1);
        fill += static_cast<size_t>(n);
        left -= static_cast<size_t>(n);
      }
      int lowest = 1;
      setsockopt(c, SOL_SOCKET, SO_RCVLOWAT, &lowest, sizeof lowest);
      if (fsync(fd) != 0) exit(1);
      zm::testing::sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  }
  std::string dir_;
  int listen_ = -1;
  pid_t pid_ = -1;
};

// The round with the median throughput; failed if any round failed.
Result median(std::vector<Result> rs) {
  bool ok = std::all_of(rs.begin(), rs.end(), [](const Result& r) { return r.ok; });
  std::sort(rs.begin(), rs.end(), [](const Result& a, const Result& b) { return a.mbps < b.mbps; });
  Result m = rs[rs.size() / 2];
  m.ok = ok;
  return m;
}

// A comma-separated list of numbers from the environment, or `fallback` when unset.
std::vector<size_t> listFromEnv(const char* name, std::vector<size_t> fallback) {
  const char* v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  std::vector<size_t> out;
  for (const char* p = v; *p;) {
    char* end;
    unsigned long n = strtoul(p, &end, 10);
    if (end == p) break;
    if (n > 0) out.push_back(n);
    p = *end == ',' ? end + 1 : end;
    if (*end != ',') break;
  }
  return out.empty() ? fallback : out;
}

std::string sizeName(size_t s) {
  return s >= (1 << 20) ? std::to_string(s >> 20) + " MiB" : std::to_string(s >> 10) + " KiB";
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : zm::tempDir();
  std::string work = base + "/zm-ingest-bench-" + std::to_string(getpid());
  fs::create_directories(work + "/bare");
  long mbPerTrack = getenv("MB_PER_TRACK") ? atol(getenv("MB_PER_TRACK")) : 256;
  const int kRounds = getenv("ROUNDS") ? std::max(1, atoi(getenv("ROUNDS"))) : 5;
  int failures = 0;

  {
    // Forked before any thread starts.
    fs::create_directories(work + "/plain");
    PlainServer plain(work + "/plain");
    Zemlo z;
    if (!z.start(work + "/ws")) return 1;
    // An earlier build of the server, measured in the same rounds: a before/after comparison
    // that the machine's drift cannot bias.
    // ZEMLO_BEFORE may name several binaries, separated by ':' (variants of one change).
    std::vector<std::string> beforeBins;
    if (const char* v = getenv("ZEMLO_BEFORE")) {
      std::string list = v;
      for (size_t from = 0; from <= list.size();) {
        size_t colon = std::min(list.find(':', from), list.size());
        if (colon > from) beforeBins.push_back(list.substr(from, colon - from));
        from = colon + 1;
      }
    }
    std::vector<std::unique_ptr<Zemlo>> others;
    for (size_t i = 0; i < beforeBins.size(); i++) {
      others.push_back(std::make_unique<Zemlo>());
      if (!others.back()->start(work + "/ws-before" + std::to_string(i), beforeBins[i].c_str())) return 1;
    }
    // The sides besides the bare loop: zemlo, the earlier builds, the plain server.
    struct Side {
      std::string name;
      int port;
    };
    std::vector<Side> sides{{"zemlo", z.port}};
    for (size_t i = 0; i < others.size(); i++)
      sides.push_back({"  before" + (others.size() > 1 ? std::to_string(i + 1) : std::string()), others[i]->port});
    sides.push_back({"  plain", plain.port});
    printf("chunk ingest over loopback, %ld MiB per track (64 KiB chunks: 1/8 of it), median of %d rounds, folder %s\n",
           mbPerTrack, kRounds, work.c_str());
    printf("%-14s %-6s | %12s %9s %9s | %12s %9s %9s | %6s | %s\n", "chunk", "tracks", "zemlo MB/s", "p50 ms",
           "p99 ms", "bare MB/s", "p50 ms", "p99 ms", "ratio", "per-round ratios min-max");
    int run = 0;
    for (size_t size : listFromEnv("SIZES_KIB", {64, 1024, 16384})) {
      size <<= 10;
      for (size_t tracksWanted : listFromEnv("TRACKS", {1, 4})) {
        int tracks = static_cast<int>(tracksWanted);
        long mb = size < (1 << 20) ? std::max(8L, mbPerTrack / 8) : mbPerTrack;
        int chunks = static_cast<int>((static_cast<size_t>(mb) << 20) / size);
        // Warm-up: first file and folder creation, connection set-up.
        for (const Side& side : sides) overHttp(side.port, "w" + std::to_string(run), size, 2, tracks);
        // Every round runs each side once, starting with a different side each round, so that
        // a disk or a neighbour that slows down for a while hurts all alike; the median round
        // of each side is reported.
        std::vector<Result> bares(kRounds);
        std::vector<std::vector<Result>> https(sides.size(), std::vector<Result>(kRounds));
        for (int round = 0; round < kRounds; round++) {
          std::string tag = "r" + std::to_string(run) + "x" + std::to_string(round);
          size_t count = 1 + sides.size();
          for (size_t k = 0; k < count; k++) {
            size_t side = (k + static_cast<size_t>(round)) % count;
            if (side == 0) bares[round] = bareLoop(work + "/bare", size, chunks, tracks);
            else https[side - 1][round] = overHttp(sides[side - 1].port, tag, size, chunks, tracks);
          }
          fs::remove_all(work + "/ws/recordings");
          for (size_t i = 0; i < others.size(); i++) fs::remove_all(work + "/ws-before" + std::to_string(i) + "/recordings");
          for (const char* d : {"/bare", "/plain"})
            for (auto& e : fs::directory_iterator(work + d)) fs::remove(e.path());
        }
        // Each round's ratio pairs runs made back to back: their spread shows the noise.
        auto perRound = [&](const std::vector<Result>& a, const std::vector<Result>& b) {
          std::vector<double> r;
          for (int round = 0; round < kRounds; round++) r.push_back(a[round].mbps / b[round].mbps);
          std::sort(r.begin(), r.end());
          return r;
        };
        Result bare = median(bares);
        if (!bare.ok) failures++;
        run++;
        for (size_t i = 0; i < sides.size(); i++) {
          Result h = median(https[i]);
          if (!h.ok) failures++;
          std::vector<double> r = perRound(https[i], bares);
          if (i == 0) {
            printf("%-14s %-6d | %12.1f %9.2f %9.2f | %12.1f %9.2f %9.2f | %6.2f | %5.2f-%-5.2f%s\n",
                   sizeName(size).c_str(), tracks, h.mbps, h.p50ms, h.p99ms, bare.mbps, bare.p50ms, bare.p99ms,
                   h.mbps / bare.mbps, r.front(), r.back(), h.ok && bare.ok ? "" : "  (FAILED)");
          } else {
            printf("%-14s %-6s | %12.1f %9.2f %9.2f | %12s %9s %9s | %6.2f | %5.2f-%-5.2f%s\n", sides[i].name.c_str(), "",
                   h.mbps, h.p50ms, h.p99ms, "", "", "", h.mbps / bare.mbps, r.front(), r.back(),
                   h.ok ? "" : "  (FAILED)");
          }
        }
        // zemlo against the plain server: the part of the gap that is zemlo's own.
        std::vector<double> r = perRound(https[0], https.back());
        printf("%-14s %-6s | %12s %9s %9s | %12s %9s %9s | %6.2f | %5.2f-%-5.2f\n", "  zemlo/plain", "", "", "", "", "",
               "", "", r[r.size() / 2], r.front(), r.back());
        fflush(stdout);
      }
    }
  }

  if (!getenv("NO_RSS")) {
    // A fresh server, so that its peak RSS is that of this one upload.
    Zemlo z;
    if (!z.start(work + "/ws-rss")) return 1;
    long before = z.statusKiB("VmHWM");
    constexpr size_t kTotal = size_t{1} << 30, kPiece = size_t{1} << 20;
    std::string buf(kPiece, 'r');
    int s = dial(z.port);
    std::string head = "POST /api/rec/chunk?rec=rss&kind=screen&offset=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       std::to_string(kTotal) + "\r\n\r\n";
    auto t0 = Clock::now();
    bool ok = s >= 0 && zm::testing::sendAll(s, head);
    long peakDuring = 0;
    for (size_t sent = 0; ok && sent < kTotal; sent += kPiece) {
      ok = zm::testing::sendAll(s, buf);
      if ((sent & ((64 << 20) - 1)) == 0) peakDuring = std::max(peakDuring, z.statusKiB("VmRSS"));
    }
    std::string body;
    int status = ok ? readReply(s, body) : 0;
    double wall = secondsSince(t0);
    if (s >= 0) close(s);
    long hwm = z.statusKiB("VmHWM");
    bool pass = status == 200 && hwm < 64 * 1024;
    if (!pass) failures++;
    printf("\none 1 GiB chunk: status %d in %.2f s (%.0f MB/s); zemlo peak RSS %.1f MiB (at start %.1f MiB, "
           "sampled during upload %.1f MiB); limit 64 MiB: %s\n",
           status, wall, kTotal / 1e6 / wall, hwm / 1024.0, before / 1024.0, peakDuring / 1024.0,
           pass ? "ok" : "EXCEEDED");
  }

  fs::remove_all(work);
  return failures == 0 ? 0 : 1;
}
