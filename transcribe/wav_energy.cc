#include "transcribe/wav_energy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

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

void FrameRms::closeFrame() {
  // Every square is v^2 / 2^30 exactly, so the exact integer sum scaled once equals the sum of
  // the squared float samples.
  double meanSquare = std::ldexp(static_cast<double>(sum_), -30) / static_cast<double>(n_);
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
  out.frameRms.reserve(static_cast<size_t>((wav->sampleCount + frameLength - 1) / frameLength));
  FrameRms frames(frameLength);
  constexpr size_t kBlock = 1 << 20;
  std::vector<unsigned char> buf(kBlock + 1);
  int64_t left = wav->sampleCount * 2;
  int64_t off = wav->offset;
  size_t carry = 0;  // a byte of a sample split by a short read, kept at buf[0]
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, kBlock));
    ssize_t r = ::pread(fd.get(), buf.data() + carry, want, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};  // the file shrank or failed under us
    off += r;
    left -= r;
    size_t n = carry + static_cast<size_t>(r);
    size_t whole = n & ~size_t{1};
    for (size_t i = 0; i < whole; i += 2) {
      frames.add(static_cast<int16_t>(static_cast<uint16_t>(buf[i] | buf[i + 1] << 8)));
    }
    carry = n - whole;
    if (carry) buf[0] = buf[whole];
  }
  out.frameRms = frames.finish();
  return out;
}

}  // namespace zm
