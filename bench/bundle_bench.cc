// Project bundles: export of a project of about 1 GiB (one real H.264 file made by ffmpeg plus
// small files) streamed from the server to a client that stores it, beside `zip -r -1` and
// `zip -r -6` of the same folder in the same run; the bundles' sizes; the import of the bundle
// through the server beside `unzip` of the same file; peak resident memory of each side.
// Targets: export at least as fast as `zip -1`, bundle at most 1 % larger than `zip -6`'s,
// server under 64 MiB.
//
// Usage: bundle_bench [work folder]   (default: a folder under TMPDIR, removed at the end)
// Environment: BUNDLE_BENCH_MB (video size, default 1024), BUNDLE_BENCH_RUNS (default 3).
// The video is kept in the work folder as "tela-<MB>.mp4" and reused by later runs there.
// Needs ffmpeg, curl, zip and unzip; skips (exit 0) when one is missing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testing_files.h"
#include "bench/bench_media.h"
#include "tests/loopback.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool have(const char* tool) {
  return zm::runCombined(zm::Command{"sh", {"-c", std::string("command -v ") + tool}, "", {}}).error == std::nullopt;
}

// Peak resident set of a process so far, in KiB (VmHWM), 0 when it cannot be read.
long peakKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

struct Timed {
  double seconds = 0;
  long peakKiB = 0;
  bool ok = false;
  std::string output;
};

// Runs a tool to its end, sampling its peak memory while it runs.
Timed timed(const zm::Command& cmd) {
  Timed t;
  auto t0 = Clock::now();
  auto child = zm::Child::start(cmd, zm::StdioPlan{zm::Stdio::Null, zm::Stdio::Pipe, zm::Stdio::ToStdout});
  if (!child) {
    t.output = child.error().text;
    return t;
  }
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  pid_t pid = (*child)->pid();
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), peakKiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  zm::readBoth((*child)->stdoutFd(), &t.output, -1, nullptr);
  zm::ExitStatus st = (*child)->wait();
  done = true;
  sampler.join();
  t.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  t.peakKiB = peak;
  t.ok = st.ok();
  return t;
}

int64_t fileSize(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

int64_t treeBytes(const std::string& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  }
  return n;
}

using zm::bench::ffmpeg;

// A real H.264 file of about `mb` MiB: ten seconds of noisy 1080p at a high bit rate, repeated
// by stream copy until it is large enough.
bool makeVideo(const std::string& work, int mb, std::string& out) {
  out = work + "/tela-" + std::to_string(mb) + ".mp4";
  if (fileSize(out) > 0) return true;
  std::string seed = work + "/seed.mp4";
  fprintf(stderr, "making the test video (once per work folder)...\n");
  if (!ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30,noise=alls=12:allf=t", "-t", "10", "-c:v", "libx264",
               "-preset", "veryfast", "-b:v", "140M", "-maxrate", "140M", "-bufsize", "280M", "-pix_fmt", "yuv420p", seed})) {
    return false;
  }
  int64_t seedBytes = fileSize(seed);
  int loops = static_cast<int>((int64_t{mb} << 20) / std::max<int64_t>(seedBytes, 1));
  std::string tmp = out + ".tmp.mp4";
  if (!ffmpeg({"-stream_loop", std::to_string(std::max(loops, 0)), "-i", seed, "-c", "copy", tmp})) return false;
  fs::rename(tmp, out);
  fs::remove(seed);
  return true;
}

struct Stats {
  std::vector<double> v;
  double median() const {
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
  double lo() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double hi() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

struct Server {
  std::unique_ptr<zm::Child> child;
  int port = 0;
};

bool startServer(const std::string& ws, const std::string& tmp, Server& s) {
  s.port = zm::testing::freePort();
  auto c = zm::Child::start(zm::Command{ZEMLO_BIN, {"-root", ws, "-port", std::to_string(s.port), "-no-open"}, ws, {"TMPDIR=" + tmp}},
                            zm::StdioPlan{zm::Stdio::Null, zm::Stdio::Null, zm::Stdio::Null});
  if (!c) {
    fprintf(stderr, "cannot start %s: %s\n", ZEMLO_BIN, c.error().text.c_str());
    return false;
  }
  s.child = std::move(*c);
  for (int i = 0; i < 500; ++i) {
    int fd = zm::testing::connectLoopback(s.port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fprintf(stderr, "server did not start\n");
  return false;
}

void row(const char* what, const Stats& s, const char* unit) {
  printf("  %-28s %9.1f %s  (min %.1f, max %.1f)\n", what, s.median(), unit, s.lo(), s.hi());
}

}  // namespace

int main(int argc, char** argv) {
  for (const char* tool : {"ffmpeg", "curl", "zip", "unzip"}) {
    if (!have(tool)) {
      printf("bundle_bench: %s not installed, skipped\n", tool);
      return 0;
    }
  }
  int mb = getenv("BUNDLE_BENCH_MB") ? atoi(getenv("BUNDLE_BENCH_MB")) : 1024;
  int runs = getenv("BUNDLE_BENCH_RUNS") ? std::max(1, atoi(getenv("BUNDLE_BENCH_RUNS"))) : 3;
  std::unique_ptr<zm::testing::TempDir> ownWork;
  std::string work;
  if (argc > 1) {
    work = argv[1];
    fs::create_directories(work);
  } else {
    ownWork = std::make_unique<zm::testing::TempDir>();
    work = ownWork->path();
  }
  std::string video;
  if (!makeVideo(work, mb, video)) return 1;

  // The workspace: projects/bench holds the video (hard-linked, or copied) and small files.
  std::string ws = work + "/ws", tmp = work + "/tmp", out = work + "/out";
  fs::remove_all(ws);
  fs::remove_all(out);
  fs::create_directories(ws + "/web");
  fs::create_directories(tmp);
  fs::create_directories(out);
  std::string proj = ws + "/projects/bench";
  fs::create_directories(proj);
  std::error_code ec;
  fs::create_hard_link(video, proj + "/tela.mp4", ec);
  if (ec) fs::copy_file(video, proj + "/tela.mp4");
  std::string doc = R"({"norvVideoProject":1,"name":"Bench","tracks":[)";
  for (int i = 0; i < 400; ++i) doc += (i ? "," : "") + std::string(R"({"id":"t)") + std::to_string(i) + R"(","start":0,"end":12.5})";
  doc += "]}";
  zm::testing::writeFile(proj + "/projeto.json", doc);
  std::string captions;
  for (int i = 0; i < 3000; ++i) captions += R"({"start":)" + std::to_string(i) + R"(,"end":)" + std::to_string(i + 1) + R"(,"text":"legenda número )" + std::to_string(i) + "\"},\n";
  zm::testing::writeFile(proj + "/legendas.json", captions);
  zm::testing::writeFile(proj + "/notas.txt", std::string(20000, 'n'));
  int64_t projBytes = treeBytes(proj);
  double projMB = static_cast<double>(projBytes) / 1e6;

  // Warm the page cache, so every side reads from memory.
  zm::runCombined(zm::Command{"cat", {proj + "/tela.mp4"}, "", {}});

  Stats ourMBs, z1MBs, z6MBs, impMBs, unzMBs;
  long ourPeak = 0, impPeak = 0, z1Peak = 0, z6Peak = 0, unzPeak = 0;
  int64_t ourSize = 0, z1Size = 0, z6Size = 0;
  std::string bundle = out + "/bench.zembo";
  for (int run = 0; run < runs; ++run) {
    // Export through the server, stored by the client.
    {
      Server s;
      if (!startServer(ws, tmp, s)) return 1;
      std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/api/project/export?dir=projects/bench";
      Timed t = timed(zm::Command{"curl", {"-s", "-f", "-o", bundle, url}, "", {}});
      if (!t.ok) {
        fprintf(stderr, "export failed: %s\n", t.output.c_str());
        return 1;
      }
      ourMBs.v.push_back(projMB / t.seconds);
      ourPeak = std::max(ourPeak, peakKiB(s.child->pid()));
      ourSize = fileSize(bundle);
    }
    // zip -1 and -6 of the same folder, writing to the same disk.
    for (int level : {1, 6}) {
      std::string zipOut = out + "/z" + std::to_string(level) + ".zip";
      fs::remove(zipOut);
      Timed t = timed(zm::Command{"zip", {"-q", "-r", "-" + std::to_string(level), zipOut, "bench"}, ws + "/projects", {}});
      if (!t.ok) {
        fprintf(stderr, "zip failed: %s\n", t.output.c_str());
        return 1;
      }
      (level == 1 ? z1MBs : z6MBs).v.push_back(projMB / t.seconds);
      (level == 1 ? z1Peak : z6Peak) = std::max(level == 1 ? z1Peak : z6Peak, t.peakKiB);
      (level == 1 ? z1Size : z6Size) = fileSize(zipOut);
    }
    // Import through the server, beside unzip of the same bundle.
    {
      Server s;
      if (!startServer(ws, tmp, s)) return 1;
      std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/api/project/import";
      Timed t = timed(zm::Command{"curl", {"-s", "-f", "-F", "bundle=@" + bundle + ";filename=importado.zembo", url}, "", {}});
      if (!t.ok || t.output.find("\"ok\":true") == std::string::npos) {
        fprintf(stderr, "import failed: %s\n", t.output.c_str());
        return 1;
      }
      impMBs.v.push_back(projMB / t.seconds);
      impPeak = std::max(impPeak, peakKiB(s.child->pid()));
      fs::remove_all(ws + "/projects/importado");
    }
    {
      std::string dest = out + "/unzipped";
      fs::remove_all(dest);
      Timed t = timed(zm::Command{"unzip", {"-q", bundle, "-d", dest}, "", {}});
      if (!t.ok) {
        fprintf(stderr, "unzip failed: %s\n", t.output.c_str());
        return 1;
      }
      unzMBs.v.push_back(projMB / t.seconds);
      unzPeak = std::max(unzPeak, t.peakKiB);
      fs::remove_all(dest);
    }
  }

  printf("bundle_bench: project of %.1f MB (one H.264 file and 3 small files), %d runs, medians (min, max)\n", projMB, runs);
  printf("export, project MB per second of wall time:\n");
  row("zemlo export (HTTP, stored)", ourMBs, "MB/s");
  row("zip -r -1", z1MBs, "MB/s");
  row("zip -r -6", z6MBs, "MB/s");
  printf("  ratio zemlo / zip -1: %.2f (min %.2f, max %.2f)\n", ourMBs.median() / z1MBs.median(), ourMBs.lo() / z1MBs.hi(),
         ourMBs.hi() / z1MBs.lo());
  printf("sizes (bytes): zemlo %lld, zip -1 %lld, zip -6 %lld; zemlo / zip -6 = %.5f\n", static_cast<long long>(ourSize),
         static_cast<long long>(z1Size), static_cast<long long>(z6Size), static_cast<double>(ourSize) / static_cast<double>(z6Size));
  printf("import, project MB per second of wall time:\n");
  row("zemlo import (HTTP upload)", impMBs, "MB/s");
  row("unzip", unzMBs, "MB/s");
  printf("  ratio zemlo / unzip: %.2f (min %.2f, max %.2f)\n", impMBs.median() / unzMBs.median(), impMBs.lo() / unzMBs.hi(),
         impMBs.hi() / unzMBs.lo());
  printf("peak resident memory (MiB): zemlo server export %.1f, import %.1f; zip -1 %.1f, zip -6 %.1f, unzip %.1f\n",
         ourPeak / 1024.0, impPeak / 1024.0, z1Peak / 1024.0, z6Peak / 1024.0, unzPeak / 1024.0);
  return 0;
}
