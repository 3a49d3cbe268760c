#include "call/sync.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zm {
namespace {

TEST(CallClock, OffsetFollowsTheFittedLineOnlyWithThreeUsableSamples) {
  struct Case {
    std::vector<ClockSample> samples;
    double t;
    double want;
  } cases[] = {
      {{{0, 5, 0}, {10, 6, 0}, {20, 7, 0}}, 30, 8},
      {{{0, 5, 0}, {10, 6, 0}, {20, 7, 0}}, 10, 6},
      {{{0, 5, 0}, {10, 6, 0}}, 30, -1},               // fewer than 3: the single offset
      {{{10, 5, 0}, {10, 6, 0}, {10, 7, 0}}, 30, -1},  // one instant: no line
      {{}, 30, -1},
      {{{1000, 40, 9}, {2000, 40, 1}, {3000, 40, 5}}, 1e9, 40},  // rtt plays no part
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(offsetRelogioEm(c.samples, -1, c.t), c.want);
  EXPECT_FALSE(regressaoLinear({1, 2}, {1}).ok);
  EXPECT_FALSE(regressaoLinear({1}, {1}).ok);
  LineFit r = regressaoLinear({1, 2, 3}, {2, 4, 6});
  ASSERT_TRUE(r.ok);
  EXPECT_DOUBLE_EQ(r.slope, 2);
  EXPECT_DOUBLE_EQ(r.meanX, 2);
  EXPECT_DOUBLE_EQ(r.meanY, 4);
}

TEST(CallClock, TracksWithoutAFirstFrameStayNearTheCall) {
  const double start = 1.7e12;
  CallTrack own{.firstFrameEpochMs = start + 500, .clockOffsetMs = 20};
  CallTrack bySegment{.segments = {{.startEpochMs = start + 300}, {.startEpochMs = start + 900}}, .clockOffsetMs = 20};
  CallTrack bare{.clockOffsetMs = 20};
  EXPECT_DOUBLE_EQ(clockPosition(own, start), 520);
  EXPECT_DOUBLE_EQ(clockPosition(bySegment, start), 320);
  EXPECT_DOUBLE_EQ(clockPosition(bare, start), 20);
  // With no recording start either, the clock base is the corrected first frame itself.
  EXPECT_DOUBLE_EQ(clockPosition(own, 0), start + 520);

  std::vector<FaixaImportada> fs = {{"a", own, "/a", ""}, {"b", bare, "", "missing"}, {"c", bySegment, "/c", ""}};
  std::vector<FaixaAudio> in = faixasParaAlinhar(fs, start);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[1].ID, "c");
  EXPECT_EQ(in[1].FirstFrameEpochMs, start + 300);
  auto bases = offsetsPorRelogio(in);
  EXPECT_DOUBLE_EQ(bases["a"], 520);
  EXPECT_DOUBLE_EQ(bases["c"], 320);
}

std::string samples(const std::vector<int16_t>& v) {
  std::string out;
  for (int16_t s : v) {
    out += static_cast<char>(static_cast<uint16_t>(s) & 0xff);
    out += static_cast<char>(static_cast<uint16_t>(s) >> 8);
  }
  return out;
}

TEST(CallEnvelope, OneRmsPerCompleteWindowWhateverThePieces) {
  std::vector<int16_t> v;
  for (int i = 0; i < 80; i++) v.push_back(100);
  for (int i = 0; i < 80; i++) v.push_back(i % 2 ? -32768 : 32767);
  for (int i = 0; i < 79; i++) v.push_back(5000);  // incomplete: dropped
  std::string raw = samples(v) + "\x01";           // odd byte: ignored
  std::vector<double> whole = envelopeRMS(raw);
  ASSERT_EQ(whole.size(), 2u);
  EXPECT_DOUBLE_EQ(whole[0], 100);
  EXPECT_DOUBLE_EQ(whole[1], std::sqrt((40.0 * 32768 * 32768 + 40.0 * 32767 * 32767) / 80));
  for (size_t piece : {1, 3, 7, 160, 161}) {
    EnvelopeRMS e;
    for (size_t i = 0; i < raw.size(); i += piece) e.add(std::string_view(raw).substr(i, piece));
    EXPECT_EQ(e.windows(), whole) << piece;
  }
  EXPECT_TRUE(envelopeRMS("").empty());
  EXPECT_TRUE(envelopeRMS("\x01").empty());
}

TEST(CallCorrelation, PearsonCoefficient) {
  std::vector<double> a = {1, 2, 3, 4}, b = {2, 4, 6, 8}, c = {4, 3, 2, 1}, flat = {5, 5, 5, 5};
  EXPECT_DOUBLE_EQ(correlacaoPearson(a, b), 1);
  EXPECT_DOUBLE_EQ(correlacaoPearson(a, c), -1);
  EXPECT_EQ(correlacaoPearson(a, flat), 0);
  EXPECT_EQ(correlacaoPearson(flat, a), 0);
  EXPECT_EQ(correlacaoPearson({}, {}), 0);
  EXPECT_EQ(correlacaoPearson(a, std::vector<double>{1, 2}), 0);
}

// A loudness pattern without repeats: bursts of "beeps" of varying length over a noise floor.
std::vector<double> pattern(size_t n, uint32_t seed = 12345) {
  std::vector<double> out(n);
  uint32_t x = seed;
  double level = 0;
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    if (i % 17 == 0) level = (x >> 28) > 8 ? 3000 + (x >> 20) % 4000 : 0;
    out[i] = level + (x >> 24);
  }
  return out;
}

// The same sound heard by a track that started `late` windows after the reference.
std::vector<double> heardLater(const std::vector<double>& ref, int64_t late, size_t n) {
  std::vector<double> out;
  for (size_t j = 0; j < n; j++) {
    int64_t i = static_cast<int64_t>(j) + late;
    out.push_back(i >= 0 && i < static_cast<int64_t>(ref.size()) ? ref[static_cast<size_t>(i)] : 0);
  }
  return out;
}

TEST(CallCorrelation, BestShiftWithinTheSearch) {
  std::vector<double> ref = pattern(3000);
  struct Case {
    int64_t late, centre;
  } cases[] = {{55, 52}, {0, 0}, {-37, -10}, {120, 100}, {3, 50}};
  for (const Case& c : cases) {
    Shift d = melhorDeslocamento(ref, heardLater(ref, c.late, 2500), c.centre, 50);
    EXPECT_EQ(d.shift, c.late) << c.late;
    EXPECT_GT(d.corr, 0.99) << c.late;
  }
  // No shift leaves 200 pairs: the centre comes back with -2.
  Shift none = melhorDeslocamento(ref, pattern(150), 0, 50);
  EXPECT_EQ(none.shift, 0);
  EXPECT_EQ(none.corr, -2);
  Shift far = melhorDeslocamento(ref, ref, 5000, 50);
  EXPECT_EQ(far.shift, 5000);
  EXPECT_EQ(far.corr, -2);
  // Centres at the ends of the integers come back as they are, without arithmetic on them.
  for (int64_t centre : {INT64_MAX, INT64_MIN, INT64_MAX - 10}) {
    Shift edge = melhorDeslocamento(ref, ref, centre, 50);
    EXPECT_EQ(edge.shift, centre);
    EXPECT_EQ(edge.corr, -2);
  }
  // Ties keep the first shift: a periodic signal matches every period equally.
  std::vector<double> periodic;
  for (int i = 0; i < 1000; i++) periodic.push_back(i % 10 < 5 ? 1 : 0);
  EXPECT_EQ(melhorDeslocamento(periodic, periodic, 0, 50).shift, -50);
}

FaixaAudio input(const std::string& id) { return FaixaAudio{.ID = id}; }

// Claps (a loud window fading over two more) over a quiet floor, at the given windows.
std::vector<double> claps(size_t n, const std::vector<size_t>& at) {
  std::vector<double> out = pattern(n, 7);
  for (double& v : out) v = 40 + std::fmod(v, 30);
  for (size_t i : at)
    for (size_t k = 0; k < 3 && i + k < n; k++) out[i + k] += 6000.0 / static_cast<double>(k + 1);
  return out;
}
std::vector<size_t> everySecond(size_t n) {
  std::vector<size_t> at;
  for (size_t i = 37; i < n; i += 100) at.push_back(i);
  return at;
}
std::vector<size_t> irregularly(size_t n) {
  std::vector<size_t> at;
  uint32_t x = 99;
  for (size_t i = 37; i < n; i += 60 + (x >> 16) % 120) {
    at.push_back(i);
    x = x * 1664525u + 1013904223u;
  }
  return at;
}

TEST(CallRefine, ReferenceAndAcceptanceRules) {
  std::vector<double> ref = pattern(3000);
  std::vector<double> other = heardLater(ref, 55, 2500);
  std::vector<double> noise = pattern(2500, 999);
  // Claps every second (every 100 windows) heard by both, and claps at irregular times.
  std::vector<double> beat = claps(3000, everySecond(3000)), beatLater = heardLater(beat, 70, 2500);
  std::vector<double> irregular = claps(3000, irregularly(3000)), irregularLater = heardLater(irregular, 70, 2500);

  struct Case {
    std::string name;
    std::map<std::string, double> bases;
    std::map<std::string, std::vector<double>> envs;
    std::map<std::string, OffsetResultado> want;
  } cases[] = {
      {"moved by audio",
       {{"a", 0}, {"b", 523}},
       {{"a", ref}, {"b", other}},
       {{"a", {0, "clock-only", 0}}, {"b", {550, "audio", 1}}}},
      {"reference anchors at its own offset",
       {{"a", 100}, {"b", 610}},
       {{"a", ref}, {"b", other}},
       {{"a", {100, "clock-only", 0}}, {"b", {650, "audio", 1}}}},
      {"weak correlation stays on the clock",
       {{"a", 0}, {"b", 523}},
       {{"a", ref}, {"b", noise}},
       {{"a", {0, "clock-only", 0}}, {"b", {523, "clock-only", 0}}}},
      {"short envelope takes no part",
       {{"a", 0}, {"b", 523}},
       {{"a", ref}, {"b", std::vector<double>(other.begin(), other.begin() + 150)}},
       {{"a", {0, "clock-only", 0}}, {"b", {523, "clock-only", 0}}}},
      {"no envelope at all",
       {{"a", 0}, {"b", 523}},
       {},
       {{"a", {0, "clock-only", 0}}, {"b", {523, "clock-only", 0}}}},
      // The clock is 700 ms off: within reach lies the neighbouring clap, as strong as the true
      // one 1 s away, so sound cannot tell which clap is which.
      {"claps every second, clock 700 ms off",
       {{"a", 0}, {"b", 0}},
       {{"a", beat}, {"b", beatLater}},
       {{"a", {0, "clock-only", 0}}, {"b", {0, "clock-only", 0}}}},
      {"claps every second, clock right",
       {{"a", 0}, {"b", 700}},
       {{"a", beat}, {"b", beatLater}},
       {{"a", {0, "clock-only", 0}}, {"b", {700, "clock-only", 0}}}},
      {"irregular claps, clock 300 ms off",
       {{"a", 0}, {"b", 400}},
       {{"a", irregular}, {"b", irregularLater}},
       {{"a", {0, "clock-only", 0}}, {"b", {700, "audio", 1}}}},
      // The reach of the search ends 500 ms from the clock's guess: a unique peak on its last
      // shift is taken (looking wider shows it is the peak), one a window further is not.
      {"irregular claps, clock 500 ms off",
       {{"a", 0}, {"b", 200}},
       {{"a", irregular}, {"b", irregularLater}},
       {{"a", {0, "clock-only", 0}}, {"b", {700, "audio", 1}}}},
      {"irregular claps, clock 510 ms off",
       {{"a", 0}, {"b", 190}},
       {{"a", irregular}, {"b", irregularLater}},
       {{"a", {0, "clock-only", 0}}, {"b", {190, "clock-only", 0}}}},
      // The true clap lies outside the reach of the search: it is not taken, nor anything else.
      {"irregular claps, clock 700 ms off",
       {{"a", 0}, {"b", 0}},
       {{"a", irregular}, {"b", irregularLater}},
       {{"a", {0, "clock-only", 0}}, {"b", {0, "clock-only", 0}}}},
      {"equal offsets: the smaller id is the reference",
       {{"b", 120}, {"a", 120}},
       {{"b", ref}, {"a", heardLater(ref, 3, 2500)}},
       {{"b", {90, "audio", 1}}, {"a", {120, "clock-only", 0}}}},
  };
  for (const Case& c : cases) {
    std::vector<FaixaAudio> in;
    for (const auto& [id, _] : c.bases) in.push_back(input(id));
    auto got = refinarPorAudio(in, c.bases, c.envs);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (const auto& [id, w] : c.want) {
      EXPECT_DOUBLE_EQ(got[id].OffsetMs, w.OffsetMs) << c.name << " " << id;
      EXPECT_EQ(got[id].Confianca, w.Confianca) << c.name << " " << id;
      EXPECT_NEAR(got[id].Correlacao, w.Correlacao, 1e-9) << c.name << " " << id;
    }
  }
}

// A hostile or broken room server's times, through reading, clock placement and the audio search:
// every offset comes out finite and within a day of the recording start.
TEST(CallRefine, ExtremeManifestTimesGiveFiniteOffsetsNearTheRecording) {
  const std::string start = "1700000000000";
  struct Case {
    const char* name;
    std::string track;  // the second track's fields; the first is a plain one at the start
  } cases[] = {
      {"huge first frame", R"("firstFrameEpochMs":1e300)"},
      {"huge negative first frame", R"("firstFrameEpochMs":-1e300,"segments":[{"startEpochMs":-1e300}])"},
      {"huge single clock offset", R"("firstFrameEpochMs":)" + start + R"(,"clockOffsetMs":-1e308)"},
      {"huge clock samples",
       R"("firstFrameEpochMs":)" + start + R"(,"clockSamples":[{"epochMs":1e300,"offset":1e300},)"
       R"({"epochMs":-1e300,"offset":-1e300},{"epochMs":1,"offset":1e300}])"},
      {"samples at nearly one instant",
       R"("firstFrameEpochMs":1e13,"clockSamples":[{"epochMs":0,"offset":-8e7},)"
       R"({"epochMs":1e-300,"offset":8e7},{"epochMs":0,"offset":0}])"},
      {"huge segment start only", R"("segments":[{"startEpochMs":1e300}])"},
  };
  std::vector<double> ref = pattern(3000);
  for (const Case& c : cases) {
    std::string body = R"({"ok":true,"manifest":{"recordingStartEpochMs":)" + start +
                       R"(,"tracks":[{"kind":"mic","firstFrameEpochMs":)" + start + R"(},{"kind":"camera",)" + c.track +
                       "}]}}";
    std::optional<ManifestEnvelope> e = readEnvelope(body);
    ASSERT_TRUE(e) << c.name;
    const CallManifest& m = e->manifest;
    ASSERT_EQ(m.tracks.size(), 2u) << c.name;
    std::vector<FaixaImportada> fs = {{"a", m.tracks[0], "/a", ""}, {"b", m.tracks[1], "/b", ""}};
    std::vector<FaixaAudio> in = faixasParaAlinhar(fs, m.recordingStartEpochMs);
    std::map<std::string, double> bases = offsetsPorRelogio(in);
    auto got = refinarPorAudio(in, bases, {{"a", ref}, {"b", heardLater(ref, 5, 2500)}});
    for (const char* id : {"a", "b"}) {
      EXPECT_TRUE(std::isfinite(got[id].OffsetMs)) << c.name << " " << id;
      EXPECT_LE(std::fabs(got[id].OffsetMs), kMaxDurationMs) << c.name << " " << id;
    }
    double pos = clockPosition(m.tracks[1], m.recordingStartEpochMs);
    EXPECT_TRUE(std::isfinite(pos)) << c.name;
    EXPECT_LE(std::fabs(pos), kMaxDurationMs) << c.name;
  }
  // Searches centred at the ends of the integers answer without arithmetic past them.
  auto far = refinarPorAudio({input("a"), input("b")}, {{"a", -1e300}, {"b", 1e300}},
                             {{"a", ref}, {"b", ref}});
  EXPECT_EQ(far["b"].Confianca, "clock-only");
}

TEST(CallRefine, CentreRoundsHalvesAwayFromZero) {
  // A clock difference of 525 ms centres the search on 53 windows, so the true shift of 102 lies
  // inside it; centred on 52 it would sit on the edge and be refused.
  std::vector<double> ref = pattern(3000);
  auto got = refinarPorAudio({input("a"), input("b")}, {{"a", 0}, {"b", 525}},
                             {{"a", ref}, {"b", heardLater(ref, 102, 2500)}});
  EXPECT_EQ(got["b"].Confianca, "audio");
  EXPECT_DOUBLE_EQ(got["b"].OffsetMs, 1020);
}

TEST(CallRefine, AShiftOnTheEdgeOfTheSearchIsNotTrusted) {
  // A slow swell: every nearby shift still correlates strongly, so the edge of a search that
  // misses the true shift would score above the threshold.
  std::vector<double> swell;
  for (int i = 0; i < 3000; i++) swell.push_back(1000 + 800 * std::sin(2 * M_PI * i / 900.0) + (i % 97 == 0 ? 50 : 0));
  std::vector<double> late = heardLater(swell, 70, 2500);
  auto edge = refinarPorAudio({input("a"), input("b")}, {{"a", 0}, {"b", 0}}, {{"a", swell}, {"b", late}});
  ASSERT_GT(melhorDeslocamento(swell, late, 0, 50).corr, 0.6);
  EXPECT_EQ(melhorDeslocamento(swell, late, 0, 50).shift, 50);
  EXPECT_EQ(edge["b"].Confianca, "clock-only");
  EXPECT_DOUBLE_EQ(edge["b"].OffsetMs, 0);
  // The same tracks with a clock guess near the truth land on it.
  auto inside = refinarPorAudio({input("a"), input("b")}, {{"a", 0}, {"b", 400}}, {{"a", swell}, {"b", late}});
  EXPECT_EQ(inside["b"].Confianca, "audio");
  EXPECT_DOUBLE_EQ(inside["b"].OffsetMs, 700);
}

TEST(CallProbe, ToolArgumentsNeverReadAPathAsAnOption) {
  EXPECT_EQ(argsEnvelope("-h").at(8), "./-h");
}

}  // namespace
}  // namespace zm
