// The WAV chunk walk (cut chunks, odd sizes, unusable files) and the streamed energy frames.
#include "transcribe/wav_energy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "base/testing_files.h"
#include "transcribe/wav_testing.h"

namespace zm {
namespace {

using namespace zm::testing;

// Runs the chunk walk over `bytes` written to a temp file, passing the string's length as the file
// size. The descriptor is closed before dir goes out of scope.
std::optional<WavData> walk(const std::string& bytes) {
  TempDir dir;
  writeFile(dir / "a.wav", bytes);
  int fd = ::open((dir / "a.wav").c_str(), O_RDONLY | O_CLOEXEC);
  auto out = findWavData(fd, static_cast<int64_t>(bytes.size()));
  ::close(fd);
  return out;
}

// Offsets follow from the layout. The 12-byte RIFF/WAVE header, a 24-byte "fmt " chunk and the
// 8-byte data header give 44. A 3-byte LIST plus its pad byte adds 12 (56). An 18-byte fmt payload
// adds 2 (46). A second fmt chunk adds 24 (68). A 7-byte payload holds 3 whole samples, and a
// declared size of 5000 is cut to the 200 bytes that are there.
TEST(WavChunks, Table) {
  const std::string mono = fmtChunk(16000, 1, 16);
  const std::string samples100 = pcm16(std::vector<int16_t>(100, 7));
  struct Case {
    const char* name;
    std::string bytes;
    bool usable;
    int64_t rate = 0, offset = 0, count = 0;
  } cases[] = {
      {"plain", riffWave(mono + wavChunk("data", samples100)), true, 16000, 44, 100},
      {"riff length ignored", "RIFF" + le32(3) + "WAVE" + mono + wavChunk("data", samples100), true, 16000, 44, 100},
      {"data size cut at the end of the file", riffWave(mono + wavChunk("data", samples100, 5000)), true, 16000, 44, 100},
      {"odd data size rounds down", riffWave(mono + wavChunk("data", std::string(7, 'x'))), true, 16000, 44, 3},
      {"odd chunk before fmt is padded", riffWave(wavChunk("LIST", "abc") + mono + wavChunk("data", samples100)), true,
       16000, 56, 100},
      {"fmt longer than 16 bytes", riffWave(wavChunk("fmt ", fmtChunk(8000, 1, 16).substr(8) + "xx") + wavChunk("data", samples100)),
       true, 8000, 46, 100},
      {"format code ignored", riffWave(fmtChunk(16000, 1, 16, 3) + wavChunk("data", samples100)), true, 16000, 44, 100},
      {"later fmt overwrites", riffWave(fmtChunk(44100, 2, 16) + mono + wavChunk("data", samples100)), true, 16000, 68, 100},
      {"first data chunk wins", riffWave(mono + wavChunk("data", samples100) + wavChunk("data", std::string(10, 'x'))),
       true, 16000, 44, 100},
      {"empty data, 44 bytes in all", riffWave(mono + wavChunk("data", "")) + std::string(0, 'x'), true, 16000, 44, 0},
      {"43 bytes", riffWave(mono + wavChunk("data", "")).substr(0, 43), false},
      {"not RIFF", "RIFX" + riffWave(mono + wavChunk("data", samples100)).substr(4), false},
      {"not WAVE", riffWave(mono + wavChunk("data", samples100)).replace(8, 4, "AVI "), false},
      {"stereo", riffWave(fmtChunk(16000, 2, 16) + wavChunk("data", samples100)), false},
      {"24-bit", riffWave(fmtChunk(16000, 1, 24) + wavChunk("data", samples100)), false},
      {"rate 0", riffWave(fmtChunk(0, 1, 16) + wavChunk("data", samples100)), false},
      {"data before fmt", riffWave(wavChunk("data", samples100) + mono), false},
      {"fmt of 14 bytes", riffWave(wavChunk("fmt ", mono.substr(8, 14)) + wavChunk("data", samples100)), false},
      {"fmt cut below 16 by the end of the file", riffWave(wavChunk("junk", std::string(30, 'j')) + mono.substr(0, 18)), false},
      {"no data chunk", riffWave(mono + wavChunk("LIST", std::string(40, 'l'))), false},
      {"huge chunk swallows the rest", riffWave(mono + wavChunk("LIST", "ab", 0xFFFFFFFF) + wavChunk("data", samples100)),
       false},
      {"unpadded odd chunk hides the data", riffWave(mono + wavChunk("LIST", "abc", -1, false) + wavChunk("data", samples100)),
       false},
  };
  // Among the rejected cases, the 0xFFFFFFFF LIST is cut to the end of the file, so the walk jumps
  // past the data. The unpadded 3-byte LIST makes the walk skip one byte too many, so it lands
  // inside the data header and never reads a "data" id.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<WavData> w = walk(c.bytes);
    ASSERT_EQ(w.has_value(), c.usable);
    if (!w) continue;
    EXPECT_EQ(w->rate, c.rate);
    EXPECT_EQ(w->offset, c.offset);
    EXPECT_EQ(w->sampleCount, c.count);
  }
}

// The RMS of a frame exactly as a reader holding every float sample would get it.
std::vector<double> referenceRms(const std::vector<int16_t>& s, size_t len) {
  std::vector<double> out;
  for (size_t i = 0; i < s.size(); i += len) {
    double sum = 0;
    size_t n = std::min(len, s.size() - i);
    for (size_t k = 0; k < n; k++) {
      // Scaling by 1/32768 is exact in float. Each square is a whole multiple of 2^-30, and the
      // sums stay far below 2^53 such units, so this double sum has no rounding and the test can
      // demand bit-equal results.
      double v = static_cast<float>(s[i + k]) * (1.0f / 32768.0f);
      sum += v * v;
    }
    out.push_back(std::sqrt(sum / static_cast<double>(n)));
  }
  return out;
}

// At 1 kHz a frame holds 10 samples. Ten −32768 samples give 1.0, alternating ±8192 samples give
// 0.25, and the last frame of three 16384 samples gives 0.5, with its mean taken over 3.
TEST(WavEnergy, FramesOfKnownSignals) {
  TempDir dir;
  // 1 kHz: frames of 10 samples; the last frame holds 3. The loudest sample fills a frame.
  std::vector<int16_t> s(23, -32768);
  for (size_t i = 10; i < 20; i++) s[i] = (i % 2) ? 8192 : -8192;
  s[20] = s[21] = s[22] = 16384;
  writeFile(dir / "a.wav", monoWav(1000, s));
  SpeechEnergy e = readWavEnergy(dir / "a.wav");
  EXPECT_EQ(e.rate, 1000);
  EXPECT_EQ(e.frameRms, (std::vector<double>{1.0, 0.25, 0.5}));

  // 99 Hz: a rate, but no 10 ms frame.
  writeFile(dir / "b.wav", monoWav(99, s));
  // 99 / 100 is 0 samples per frame, so the rate is reported but there are no frames.
  e = readWavEnergy(dir / "b.wav");
  EXPECT_EQ(e.rate, 99);
  EXPECT_TRUE(e.frameRms.empty());

  // Not usable: rate 0 and nothing else.
  for (const std::string& bytes : {riffWave(fmtChunk(16000, 2, 16) + wavChunk("data", pcm16(s))), std::string("not a wav")}) {
    writeFile(dir / "c.wav", bytes);
    e = readWavEnergy(dir / "c.wav");
    EXPECT_EQ(e.rate, 0);
    EXPECT_TRUE(e.frameRms.empty());
  }
  EXPECT_EQ(readWavEnergy(dir / "missing.wav").rate, 0);
}

TEST(WavEnergy, StreamedFramesMatchAWholeFileRead) {
  // Several read blocks, an odd data size and a data chunk cut by the end of the file.
  std::mt19937 rng(7);
  // 1,500,001 samples are 3,000,002 bytes, more than two read blocks of 2^19 samples, so three
  // reads are needed.
  std::vector<int16_t> s(1'500'001);
  for (auto& v : s) v = static_cast<int16_t>(rng());
  TempDir dir;
  // The trailing "z" makes the data 3,000,003 bytes. The declared 0x7FFFFFFF is cut to that
  // length, the odd byte yields no sample, and the 1-byte LIST is padded by default. At 160
  // samples per frame, 1,500,001 samples give 9,376 frames, the last holding one sample.
  std::string bytes = riffWave(fmtChunk(16000, 1, 16) + wavChunk("LIST", "x") + wavChunk("data", pcm16(s) + "z", 0x7FFFFFFF, false));
  writeFile(dir / "a.wav", bytes);
  SpeechEnergy e = readWavEnergy(dir / "a.wav");
  EXPECT_EQ(e.rate, 16000);
  std::vector<double> want = referenceRms(s, 160);
  ASSERT_EQ(e.frameRms.size(), want.size());
  EXPECT_EQ(e.frameRms, want);
}

}  // namespace
}  // namespace zm
