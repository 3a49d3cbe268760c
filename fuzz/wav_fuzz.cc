// The WAV energy reader over any file: it ends on every input, and what it accepts is a true
// reading of the file. The samples it reports are the "data" chunk's (cut at the end of the
// file) and lie inside the file; the energies are exactly the per-frame RMS of those samples
// (within 2048 samples every sum is exact in double precision, so equality is expected), each
// finite and within [0, 1]; and how the samples are handed to FrameRms does not change them.
//
// Seeds (fuzz/corpus/wav) were made with python3's wave module, e.g.
//   w = wave.open("mono16", "wb"); w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000)
//   w.writeframes(struct.pack("<241h", *range(-120, 121)))
// plus stereo, 8-bit, a rate below 100 Hz, an odd-sized data chunk, a chunk before "fmt " and a
// data size that runs past the end.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "transcribe/wav_energy.h"

namespace {

uint32_t u32le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

int16_t sampleAt(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8)); }

// One file for the whole run: a memfd, rewritten for every input and reached by path.
int memFile() {
  static int fd = memfd_create("wav-fuzz", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memFile();
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(ftruncate(fd, 0) == 0);
  FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  int64_t fileSize = static_cast<int64_t>(size);

  std::optional<zm::WavData> wav = zm::findWavData(fd, fileSize);
  zm::SpeechEnergy energy = zm::readWavEnergy("/proc/self/fd/" + std::to_string(fd));
  // The reader walks the same file the same way.
  FUZZ_CHECK(wav.has_value() == (energy.rate != 0));
  if (!wav) {
    FUZZ_CHECK(energy.frameRms.empty());
    return 0;
  }

  // The samples sit after a "data" chunk header whose size, cut to the file, gives their count.
  FUZZ_CHECK(wav->rate > 0 && wav->rate == energy.rate);
  FUZZ_CHECK(wav->offset >= 20 && wav->offset <= fileSize);
  FUZZ_CHECK(std::memcmp(data + wav->offset - 8, "data", 4) == 0);
  int64_t chunk = std::min<int64_t>(u32le(data + wav->offset - 4), fileSize - wav->offset);
  FUZZ_CHECK(wav->sampleCount == chunk / 2);
  FUZZ_CHECK(wav->sampleCount >= 0 && wav->offset + 2 * wav->sampleCount <= fileSize);

  int64_t frameLength = wav->rate / 100;
  if (frameLength == 0) {
    FUZZ_CHECK(energy.frameRms.empty());
    return 0;
  }
  int64_t frames = (wav->sampleCount + frameLength - 1) / frameLength;
  FUZZ_CHECK(static_cast<int64_t>(energy.frameRms.size()) == frames);

  std::vector<int16_t> samples(static_cast<size_t>(wav->sampleCount));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = sampleAt(data + wav->offset + 2 * i);
  for (int64_t f = 0; f < frames; ++f) {
    double rms = energy.frameRms[static_cast<size_t>(f)];
    FUZZ_CHECK(std::isfinite(rms) && rms >= 0 && rms <= 1);
    int64_t begin = f * frameLength, end = std::min(begin + frameLength, wav->sampleCount);
    double sum = 0;
    for (int64_t i = begin; i < end; ++i) {
      double v = samples[static_cast<size_t>(i)] / 32768.0;
      sum += v * v;
    }
    FUZZ_CHECK(rms == std::sqrt(sum / static_cast<double>(end - begin)));
  }

  // The same samples in pieces whose sizes come from the file's first bytes.
  zm::FrameRms pieces(frameLength);
  size_t at = 0;
  for (size_t turn = 0; at < samples.size(); ++turn) {
    size_t step = std::min<size_t>(1 + data[turn % 12] % 37, samples.size() - at);
    pieces.add(samples.data() + at, step);
    at += step;
  }
  FUZZ_CHECK(pieces.finish() == energy.frameRms);
  return 0;
}
