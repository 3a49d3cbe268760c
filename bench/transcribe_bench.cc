// Transcription's own work on a long recording: reading a 60-minute 16 kHz mono WAV (about
// 115 MB) into energy frames, snapping 10,000 words onto it and grouping them into segments,
// beside a plain read loop over the same file (1 MiB reads, nothing kept) in the same run.
// Each side runs in a child process of its own, so the peak memory printed is that side's
// alone. Target: within 2x of the plain read, and memory that does not grow with the file.
//
// Usage: transcribe_bench [work-folder]   (default: $TMPDIR or /tmp). ROUNDS sets how many
// alternating rounds each side gets (default 5; the median is shown with the spread).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing_files.h"
#include "transcribe/caption_segments.h"
#include "transcribe/speech_snap.h"
#include "transcribe/wav_energy.h"
#include "transcribe/wav_testing.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kRate = 16000;
constexpr int kWords = 10000;
constexpr int64_t kWordMs = 360;  // 10,000 words x 360 ms = 60 minutes

// Word i: voice from i*360 to i*360+200 ms; the recogniser reports it from -100 to +330 ms.
std::vector<zm::WhisperItem> words() {
  std::vector<zm::WhisperItem> items;
  items.reserve(kWords);
  for (int i = 0; i < kWords; i++) {
    std::string w = (i % 12 == 11) ? " fim." : " palavra";
    items.push_back({std::max<int64_t>(0, i * kWordMs - 100), i * kWordMs + 330, w});
  }
  return items;
}

void writeWav(const std::string& path) {
  int64_t samples = kRate * (kWords * kWordMs / 1000);
  std::string head = zm::testing::riffWave(zm::testing::fmtChunk(kRate, 1, 16) + "data" +
                                           zm::testing::le32(static_cast<uint32_t>(samples * 2)));
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(head.data(), 1, head.size(), f);
  std::vector<int16_t> block(kRate);
  for (int64_t s0 = 0; s0 < samples; s0 += kRate) {
    for (int64_t k = 0; k < kRate; k++) {
      int64_t i = s0 + k;
      int64_t ms = i * 1000 / kRate;
      bool voiced = ms % kWordMs < 200;
      block[k] = voiced ? static_cast<int16_t>(std::lround(12000 * std::sin(2 * M_PI * 220 * i / kRate))) : 0;
    }
    std::fwrite(block.data(), 2, block.size(), f);
  }
  std::fclose(f);
}

struct Sample {
  double seconds;
  long peakKiB;
};

// Runs fn in a child process: the time fn took there (measured inside the child, so process
// start and exit are not counted) and the child's peak resident memory.
template <class Fn>
Sample inChild(Fn fn) {
  int p[2];
  if (pipe(p) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    auto t0 = Clock::now();
    int rc = fn();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (write(p[1], &s, sizeof s) != sizeof s) rc = 5;
    _exit(rc);
  }
  close(p[1]);
  double s = 0;
  if (read(p[0], &s, sizeof s) != sizeof s) s = -1;
  close(p[0]);
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || s < 0) {
    std::fprintf(stderr, "child failed (status %d)\n", st);
    std::exit(1);
  }
  return {s, ru.ru_maxrss};
}

int plainRead(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(1 << 20);
  unsigned long x = 0;
  for (ssize_t n; (n = read(fd, buf.data(), buf.size())) > 0;) x += static_cast<unsigned char>(buf[0]);
  close(fd);
  return x == 0xFFFFFFFFFFFFul ? 2 : 0;
}

int snapAndGroup(const std::string& path, const std::vector<zm::WhisperItem>& input) {
  std::vector<zm::WhisperItem> items = input;
  zm::SpeechEnergy e = zm::readWavEnergy(path);
  if (e.rate != kRate) return 3;
  zm::snapWordsToSpeech(items, e.frameRms);
  std::vector<zm::CaptionSegment> segs = zm::groupWords(items);
  // Every word lies on voice: none may be dropped, and both edges move in.
  if (items.size() != static_cast<size_t>(kWords) || items[5].from != 5 * kWordMs - 80 ||
      items[5].to != 5 * kWordMs + 190 + 90 || segs.empty()) {
    return 4;
  }
  return 0;
}

struct Stats {
  double median, lo, hi;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) setenv("TMPDIR", argv[1], 1);
  int rounds = std::getenv("ROUNDS") ? std::max(1, std::atoi(std::getenv("ROUNDS"))) : 5;
  zm::testing::TempDir dir;
  std::string wav = dir / "long.wav";
  writeWav(wav);
  std::vector<zm::WhisperItem> items = words();
  plainRead(wav);  // page cache warm for both sides

  std::vector<double> readT, snapT, readM, snapM;
  for (int r = 0; r < rounds; r++) {
    Sample a = inChild([&] { return plainRead(wav); });
    Sample b = inChild([&] { return snapAndGroup(wav, items); });
    readT.push_back(a.seconds);
    snapT.push_back(b.seconds);
    readM.push_back(static_cast<double>(a.peakKiB) / 1024);
    snapM.push_back(static_cast<double>(b.peakKiB) / 1024);
  }
  Stats rt = stats(readT), st = stats(snapT), rm = stats(readM), sm = stats(snapM);
  std::printf("60-minute 16 kHz WAV (%.0f MB), %d words, %d rounds, median [min-max]\n",
              static_cast<double>(std::filesystem::file_size(wav)) / 1e6, kWords, rounds);
  std::printf("plain read:         %.3f s [%.3f-%.3f]   peak %.1f MiB [%.1f-%.1f]\n", rt.median, rt.lo, rt.hi, rm.median,
              rm.lo, rm.hi);
  std::printf("energy+snap+group:  %.3f s [%.3f-%.3f]   peak %.1f MiB [%.1f-%.1f]\n", st.median, st.lo, st.hi, sm.median,
              sm.lo, sm.hi);
  std::printf("ratio snap/read: time %.2f  memory %.2f\n", st.median / rt.median, sm.median / rm.median);
  return 0;
}
