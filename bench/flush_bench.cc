// The file side of chunk ingest without the network: how the piece size and an early start of
// the write-back change the time to write one chunk and flush it. Each variant writes the same
// chunks into a fresh file in one folder, the way the server appends a track: the chunk in
// pieces (pwrite each), write-back started every 1 MiB or never, then fsync. A simulated
// receive (a busy wait per MiB, RECV_US, default 300 µs) stands for the socket reads between
// the writes. The baseline is the first variant (the server's earlier way).
//
// Prints the median time of the write loop, of the flush and of both per variant, and each
// variant's total over the baseline's in the same pass.
// Usage: flush_bench [folder]   (default: $TMPDIR or /tmp). CHUNKS sets the chunks per variant.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/files.h"

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Variant {
  const char* name;
  size_t piece;
  bool writeback;
};

struct Times {
  double loop = 0, flush = 0, total = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Times run(const std::string& path, const Variant& v, const std::string& buf, int chunks, double recvUsPerMiB) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    exit(1);
  }
  size_t size = buf.size();
  std::vector<double> loop, flush, total;
  size_t piece = v.piece;
  // Chunk 0 is a warm-up, not counted.
  for (int i = 0; i <= chunks; i++) {
    auto t0 = Clock::now();
    off_t base = static_cast<off_t>(i) * static_cast<off_t>(size), from = base;
    for (size_t o = 0; o < size; o += piece) {
      size_t n = std::min(piece, size - o);
      double us = recvUsPerMiB * static_cast<double>(n) / (1 << 20);
      for (auto s = Clock::now(); std::chrono::duration<double, std::micro>(Clock::now() - s).count() < us;) {
      }
      if (pwrite(fd, buf.data() + o, n, base + static_cast<off_t>(o)) != static_cast<ssize_t>(n)) exit(1);
      off_t end = base + static_cast<off_t>(o + n);
      if (v.writeback && end - from > (1 << 20)) {
        sync_file_range(fd, from, end - from, SYNC_FILE_RANGE_WRITE);
        from = end;
      }
    }
    auto t1 = Clock::now();
    if (fsync(fd) != 0) exit(1);
    auto t2 = Clock::now();
    if (i == 0) continue;
    loop.push_back(msBetween(t0, t1));
    flush.push_back(msBetween(t1, t2));
    total.push_back(msBetween(t0, t2));
  }
  close(fd);
  unlink(path.c_str());
  return {median(loop), median(flush), median(total)};
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : zm::tempDir();
  std::string path = dir + "/zm-flush-bench-" + std::to_string(getpid());
  int chunks = getenv("CHUNKS") ? std::max(3, atoi(getenv("CHUNKS"))) : 24;
  double recvUs = getenv("RECV_US") ? atof(getenv("RECV_US")) : 300;
  const Variant variants[] = {
      {"128 KiB + write-back", 128 << 10, true},
      {"128 KiB pieces", 128 << 10, false},
      {"1 MiB pieces", 1 << 20, false},
      {"1 MiB + write-back", 1 << 20, true},
  };
  printf("chunk write + fsync, %d chunks per variant, simulated receive %.0f us/MiB; median ms\n", chunks, recvUs);
  for (size_t size : {size_t{1} << 20, size_t{16} << 20}) {
    printf("%2zu MiB chunks   %22s %8s %8s %8s %8s\n", size >> 20, "", "loop", "fsync", "total", "ratio");
    std::string buf(size, 'x');
    // Twice, in a different order: a disk that slows down for a while shows as disagreement.
    for (int pass = 0; pass < 2; pass++) {
      Times times[std::size(variants)];
      for (size_t k = 0; k < std::size(variants); k++) {
        size_t i = pass == 0 ? k : std::size(variants) - 1 - k;
        times[i] = run(path, variants[i], buf, chunks, recvUs);
      }
      for (size_t i = 0; i < std::size(variants); i++)
        printf("  pass %d %-30s %8.2f %8.2f %8.2f %8.2f\n", pass + 1, variants[i].name, times[i].loop, times[i].flush,
               times[i].total, times[i].total / times[0].total);
    }
  }
  return 0;
}
