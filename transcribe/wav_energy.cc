#include "transcribe/wav_energy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <bit>
#include <cstring>

#include "base/files.h"

namespace zm {

namespace {

// Reads exactly n bytes at off; false on a failure or a short file.
bool readAt(int fd, int64_t off, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

uint32_t u32le(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t u16le(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Sum of the squared samples. Each square is at most 2^30, so a pair of them fits an unsigned
// 32-bit lane: the SSE2 path multiplies and adds pairs (pmaddwd), reads the lanes as unsigned
// (only a pair of -32768 samples reaches 2^31) and widens them into 64-bit sums.
int64_t sumSquares(const int16_t* p, size_t n) {
  size_t i = 0;
  uint64_t total = 0;
#ifdef __SSE2__
  __m128i acc = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i pairs = _mm_madd_epi16(v, v);
    acc = _mm_add_epi64(acc, _mm_unpacklo_epi32(pairs, zero));
    acc = _mm_add_epi64(acc, _mm_unpackhi_epi32(pairs, zero));
  }
  uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), acc);
  total = lanes[0] + lanes[1];
#endif
  for (; i < n; i++) total += static_cast<uint32_t>(int32_t{p[i]} * p[i]);
  return static_cast<int64_t>(total);
}

}  // namespace

std::optional<WavData> findWavData(int fd, int64_t fileSize) {
  unsigned char head[12];
  if (fileSize < 44 || !readAt(fd, 0, head, sizeof head)) return std::nullopt;
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return std::nullopt;
  int64_t rate = 0, channels = 0, bits = 0;
  for (int64_t p = 12; fileSize - p >= 8;) {
    unsigned char ch[8];
    if (!readAt(fd, p, ch, sizeof ch)) return std::nullopt;
    int64_t size = u32le(ch + 4);
    if (size > fileSize - p - 8) size = fileSize - p - 8;
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      unsigned char fmt[16];
      if (size < 16 || !readAt(fd, p + 8, fmt, sizeof fmt)) return std::nullopt;
      channels = u16le(fmt + 2);
      rate = u32le(fmt + 4);
      bits = u16le(fmt + 14);
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (rate <= 0 || channels != 1 || bits != 16) return std::nullopt;
      return WavData{rate, p + 8, size / 2};
    }
    p += 8 + size + (size % 2);
  }
  return std::nullopt;
}

void FrameRms::add(const int16_t* samples, size_t n) {
  while (n > 0) {
    size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), len_ - n_));
    sum_ += sumSquares(samples, take);
    n_ += static_cast<int64_t>(take);
    samples += take;
    n -= take;
    if (n_ == len_) closeFrame();
  }
}

void FrameRms::closeFrame() {
  // Every square is v^2 / 2^30 exactly, so the exact integer sum scaled once equals the sum of
  // the squared float samples.
  double meanSquare = static_cast<double>(sum_) * 0x1p-30 / static_cast<double>(n_);
  rms_.push_back(std::sqrt(meanSquare));
  sum_ = 0;
  n_ = 0;
}

SpeechEnergy readWavEnergy(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) return {};
  std::optional<WavData> wav = findWavData(fd.get(), st.st_size);
  if (!wav) return {};
  SpeechEnergy out;
  out.rate = wav->rate;
  int64_t frameLength = wav->rate / 100;
  if (frameLength == 0) return out;
  ::posix_fadvise(fd.get(), wav->offset, wav->sampleCount * 2, POSIX_FADV_SEQUENTIAL);
  FrameRms frames(frameLength, static_cast<size_t>((wav->sampleCount + frameLength - 1) / frameLength));
  // Samples are read straight into an int16 buffer; a short read that splits a sample leaves
  // its first byte at the front for the next read.
  constexpr size_t kBlockSamples = 1 << 19;
  std::vector<int16_t> block(kBlockSamples);
  char* bytes = reinterpret_cast<char*>(block.data());
  int64_t left = wav->sampleCount * 2;
  int64_t off = wav->offset;
  size_t have = 0;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(kBlockSamples * 2 - have)));
    ssize_t r = ::pread(fd.get(), bytes + have, want, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};  // the file shrank or failed under us
    off += r;
    left -= r;
    have += static_cast<size_t>(r);
    size_t n = have / 2;
    if constexpr (std::endian::native == std::endian::big) {
      for (size_t i = 0; i < n; i++) block[i] = static_cast<int16_t>(std::byteswap(static_cast<uint16_t>(block[i])));
    }
    frames.add(block.data(), n);
    if (have % 2) bytes[0] = bytes[have - 1];
    have %= 2;
  }
  out.frameRms = frames.finish();
  return out;
}

}  // namespace zm
