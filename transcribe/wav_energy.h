// Speech energy of a 16-bit mono PCM WAV file, read as a stream: the file is never held in
// memory, only one RMS value per 10 ms frame is kept (a 2-hour recording at 16 kHz needs about
// 6 MB instead of gigabytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zm {

// Where a usable WAV file keeps its samples.
struct WavData {
  int64_t rate = 0;         // samples per second, above 0
  int64_t offset = 0;       // file offset of the first sample
  int64_t sampleCount = 0;  // signed 16-bit little-endian samples from there
};

// Walks the chunks of an open file of `fileSize` bytes (reading only chunk headers) and finds its
// first "data" chunk. nullopt when the file is not usable: shorter than 44 bytes, not
// "RIFF"/"WAVE", a "fmt " chunk shorter than 16 bytes, a "data" chunk before a format of 1
// channel, 16 bits and a rate above 0, no "data" chunk, or a read failure. A chunk size that runs
// past the end of the file is cut to the bytes that are there; the RIFF length is not read.
std::optional<WavData> findWavData(int fd, int64_t fileSize);

// Per-frame RMS of a stream of samples: frames of `frameLength` samples (the last one cut), each
// the square root of the mean of the squared samples (value / 32768) in double precision.
class FrameRms {
 public:
  // `expectedFrames` only sizes the result up front.
  explicit FrameRms(int64_t frameLength, size_t expectedFrames = 0) : len_(frameLength) { rms_.reserve(expectedFrames); }
  // Takes the next n samples.
  void add(const int16_t* samples, size_t n);
  // The RMS of every frame, the last (cut) one included.
  std::vector<double> finish() {
    if (n_ > 0) closeFrame();
    return std::move(rms_);
  }

 private:
  void closeFrame();
  int64_t len_;
  int64_t n_ = 0;
  int64_t sum_ = 0;  // squares of the raw values: exact, scaled by 2^-30 at the frame's end
  std::vector<double> rms_;
};

struct SpeechEnergy {
  int64_t rate = 0;               // 0: the file is not a usable WAV
  std::vector<double> frameRms;   // one per 10 ms (rate / 100 samples); empty below 100 Hz
};

// The energy frames of a WAV file; rate 0 when the file cannot be read or is not a 16-bit mono
// PCM WAV (a read failure halfway counts as not usable).
SpeechEnergy readWavEnergy(const std::string& path);

}  // namespace zm
