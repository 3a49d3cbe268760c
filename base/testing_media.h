// Media fixtures for tests that run the system's ffmpeg: takes shaped like a browser's
// MediaRecorder output, and a read-back of which source instant a decoded frame shows.
// Header-only, like testing_files.h, so unit tests and the integration harness can both use it.
//
// A browser take has a 1 ms time base, no duration and no cues in its header, and frames that
// come irregularly: none for the first seconds while the recorder warms up and none while the
// screen is still. Its sound runs without a break. The frames of a generated take encode their
// source time: the left half of the picture is grey level 20 + 10 × (whole second mod 20), the
// right half 20 + 20 × tenth of that second (luma, limited range), so a test reads the time
// back from two averaged areas instead of looking at the picture. A take may also carry short
// beeps at known source times, each with a white flash of the whole picture at the same
// instant, so a test finds where a source instant's sound and picture land in an output.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace zm::testing {

inline constexpr double kBeepSeconds = 0.03;
inline constexpr double kFlashSeconds = 0.1;

struct BrowserTake {
  double seconds = 20;         // length of the sound, and of the picture clock
  double firstFrame = 2;       // no frame before this (the recorder warming up)
  // [from, to) stretches without frames; one that reaches `seconds` is a still ending, where
  // the sound goes on after the last frame.
  std::vector<std::pair<double, double>> still;
  double firstSound = 0;       // no sound before this (a microphone that starts late)
  // The whole sound moved this much later, beyond the picture's end if need be: timestamps a
  // room server or a broken recorder chose.
  double soundShift = 0;
  // Source times of 30 ms beeps of 1 kHz; the sound is silent elsewhere (a steady tone when
  // there are none). The picture is white for 0.1 s from each beep's start, long enough for
  // any output rate to show it.
  std::vector<double> beeps;
  int width = 160, height = 90;
  bool audio = true;
  // A lavfi picture source at 60 frames a second (say "testsrc2=s=1920x1080:r=60") in place of
  // the time-coded grey levels, for takes whose encode should cost what a real screen's does.
  std::string picture;
};

// Output of `sh -c cmd` (standard output only); "" when it fails.
inline std::string shellOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return "";
  return out;
}

inline std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Writes a browser-like VP9 + Opus WebM take to `path`; false when ffmpeg fails. The frames
// come at about 30 per second with a few milliseconds of jitter and random gaps, so ffprobe
// guesses 1000/1 as the rate, as it does for a real recorder's file; the WebM is written to a
// pipe, so its header has no duration and it has no cues.
inline bool writeBrowserTake(const std::string& path, const BrowserTake& t = {}) {
  char num[64];
  // Random gaps everywhere, except that the frames just before and after each stretch without
  // frames are kept, so a test knows which frame is held and which one ends the stretch.
  std::string keep = "gte(t," + std::to_string(t.firstFrame) + ")";
  std::string edges = "between(t," + std::to_string(t.firstFrame) + "," + std::to_string(t.firstFrame + 0.05) + ")";
  std::string beeping = "0", flash = "0";  // 1 while a beep sounds (t: frame time, T: geq's)
  for (double b : t.beeps) {
    snprintf(num, sizeof num, "+between(t,%.4f,%.4f)", b, b + kBeepSeconds - 0.0001);
    beeping += num;
    snprintf(num, sizeof num, "+between(T,%.4f,%.4f)", b, b + kFlashSeconds - 0.0001);
    flash += num;
  }
  edges += "+" + beeping;
  for (const auto& [from, to] : t.still) {
    snprintf(num, sizeof num, "*not(between(t,%.3f,%.3f))", from, to - 0.001);
    keep += num;
    snprintf(num, sizeof num, "+between(t,%.3f,%.3f)+between(t,%.3f,%.3f)", from - 0.05, from - 0.001,
             to - 0.0005, to + 0.05);
    edges += num;
  }
  // The levels are computed on a 4x2 picture and scaled up: geq costs one expression a pixel.
  snprintf(num, sizeof num, "scale=%d:%d:flags=neighbor,", t.width, t.height);
  std::string vf = t.picture.empty()
                       ? "format=yuv420p,geq=lum='if(" + flash +
                             ",235,if(lt(X,W/2),20+10*mod(floor(T),20),20+20*mod(floor(T*10),10)))'"
                             ":cb=128:cr=128," + std::string(num)
                       : std::string();
  vf += "select='" + keep + "*gt(lt(random(0),0.5)+" + edges + ",0)',settb=1/1000,"
                   "setpts=PTS+floor(random(1)*12)";
  snprintf(num, sizeof num, ":d=%.3f", t.seconds);
  std::string picture = t.picture.empty() ? "color=c=black:s=4x2:r=60" : t.picture;
  std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i " + shellQuote(picture + num);
  if (t.audio) {
    snprintf(num, sizeof num, ":sample_rate=48000:d=%.3f", t.seconds);
    std::string sound = t.beeps.empty() ? "sine=f=440" : "aevalsrc='0.8*sin(2*PI*1000*t)*(" + beeping + ")'";
    cmd += " -f lavfi -i " + shellQuote(sound + num);
  }
  // The sound's first sample keeps its time, as a recorder that opens the microphone late
  // writes it.
  std::string graph = "[0:v]" + vf + "[v]";
  if (t.audio) {
    snprintf(num, sizeof num, ";[1:a]atrim=start=%.3f,asetpts=PTS+%.3f/TB[a]", t.firstSound, t.soundShift);
    graph += num;
  }
  cmd += " -filter_complex " + shellQuote(graph) + " -map '[v]'" + (t.audio ? " -map '[a]'" : "") +
         " -fps_mode vfr -r 1000 -c:v libvpx-vp9 -deadline realtime -cpu-used 8 -b:v 300k";
  if (t.audio) cmd += " -c:a libopus";
  cmd += " -f webm pipe:1 > " + shellQuote(path);
  if (std::system(cmd.c_str()) != 0) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// The raw bytes of the frame shown at `at` seconds of `file`, after the filters `vf`; "" when
// nothing could be decoded.
inline std::string frameBytesAt(const std::string& file, double at, const std::string& vf) {
  char ss[32];
  snprintf(ss, sizeof ss, "%.3f", at);
  return shellOutput("ffmpeg -nostdin -v error -ss " + std::string(ss) + " -i " + shellQuote(file) +
                     " -frames:v 1 -vf " + vf + " -f rawvideo pipe:1");
}

// The source time (to a tenth of a second, seconds mod 20) that the frame shown at `at`
// seconds of `file` carries, read inside the area crop=w:h:x:y ("" for the whole picture);
// NAN when nothing could be decoded.
inline double sourceTimeShown(const std::string& file, double at, const std::string& crop = "") {
  const std::string area = crop.empty() ? "" : "crop=" + crop + ",";
  std::string out = frameBytesAt(file, at, area + "scale=4:2:flags=area,format=yuv420p");
  if (out.size() < 4) return NAN;
  auto level = [&](size_t i) { return static_cast<unsigned char>(out[i]); };
  double whole = std::round((level(0) - 20) / 10.0);
  double tenth = std::round((level(3) - 20) / 20.0);
  return whole + tenth / 10;
}

// The mean luma (0-255) of the frame shown at `at` seconds of `file`, inside the area
// crop=w:h:x:y ("" for the whole picture); NAN when nothing could be decoded. Tells frames
// apart that carry the same tenth of a second, such as a white flash and the frame before it.
inline double meanLumaAt(const std::string& file, double at, const std::string& crop = "") {
  const std::string area = crop.empty() ? "" : "crop=" + crop + ",";
  std::string out = frameBytesAt(file, at, area + "scale=1:1:flags=area,format=gray");
  return out.empty() ? NAN : static_cast<unsigned char>(out[0]);
}

// Runs `argv` (program first, found on PATH) with no input and its output dropped, and returns
// the peak resident memory of that process in KiB as the kernel reports it when it is reaped;
// -1 when it cannot be started or fails.
inline long peakMemoryKiB(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage ru {};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return ru.ru_maxrss;
}

// ffprobe's answer for one entry, trimmed ("" on failure), e.g. probeEntry(f, "v:0",
// "stream=r_frame_rate").
inline std::string probeEntry(const std::string& file, const std::string& stream, const std::string& entry,
                              const std::string& extra = "") {
  std::string out = shellOutput("ffprobe -v error " + extra + " -select_streams " + stream + " -show_entries " +
                                entry + " -of default=nw=1:nk=1 " + shellQuote(file));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

// Number of packets of one stream ("v:0", "a:0"); -1 when unreadable.
inline long packetCount(const std::string& file, const std::string& stream) {
  std::string n = probeEntry(file, stream, "stream=nb_read_packets", "-count_packets");
  return n.empty() ? -1 : std::atol(n.c_str());
}

// The presentation times of one stream's packets, in file order.
inline std::vector<double> packetTimes(const std::string& file, const std::string& stream) {
  std::string out = shellOutput("ffprobe -v error -select_streams " + stream +
                                " -show_entries packet=pts_time -of csv=p=0 " + shellQuote(file));
  std::vector<double> times;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    double t;
    if (std::sscanf(out.c_str() + at, "%lf", &t) == 1) times.push_back(t);
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  return times;
}

// Length of one stream in seconds from its packets (last packet's end minus first start);
// NAN when unreadable. Works on files whose header carries no duration.
inline double streamSeconds(const std::string& file, const std::string& stream) {
  std::string out = shellOutput("ffprobe -v error -select_streams " + stream +
                                " -show_entries packet=pts_time,duration_time -of csv=p=0 " + shellQuote(file));
  double first = NAN, end = NAN;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? out.size() : nl + 1;
    double pts = 0, dur = 0;
    if (std::sscanf(line.c_str(), "%lf,%lf", &pts, &dur) < 1) continue;
    if (std::isnan(first) || pts < first) first = pts;
    if (std::isnan(end) || pts + dur > end) end = pts + dur;
  }
  return end - first;
}

// Where the beeps of a file's first sound stream start, in seconds on the file's own clock as a
// player keeps it (its timestamps as they are, silence where the sound has none yet): each
// onset after at least 50 ms of quiet. Empty when there is no sound.
inline std::vector<double> beepTimes(const std::string& file) {
  std::string pcm = shellOutput("ffmpeg -nostdin -v error -copyts -i " + shellQuote(file) +
                                " -map a:0 -af aresample=48000:async=1:first_pts=0 -ac 1 -f s16le pipe:1");
  std::vector<double> onsets;
  long quiet = 2400;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    int16_t v = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(pcm[i])) |
                                     static_cast<uint16_t>(static_cast<unsigned char>(pcm[i + 1])) << 8);
    if (std::abs(v) > 8000) {
      if (quiet >= 2400) onsets.push_back(static_cast<double>(i / 2) / 48000);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return onsets;
}

// The length in seconds of the sound a player hears from a file (from the file's time 0,
// silence before its first sample included); NAN when there is none.
inline double soundSeconds(const std::string& file) {
  std::string pcm = shellOutput("ffmpeg -nostdin -v error -copyts -i " + shellQuote(file) +
                                " -map a:0 -af aresample=48000:async=1:first_pts=0 -ac 1 -f s16le pipe:1");
  return pcm.empty() ? NAN : static_cast<double>(pcm.size() / 2) / 48000;
}

// The times of the frames of a file's first picture stream that begin a white flash (the whole
// picture bright after a frame that was not).
inline std::vector<double> flashTimes(const std::string& file) {
  std::string movie = file;  // the movie source's argument, escaped for the filter graph
  std::string escaped;
  for (char c : movie) {
    if (c == '\\' || c == '\'' || c == ':' || c == ',' || c == ';' || c == '[' || c == ']') escaped += '\\';
    escaped += c;
  }
  std::string out = shellOutput("ffprobe -v error -f lavfi -i " + shellQuote("movie=" + escaped + ",signalstats") +
                                " -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG -of csv=p=0");
  std::vector<double> times;
  bool bright = false;
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    double t, y;
    if (std::sscanf(out.c_str() + at, "%lf,%lf", &t, &y) == 2) {
      if (y > 200 && !bright) times.push_back(t);
      bright = y > 200;
    }
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  return times;
}

}  // namespace zm::testing
