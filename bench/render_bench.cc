// The render pipeline's overhead: a 1080p server composition of about 20 s with camera, frame,
// captions and sound, timed from the request to the job's end, beside a bare run of ffmpeg with
// the very argument list (and caption file) that the server ran, captured from /proc while the
// job's pass was running. Target: request-to-end within 5 % plus 0.3 s of the bare run.
// Then the same for a browser-style take (1 ms time base, irregular frames, stretches without
// frames, no duration or cues): its render beside the bare pass, and its preview proxy through
// /api/video/proxy beside the same encode run by hand with "-fps_mode vfr" (target: within 1.5x).
// Last, a filler-word edit of that take (35 clips of 0.4-0.9 s at millisecond bounds): its render
// beside the bare pass, and the bare pass beside the same pass with the former clip chains
// (seconds-based trims, no padding, inputs moved to time 0), both sides in the same rounds
// (target: neither more than 5 % slower).
//
// Usage: render_bench (ZEMLO_BIN is the server built beside it; ffmpeg must be installed).
// RUNS sets the rounds of each comparison (default 3).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/process.h"
#include "base/testing_files.h"
#include "base/testing_media.h"
#include "bench/bench_media.h"
#include "tests/loopback.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using zm::testing::connectLoopback;
using zm::testing::freePort;
using zm::testing::readFile;

using zm::bench::ffmpeg;

bool accepting(int port) {
  int s = connectLoopback(port);
  if (s >= 0) close(s);
  return s >= 0;
}

struct Part {
  std::string name, filename, data;
};

std::string multipart(const std::vector<Part>& parts, const std::string& boundary) {
  std::string b;
  for (const Part& p : parts) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty())
      b += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    b += "\r\n\r\n" + p.data + "\r\n";
  }
  return b + "--" + boundary + "--\r\n";
}

// The ffmpeg child of `parent`, if one runs: its argument list and working folder.
bool findPass(pid_t parent, std::vector<std::string>& argv, std::string& cwd) {
  DIR* d = opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string base = std::string("/proc/") + e->d_name;
    std::string stat = readFile(base + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::string comm = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    int ppid = 0;
    if (sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1 || ppid != parent || comm != "ffmpeg")
      continue;
    std::string cmdline = readFile(base + "/cmdline");
    argv.clear();
    for (size_t i = 0; i < cmdline.size();) {
      size_t z = cmdline.find('\0', i);
      if (z == std::string::npos) z = cmdline.size();
      argv.push_back(cmdline.substr(i, z - i));
      i = z + 1;
    }
    char buf[4096];
    ssize_t n = readlink((base + "/cwd").c_str(), buf, sizeof buf);
    cwd = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    found = argv.size() > 1 && !cwd.empty();
    break;
  }
  closedir(d);
  return found;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// The composition graph with the screen's clip chains written the former way: each clip trimmed
// by its times after a rate change from the stream's start, sound trimmed as it comes.
std::string formerChains(const std::string& graph, const json& clips, int fps) {
  auto chains = [&](bool video) {
    std::string out, labels;
    const char* tag = video ? "sv" : "sa";
    for (size_t i = 0; i < clips.size(); ++i) {
      char buf[200];
      double start = clips[i]["start"], end = clips[i]["end"];
      if (video)
        snprintf(buf, sizeof buf, "[0:v]fps=%d:start_time=0,trim=start=%.3f:end=%.3f,setpts=PTS-STARTPTS[sv%zu];", fps,
                 start, end, i);
      else
        snprintf(buf, sizeof buf, "[0:a]atrim=start=%.3f:end=%.3f,asetpts=PTS-STARTPTS[sa%zu];", start, end, i);
      out += buf;
      labels += std::string("[") + tag + std::to_string(i) + "]";
    }
    return out + labels + "concat=n=" + std::to_string(clips.size()) + (video ? ":v=1:a=0" : ":v=0:a=1") + "[" +
           tag + "cat];";
  };
  std::string g = graph;
  for (bool video : {true, false}) {
    const std::string first = video ? "[0:v]" : "[0:a]", last = video ? "[svcat];" : "[sacat];";
    size_t from = g.find(first), to = g.find(last);
    if (from == std::string::npos || to == std::string::npos) return "";
    g.replace(from, to + last.size() - from, chains(video));
  }
  return g;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[(v.size() - 1) / 2];
}

// Runs `served` and `bare` in rounds, alternating which goes first from the second round on
// (the first round lets `served` go first, as a capture may need it), and prints each round and
// the median ratio with its spread. False when a run fails.
template <typename Served, typename Bare>
bool compare(const char* what, int runs, Served served, Bare bare, std::vector<double>& s, std::vector<double>& b) {
  std::vector<double> ratios;
  for (int run = 0; run < runs; ++run) {
    double r = -1, x = -1;
    if (run % 2 == 0) {
      r = served(run);
      x = r < 0 ? -1 : bare();
    } else {
      x = bare();
      r = x < 0 ? -1 : served(run);
    }
    if (r < 0 || x < 0) {
      fprintf(stderr, "%s: run %d failed\n", what, run + 1);
      return false;
    }
    printf("%s run %d: through zemlo %.2f s, by hand %.2f s, ratio %.3f\n", what, run + 1, r, x, r / x);
    fflush(stdout);
    s.push_back(r);
    b.push_back(x);
    ratios.push_back(r / x);
  }
  printf("%s: median ratio %.3f (%.3f-%.3f) over %d rounds\n", what, median(ratios),
         *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()), runs);
  return true;
}

}  // namespace

int main() {
  zm::http::clientGlobalInit();
  zm::testing::TempDir workDir;  // removed with everything in it on the way out
  const std::string& work = workDir.path();
  const std::string ws = work + "/ws", tmp = work + "/tmp", media = work + "/media", bare = work + "/bare";
  for (const auto& d : {ws, tmp, media, bare, ws + "/.vexa-fonts"}) fs::create_directories(d);

  printf("making 21 s of 1080p screen and 640x480 camera media...\n");
  fflush(stdout);
  const std::string lavfiAudio = "sine=frequency=440:duration=21";
  bool made =
      ffmpeg({"-f",
              "lavfi",
              "-i",
              "testsrc2=size=1920x1080:rate=30:duration=21",
              "-f",
              "lavfi",
              "-i",
              lavfiAudio,
              "-c:v",
              "libvpx",
              "-deadline",
              "realtime",
              "-cpu-used",
              "8",
              "-b:v",
              "3M",
              "-c:a",
              "libopus",
              "-f",
              "webm",
              media + "/tela.webm"}) &&
      ffmpeg({"-f",
              "lavfi",
              "-i",
              "testsrc=size=640x480:rate=30:duration=21",
              "-f",
              "lavfi",
              "-i",
              "sine=frequency=660:duration=21",
              "-c:v",
              "libvpx",
              "-deadline",
              "realtime",
              "-cpu-used",
              "8",
              "-b:v",
              "1M",
              "-c:a",
              "libopus",
              "-f",
              "webm",
              media + "/camera.webm"}) &&
      ffmpeg({"-f", "lavfi", "-i", "color=c=0x203040:size=1920x1080", "-frames:v", "1", media + "/bg.png"}) &&
      ffmpeg({"-f", "lavfi", "-i", "color=c=white:size=1600x900", "-frames:v", "1", "-pix_fmt", "gray",
              media + "/screenMask.png"}) &&
      ffmpeg({"-f", "lavfi", "-i", "color=c=white:size=320x240", "-frames:v", "1", "-pix_fmt", "gray",
              media + "/cameraMask.png"}) &&
      ffmpeg({"-f", "lavfi", "-i", "color=c=red:size=336x256", "-frames:v", "1", media + "/cameraFrame.png"});
  zm::testing::BrowserTake takeShape;
  takeShape.seconds = 30;
  takeShape.still = {{8, 14}, {20, 23}};
  takeShape.picture = "testsrc2=s=1920x1080:r=60";
  const std::string take = ws + "/projects/b/tela.webm";
  fs::create_directories(ws + "/projects/b");
  made = made && zm::testing::writeBrowserTake(take, takeShape);
  if (!made) return 1;
  for (const char* f : {"Lato-Regular.ttf", "Lato-Bold.ttf"}) {
    std::string font = readFile(std::string("/usr/share/fonts/truetype/lato/") + f);
    std::ofstream(ws + "/.vexa-fonts/" + f, std::ios::binary) << (font.empty() ? "not-a-font" : font);
  }

  json captions = json::array();
  for (int i = 0; i < 10; ++i)
    captions.push_back(
        {{"start", i * 2.1}, {"end", i * 2.1 + 1.8}, {"text", "Legenda número " + std::to_string(i)}});
  json params = {{"quality", "web"},
                 {"canvasW", 1920},
                 {"canvasH", 1080},
                 {"screenX", 160},
                 {"screenY", 90},
                 {"screenW", 1600},
                 {"screenH", 900},
                 {"hasCamera", true},
                 {"camX", 1560},
                 {"camY", 800},
                 {"camW", 320},
                 {"camH", 240},
                 {"camMirror", true},
                 {"frameMargin", 8},
                 {"screenHasAudio", true},
                 {"audioVolume", 1},
                 {"captions", captions},
                 {"clips", {{{"start", 0}, {"end", 10}}, {{"start", 11}, {"end", 21}}}}};
  const std::string boundary = "zmRenderBenchBoundary";
  std::vector<Part> parts = {{"params", "", params.dump()}, {"name", "", "bench"}};
  for (const char* f :
       {"tela.webm", "camera.webm", "bg.png", "screenMask.png", "cameraMask.png", "cameraFrame.png"}) {
    std::string field = std::string(f) == "tela.webm"     ? "screen"
                        : std::string(f) == "camera.webm" ? "camera"
                        : std::string(f) == "bg.png"      ? "bg"
                                                     : std::string(f).substr(0, std::string(f).find('.'));
    parts.push_back({field, f, readFile(media + "/" + f)});
    fs::copy_file(media + "/" + f, bare + "/" + f, fs::copy_options::overwrite_existing);
  }
  const std::string body = multipart(parts, boundary);

  const int port = freePort();
  auto server = zm::Child::start(
      zm::Command{ZEMLO_BIN, {"-root", ws, "-port", std::to_string(port), "-no-open"}, ws, {"TMPDIR=" + tmp}},
      zm::StdioPlan{zm::Stdio::Null, zm::Stdio::Null, zm::Stdio::Null});
  if (!server) {
    fprintf(stderr, "cannot start %s: %s\n", ZEMLO_BIN, server.error().text.c_str());
    return 1;
  }
  for (int i = 0; i < 500 && !accepting(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  zm::http::Client client(zm::http::ClientOptions{});

  std::vector<std::string> passArgv;
  std::string passCwd;

  // One render through the server; returns seconds from the request to the job's end.
  auto render = [&](const std::string& form, int run) -> double {
    zm::http::ClientRequest req;
    req.method = "POST";
    req.url = base + "/api/video/render";
    req.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    req.body = form;
    auto t0 = Clock::now();
    auto res = client.send(req);
    if (!res) return -1;
    json reply = json::parse(res->body, nullptr, false);
    if (!reply.is_object() || reply["ok"] != true) {
      fprintf(stderr, "render refused: %s\n", res->body.c_str());
      return -1;
    }
    const std::string id = reply["jobId"];
    bool captured = run > 0;
    for (;;) {
      if (!captured && findPass((*server)->pid(), passArgv, passCwd)) {
        std::error_code ec;
        if (fs::exists(passCwd + "/captions.ass"))
          fs::copy_file(passCwd + "/captions.ass", bare + "/captions.ass", fs::copy_options::overwrite_existing,
                        ec);
        captured = !ec;
      }
      zm::http::ClientRequest poll;
      poll.url = base + "/api/video/jobs";
      auto jobs = client.send(poll);
      if (jobs) {
        json all = json::parse(jobs->body, nullptr, false);
        for (const json& j : all.value("jobs", json::array())) {
          if (j["id"] != id) continue;
          std::string phase = j["phase"];
          if (phase == "done") return seconds(Clock::now() - t0);
          if (phase == "error" || phase == "canceled") {
            fprintf(stderr, "render ended %s: %s\n", phase.c_str(), j["error"].get<std::string>().c_str());
            return -1;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(captured ? 10 : 2));
    }
  };

  // The same pass, run bare with the captured arguments over copies of the same inputs.
  auto bareRun = [&]() -> double {
    std::vector<std::string> args;
    for (size_t i = 1; i < passArgv.size(); ++i) args.push_back(replaceAll(passArgv[i], passCwd, bare));
    auto t0 = Clock::now();
    auto child = zm::Child::start(zm::Command{passArgv[0], args, bare, {}},
                                  zm::StdioPlan{zm::Stdio::Null, zm::Stdio::Pipe, zm::Stdio::Pipe});
    if (!child) return -1;
    std::string out, err;
    zm::readBoth((*child)->stdoutFd(), &out, (*child)->stderrFd(), &err);
    zm::ExitStatus st = (*child)->wait();
    double s = seconds(Clock::now() - t0);
    if (!st.ok()) {
      fprintf(stderr, "bare ffmpeg failed:\n%s\n", err.c_str());
      return -1;
    }
    return s;
  };

  const char* runsEnv = getenv("RUNS");
  const int runs = runsEnv && atoi(runsEnv) > 0 ? atoi(runsEnv) : 3;
  std::vector<double> served, bares;
  if (!compare("composition", runs, [&](int run) { return render(body, run); }, bareRun, served, bares)) return 1;
  double r = *std::min_element(served.begin(), served.end());
  double b = *std::min_element(bares.begin(), bares.end());
  double limit = b * 1.05 + 0.3;
  printf(
      "render (1080p, camera, frame, 10 captions, 20 s out): best request-to-end %.2f s, best bare ffmpeg "
      "%.2f s\n",
      r, b);
  printf("ratio %.3f, overhead %+.2f s, target <= %.2f s (bare x 1.05 + 0.3 s): %s\n", r / b, r - b, limit,
         r <= limit ? "met" : "MISSED");

  // The browser-style take: two clips that start where it has no frames.
  json takeParams = {{"quality", "web"},     {"canvasW", 1920},       {"canvasH", 1080}, {"screenX", 160},
                     {"screenY", 90},        {"screenW", 1600},       {"screenH", 900},  {"screenHasAudio", true},
                     {"audioVolume", 1},     {"clips", {{{"start", 1}, {"end", 12}}, {{"start", 21}, {"end", 30}}}}};
  // A render of the take alone (no camera) with `p`, stored as `name`.
  auto takeForm = [&](const json& p, const std::string& name) {
    return multipart({{"params", "", p.dump()},
                      {"name", "", name},
                      {"screen", "tela.webm", readFile(take)},
                      {"bg", "bg.png", readFile(media + "/bg.png")},
                      {"screenMask", "screenMask.png", readFile(media + "/screenMask.png")}},
                     boundary);
  };
  const std::string takeBody = takeForm(takeParams, "take");
  passArgv.clear();
  fs::copy_file(take, bare + "/tela.webm", fs::copy_options::overwrite_existing);
  std::vector<double> takeServed, takeBare;
  if (!compare("browser take render", runs, [&](int run) { return render(takeBody, run); }, bareRun, takeServed,
               takeBare))
    return 1;

  // Its preview proxy, built in the request, beside the same encode by hand.
  const std::string proxy = ws + "/projects/b/tela.proxy.mp4";
  auto proxyServed = [&](int) -> double {
    fs::remove(proxy);
    zm::http::ClientRequest req;
    req.url = base + "/api/video/proxy?path=projects/b/tela.webm";
    auto t0 = Clock::now();
    auto res = client.send(req);
    double s = seconds(Clock::now() - t0);
    json reply = res ? json::parse(res->body, nullptr, false) : json();
    if (!reply.is_object() || reply["ready"] != true) {
      fprintf(stderr, "proxy failed: %s\n", res ? res->body.c_str() : res.error().text.c_str());
      return -1;
    }
    return s;
  };
  auto proxyByHand = [&]() -> double {
    auto t0 = Clock::now();
    bool ok = ffmpeg({"-i", take, "-vf", "scale=w=trunc(min(1920\\,iw)/2)*2:h=-2:flags=bicubic", "-fps_mode", "vfr",
                      "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-c:a", "aac",
                      "-b:a", "128k", "-movflags", "+faststart", "-f", "mp4", bare + "/tela.proxy.mp4"});
    return ok ? seconds(Clock::now() - t0) : -1;
  };
  std::vector<double> proxyS, proxyB;
  if (!compare("browser take proxy", runs, proxyServed, proxyByHand, proxyS, proxyB)) return 1;
  printf("proxy target: median through zemlo <= 1.5 x median by hand: %s\n",
         median(proxyS) <= 1.5 * median(proxyB) ? "met" : "MISSED");

  // A filler-word edit: 35 clips at millisecond bounds over the same take.
  json cutClips = json::array();
  uint32_t seed = 35;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>((seed >> 8) % 1000);
  };
  for (int i = 0; i < 35; ++i) {
    int start = i * 850 + next() / 10, length = 400 + next() * 3 / 10;
    cutClips.push_back({{"start", start / 1000.0}, {"end", (start + length) / 1000.0}});
  }
  json cutParams = takeParams;
  cutParams["clips"] = cutClips;
  const std::string cutBody = takeForm(cutParams, "cuts");
  passArgv.clear();
  std::vector<double> cutServed, cutBare;
  if (!compare("many-cut render", runs, [&](int run) { return render(cutBody, run); }, bareRun, cutServed, cutBare))
    return 1;

  // The same pass with the former chains, beside the current one, by hand both.
  const std::vector<std::string> current = passArgv;
  std::vector<std::string> former;
  int rate = 30;
  for (size_t i = 0; i < current.size(); ++i) {
    if (current[i] == "-copyts") continue;
    std::string a = current[i];
    if (i > 0 && current[i - 1] == "-filter_complex") {
      size_t at = a.find("fps=", a.find("[0:v]"));
      if (at != std::string::npos) rate = atoi(a.c_str() + at + 4);
      a = formerChains(a, cutClips, rate);
      if (a.empty()) {
        fprintf(stderr, "the captured graph has no screen chains\n");
        return 1;
      }
    }
    former.push_back(a);
  }
  std::vector<double> newS, oldS;
  if (!compare("many-cut graph, current vs former", runs, [&](int) { return bareRun(); },
               [&]() {
                 passArgv = former;
                 double t = bareRun();
                 passArgv = current;
                 return t;
               },
               newS, oldS))
    return 1;
  printf("many-cut targets: render <= 1.05 x bare: %s; current graph <= 1.05 x former: %s\n",
         median(cutServed) <= 1.05 * median(cutBare) ? "met" : "MISSED",
         median(newS) <= 1.05 * median(oldS) ? "met" : "MISSED");

  (*server)->kill();
  (*server)->wait();
  return 0;
}
