// The call alignment's cost beside the bare ffmpeg decode it rests on, and an import's memory.
//
// 1. One track, by length (10 s, 60 s, 10 min): the envelope decode with its RMS windows and
//    the judged shift search against a reference (what an import runs per track), beside a bare run
//    of ffmpeg with the very same decode whose output is thrown away. The analysis should add a
//    few milliseconds at most, and both sides stay flat past 60 s (only the first minute is
//    decoded).
// 2. alinharFaixas over 2, 4 and 8 one-minute tracks, per track, beside the bare decodes of the
//    same tracks.
// 3. The server's peak memory (VmHWM) over a whole import of 8 one-hour tracks from a loopback
//    fake room server; target: under 128 MiB.
//
// Each timing is the median of REPS runs (default 5) with its min and max.
// Usage: call_align_bench (ZEMLO_BIN is the server built beside it; ffmpeg must be installed).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/process.h"
#include "base/testing_files.h"
#include "call/media_runs.h"
#include "call/sync.h"
#include "core/media_tool.h"
#include "core/workspace.h"
#include "tests/fake_room_server.h"
#include "tests/loopback.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using zm::testing::readFile;

struct Stats {
  double median, min, max;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

int reps() {
  const char* r = getenv("REPS");
  return r && atoi(r) > 0 ? atoi(r) : 5;
}

bool ffmpeg(const std::string& args) {
  std::string cmd = "ffmpeg -nostdin -v error -y " + args;
  return system(cmd.c_str()) == 0;
}

// `sec` seconds (a multiple of 10) of the beep pattern heard from `startMs` on, AAC in MP4:
// 10 s are encoded, then looped by stream copy.
std::string mic(const std::string& dir, int sec, int startMs) {
  std::string base = dir + "/mic-10-" + std::to_string(startMs) + ".mp4";
  std::string out = dir + "/mic-" + std::to_string(sec) + "-" + std::to_string(startMs) + ".mp4";
  if (readFile(base).empty()) {
    std::string t = "(t+" + std::to_string(startMs) + "/1000)";
    std::string expr = "0.6*sin(2*PI*880*t)*gt(sin(2*PI*" + t + "*0.7)+sin(2*PI*" + t + "*1.9)+sin(2*PI*" + t +
                       "*0.37)\\,1.1)";
    if (!ffmpeg("-f lavfi -i \"aevalsrc='" + expr + "':s=48000:d=10\" -c:a aac -b:a 32k '" + base + "'"))
      fprintf(stderr, "could not make %s\n", base.c_str());
  }
  if (sec == 10) return base;
  if (readFile(out).empty() &&
      !ffmpeg("-stream_loop " + std::to_string(sec / 10 - 1) + " -i '" + base + "' -c copy '" + out + "'"))
    fprintf(stderr, "could not make %s\n", out.c_str());
  return out;
}

// The bare decode: the same ffmpeg run as an envelope decode, its output thrown away.
double bareDecodeMs(const std::string& file) {
  auto t0 = Clock::now();
  zm::RunOutput r = zm::runStdout(zm::Command{"ffmpeg", zm::argsEnvelope(file), "", {}});
  double ms = msSince(t0);
  if (r.error) fprintf(stderr, "decode failed: %s\n", r.error->text.c_str());
  return ms;
}

void row(const std::string& label, const Stats& b, const Stats& o) {
  printf("%-10s %7.1f [%7.1f..%7.1f]   %7.1f [%7.1f..%7.1f]   %6.3f   %+7.1f\n", label.c_str(), b.median, b.min,
         b.max, o.median, o.min, o.max, o.median / b.median, o.median - b.median);
}

long peakKiB(pid_t pid) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

}  // namespace

int main() {
  zm::http::clientGlobalInit();
  zm::testing::TempDir dir;
  const int R = reps();
  printf("call alignment, median of %d runs [min..max], ms\n", R);
  printf("\n1. one track against a reference, by length\n");
  printf("%-10s %-28s %-28s %-8s %s\n", "length", "bare decode", "envelope + search", "ratio", "extra");
  const std::string ffmpegPath = zm::findFFmpeg();
  std::vector<double> ref = *zm::envelopeDeArquivo(ffmpegPath, mic(dir.path(), 60, 0));
  for (int sec : {10, 60, 600}) {
    std::string file = mic(dir.path(), sec, 700);
    std::vector<double> bare, ours;
    for (int i = 0; i < R; i++) {
      bare.push_back(bareDecodeMs(file));
      auto t0 = Clock::now();
      std::optional<std::vector<double>> env = zm::envelopeDeArquivo(ffmpegPath, file);
      std::optional<zm::Shift> d = zm::deslocamentoAceito(ref, *env, 70);
      ours.push_back(msSince(t0));
      if (!d || d->shift != 70) fprintf(stderr, "shift not accepted at 70\n");
    }
    row(std::to_string(sec) + " s", stats(bare), stats(ours));
  }

  {
    // The analysis alone, on samples already decoded: what the import adds to each decode.
    // Beside it, the plain 101-shift search that the judged one (301 shifts looked at) replaced.
    zm::RunOutput raw = zm::runStdout(zm::Command{"ffmpeg", zm::argsEnvelope(mic(dir.path(), 60, 700)), "", {}});
    std::vector<double> ms, plain;
    for (int i = 0; i < R * 4; i++) {
      auto t0 = Clock::now();
      std::vector<double> env = zm::envelopeRMS(raw.output);
      std::optional<zm::Shift> d = zm::deslocamentoAceito(ref, env, 70);
      ms.push_back(msSince(t0));
      if (!d || d->shift != 70) fprintf(stderr, "shift not accepted at 70\n");
      t0 = Clock::now();
      env = zm::envelopeRMS(raw.output);
      zm::Shift p = zm::melhorDeslocamento(ref, env, 70, zm::kSearchRadius);
      plain.push_back(msSince(t0));
      if (p.shift != 70) fprintf(stderr, "unexpected shift %lld\n", static_cast<long long>(p.shift));
    }
    Stats a = stats(ms), b = stats(plain);
    printf("analysis alone (RMS of 60 s of samples + judged 301-shift search): %.2f ms [%.2f..%.2f]\n", a.median,
           a.min, a.max);
    printf("  beside RMS + plain 101-shift search: %.2f ms [%.2f..%.2f], ratio %.2f\n", b.median, b.min, b.max,
           a.median / b.median);
  }

  printf("\n2. alinharFaixas per track, one-minute tracks\n");
  printf("%-10s %-28s %-28s %-8s %s\n", "tracks", "bare decode", "alignment", "ratio", "extra");
  for (int n : {2, 4, 8}) {
    std::vector<zm::FaixaAudio> in;
    for (int k = 0; k < n; k++) {
      int start = k * 130;
      in.push_back(zm::FaixaAudio{.ID = "t" + std::to_string(k), .Caminho = mic(dir.path(), 60, start),
                                  .InicioGravacaoMs = 0, .FirstFrameEpochMs = start + (k % 2 ? 120.0 : -90.0),
                                  .ClockOffsetMs = 0, .ClockSamples = {}});
    }
    std::vector<double> bare, ours;
    for (int i = 0; i < R; i++) {
      double b = 0;
      for (const auto& f : in) b += bareDecodeMs(f.Caminho);
      bare.push_back(b / n);
      auto t0 = Clock::now();
      auto res = zm::alinharFaixas(in);
      ours.push_back(msSince(t0) / n);
      // The first track is the reference: its own clock error (-90 ms) carries to every other.
      for (int k = 1; k < n; k++) {
        double want = res["t0"].OffsetMs + k * 130;
        if (std::abs(res["t" + std::to_string(k)].OffsetMs - want) > 10)
          fprintf(stderr, "track %d placed at %.0f, not %.0f\n", k, res["t" + std::to_string(k)].OffsetMs, want);
      }
    }
    row(std::to_string(n), stats(bare), stats(ours));
  }

  printf("\n3. server peak memory over an import of 8 one-hour tracks\n");
  fflush(stdout);
  zm::testing::FakeRoomServer room;
  const std::string hour = mic(dir.path(), 3600, 0);
  json tracks = json::array();
  for (int k = 0; k < 8; k++) {
    std::string name = "p" + std::to_string(k);
    zm::testing::FakeRoomServer::Track t;
    t.bytes = readFile(hour);
    tracks.push_back({{"kind", "mic"}, {"participant", name}, {"role", name}, {"firstFrameEpochMs", 1.7e12},
                      {"bytes", t.bytes.size()}, {"downloadUrl", room.trackUrl(name)}});
    room.setTrack(name, std::move(t));
  }
  room.setManifestJson(json{{"recordingStartEpochMs", 1.7e12}, {"tracks", tracks}}.dump());
  const std::string ws = dir.path() + "/ws";
  zm::testing::makeDirs(ws + "/web");
  const int port = zm::testing::freePort();
  auto server = zm::Child::start(zm::Command{ZEMLO_BIN, {"-root", ws, "-port", std::to_string(port), "-no-open"}, "", {}},
                                 zm::StdioPlan{zm::Stdio::Null, zm::Stdio::Null, zm::Stdio::Null});
  if (!server) {
    fprintf(stderr, "cannot start %s: %s\n", ZEMLO_BIN, server.error().text.c_str());
    return 1;
  }
  for (int i = 0; i < 200; i++) {
    int s = zm::testing::connectLoopback(port);
    if (s >= 0) {
      close(s);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const pid_t pid = (*server)->pid();
  long idle = peakKiB(pid);
  zm::http::Client client(zm::http::ClientOptions{});
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  zm::http::ClientRequest start;
  start.method = "POST";
  start.url = base + "/api/call/import";
  start.body = json{{"recordingId", "rec_hour"}, {"roomServer", room.url()}}.dump();
  auto t0 = Clock::now();
  auto started = client.send(start);
  if (!started || started->body.find("\"ok\":true") == std::string::npos) {
    fprintf(stderr, "import refused\n");
    return 1;
  }
  std::string phase;
  for (;;) {
    zm::http::ClientRequest poll;
    poll.url = base + "/api/call/jobs";
    auto r = client.send(poll);
    if (r) {
      json j = json::parse(r->body, nullptr, false);
      if (j.is_object() && !j["jobs"].empty() && j["jobs"][0]["endAt"].get<int64_t>() != 0) {
        phase = j["jobs"][0]["phase"].get<std::string>();
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  double secs = msSince(t0) / 1000;
  long peak = peakKiB(pid);
  (*server)->kill();
  (*server)->wait();
  printf("idle server %.1f MiB; after the import (%s, %.1f s, 8 x %.1f MiB downloaded): peak %.1f MiB "
         "(target < 128 MiB)\n",
         idle / 1024.0, phase.c_str(), secs, readFile(hour).size() / 1048576.0, peak / 1024.0);
  return 0;
}
