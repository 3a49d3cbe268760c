// Snapping word edges onto voiced frames: the rules on frame tables, then tone bursts with
// known edges through a real WAV file; the log line's quoting.
#include "transcribe/speech_snap.h"

#include <gtest/gtest.h>

#include "base/testing_files.h"
#include "base/testing_log.h"
#include "transcribe/wav_energy.h"
#include "transcribe/wav_testing.h"

namespace zm {
namespace {

using namespace zm::testing;

// A run of frames that share one RMS value, full scale unless given.
struct Span {
  int first, last;  // frames, inclusive
  double rms = 1.0;
};

// Every frame is 0 outside the spans; where spans overlap, the later one overwrites the earlier.
std::vector<double> frames(int count, std::vector<Span> spans) {
  std::vector<double> rms(static_cast<size_t>(count), 0.0);
  for (const Span& s : spans) {
    for (int f = s.first; f <= s.last; f++) rms[static_cast<size_t>(f)] = s.rms;
  }
  return rms;
}

// For the first case, a word at 1000–2000 ms covers frames 100 to 199, because its end is taken at
// 1999 ms. Voice at frames 120–150 gives from = max(1000, 1200 − 80) = 1120 and to = min(2000,
// 1500 + 90) = 1590. With voice at frames 120 and 146, the 25 silent frames between them are
// bridged (to 1550). At 147 the gap reaches 26 and the word ends at frame 120 (to 1290). With a
// 0.05 peak, 8% is 0.004, so the 0.006 floor decides.
TEST(SnapWords, RulesOnFrameTables) {
  struct Case {
    const char* name;
    std::vector<double> rms;
    WhisperItem in;
    bool kept;
    int64_t from = 0, to = 0;
  } cases[] = {
      {"edges move in onto the voice", frames(400, {{120, 150}}), {1000, 2000, " a"}, true, 1120, 1590},
      {"never outward at the start", frames(400, {{100, 150}}), {1000, 2000, " a"}, true, 1000, 1590},
      {"never outward at the end", frames(400, {{120, 199}}), {1000, 2000, " a"}, true, 1120, 2000},
      {"25 silent frames do not end the word", frames(400, {{120, 120}, {146, 146}}), {1000, 2000, " a"}, true, 1120, 1550},
      {"the 26th silent frame does", frames(400, {{120, 120}, {147, 147}}), {1000, 2000, " a"}, true, 1120, 1290},
      {"voice only after the word", frames(400, {{200, 210}}), {1000, 2000, " a"}, false},
      {"last frame is To minus 1 ms", frames(400, {{200, 210}}), {1000, 2001, " a"}, true, 1920, 2001},
      {"empty span covers no frame", frames(400, {{0, 399}}), {1230, 1230, " a"}, false},
      {"0 to 0 covers frame 0", frames(400, {{0, 0}}), {0, 0, " a"}, true, 0, 0},
      {"times past the end clamp to the last frame", frames(400, {{399, 399}}), {5000, 6000, " a"}, true, 5000, 4080},
      {"negative times clamp to frame 0", frames(400, {{0, 3}}), {-500, 10, " a"}, true, -80, 10},
      {"threshold is 8% of the peak", frames(400, {{0, 0}, {120, 130, 0.08}}), {1000, 2000, " a"}, true, 1120, 1390},
      {"just below 8% is silence", frames(400, {{0, 0}, {120, 130, 0.0799}}), {1000, 2000, " a"}, false},
      {"quiet audio: at least 0.006", frames(400, {{0, 0, 0.05}, {120, 130, 0.005}}), {1000, 2000, " a"}, false},
      {"quiet audio: 0.006 is voiced", frames(400, {{0, 0, 0.05}, {120, 130, 0.006}}), {1000, 2000, " a"}, true, 1120, 1390},
      {"silent audio leaves words alone", frames(400, {}), {1000, 2000, " a"}, true, 1000, 2000},
      {"no frames leaves words alone", {}, {1000, 2000, " a"}, true, 1000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<WhisperItem> items{c.in};
    snapWordsToSpeech(items, c.rms);
    // This is asserted first so that a dropped word never reaches the reads of items[0] below.
    ASSERT_EQ(items.size(), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    EXPECT_EQ(items[0].from, c.from);
    EXPECT_EQ(items[0].to, c.to);
    EXPECT_EQ(items[0].text, " a");
  }
}

// Voice sits at frames 10–25 and 100–115. The items at 500–700 and 1300–1400 ms lie on silence and
// are logged; the blank item is dropped without a log line; the two survivors keep their order.
// Each log line shows the trimmed text in quotes, with inner quotes escaped and the control byte
// written as \x01.
TEST(SnapWords, DropsKeepOrderAndAreLogged) {
  LogCapture log;
  std::vector<WhisperItem> items{
      {100, 300, " um"}, {500, 700, " \"dois\"\n"}, {800, 900, "  "}, {1000, 1200, " três"}, {1300, 1400, "x\x01"}};
  snapWordsToSpeech(items, frames(200, {{10, 25}, {100, 115}}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, " um");
  EXPECT_EQ(items[1].text, " três");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[whisper] palavra sem fala descartada: \"\\\"dois\\\"\" [500–700ms]",
                             "[whisper] palavra sem fala descartada: \"x\\x01\" [1300–1400ms]",
                         }));
}

TEST(SnapWords, ToneBurstsInARealWav) {
  // 16 kHz, 4 s: bursts at 1200-1510 ms, a quieter one at 2500-2600 ms, then 3000-3100 and
  // 3350-3400 ms with 25 silent frames between them.
  const uint32_t rate = 16000;
  // 4 s at 16 kHz is 64,000 samples, which readWavEnergy turns into 400 frames of 160 samples.
  std::vector<int16_t> s(rate * 4, 0);
  addToneBurst(s, rate, 1200, 1510);
  // This burst's frame RMS is about 60% of the loudest frames' RMS, well above the 8% threshold,
  // so it still counts as voice.
  addToneBurst(s, rate, 2500, 2600, 0.3);
  addToneBurst(s, rate, 3000, 3100);
  addToneBurst(s, rate, 3350, 3400);
  TempDir dir;
  writeFile(dir / "a.wav", monoWav(rate, s));
  SpeechEnergy e = readWavEnergy(dir / "a.wav");
  ASSERT_EQ(e.frameRms.size(), 400u);

  LogCapture log;
  // " nada" covers only the silent frames 200–244 and is dropped. " longa" runs from the burst at
  // frames 300–309, across the 25 silent frames 310–334, to the burst at 335–339. That gives from
  // = 2920 and to = 3390 + 90 = 3480.
  std::vector<WhisperItem> items{{1000, 2000, " fala"}, {2000, 2450, " nada"}, {2450, 2700, " baixo"}, {2900, 3600, " longa"}};
  snapWordsToSpeech(items, e.frameRms);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].from, 1120);
  EXPECT_EQ(items[0].to, 1590);
  EXPECT_EQ(items[1].from, 2450);  // 2420 would be outward
  EXPECT_EQ(items[1].to, 2680);
  EXPECT_EQ(items[2].from, 2920);
  EXPECT_EQ(items[2].to, 3480);  // the 25-frame gap is bridged
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[whisper] palavra sem fala descartada: \"nada\" [2000–2450ms]"});

  // Widen the gap to 26 frames: the word ends at the first burst.
  std::fill(s.begin() + 3350 * 16, s.begin() + 3360 * 16, 0);
  // Zeroing the first 10 ms of the last burst silences frame 335. The gap becomes 26 frames, so
  // the word ends at frame 309.
  writeFile(dir / "a.wav", monoWav(rate, s));
  items = {{2900, 3600, " longa"}};
  snapWordsToSpeech(items, readWavEnergy(dir / "a.wav").frameRms);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].to, 3090 + 90);
}

}  // namespace
}  // namespace zm
