#include "core/probe.h"

#include <charconv>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

#include "base/json_text.h"
#include "base/process.h"
#include "base/text.h"
#include "core/tool_run.h"
#include "core/media_input.h"

namespace zm {

namespace {

// How much of the picture the moving rate is read from.
constexpr int kMovingRateSeconds = 120;

// ffprobe's options before anything else: errors only, and the file opened only as `role`.
std::vector<std::string> quietProbeOf(MediaRole role) {
  std::vector<std::string> a = {"-v", "error"};
  std::vector<std::string> input = mediaInputOptions(role);
  a.insert(a.end(), input.begin(), input.end());
  return a;
}

// A decimal number filling the whole field ("N/A" and "" are not).
std::optional<double> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Calls each(fields) for every line of a CSV listing, trimmed and split at its commas.
template <class Each>
void eachCsvLine(std::string_view out, Each&& each) {
  std::string all = trimSpace(out);
  std::vector<std::string_view> fields;
  for (size_t pos = 0;;) {
    size_t nl = all.find('\n', pos);
    std::string line = trimSpace(std::string_view(all).substr(pos, nl == std::string::npos ? nl : nl - pos));
    fields.clear();
    for (size_t at = 0;;) {
      size_t comma = line.find(',', at);
      fields.push_back(std::string_view(line).substr(at, comma == std::string::npos ? comma : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    each(fields);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
}

}  // namespace

Result<VideoProbe> parseProbeOutput(const std::string& out) {
  std::optional<Json> v = json::parseFirst(out);
  if (!v) return fail("probe ilegível");
  Json streams, format;
  json::Fields top(*v);
  top.any("streams", streams).any("format", format);
  if (!top.ok() || !(streams.is_null() || streams.is_array()) || !(format.is_null() || format.is_object()))
    return fail("probe ilegível");
  VideoProbe p;
  if (streams.is_array() && !streams.empty()) {
    json::Fields s(streams[0]);
    s.i32("width", p.w).i32("height", p.h);
    if (!s.ok()) return fail("probe ilegível");
  }
  std::string dur;
  json::Fields f(format);
  f.str("duration", dur);
  if (!f.ok()) return fail("probe ilegível");
  // Seconds as a decimal number, white space around it allowed; anything unreadable is 0 ms.
  dur = std::string(trimAscii(dur));
  if (!dur.empty()) {
    char* end = nullptr;
    double secs = strtod(dur.c_str(), &end);
    if (end && *end == '\0' && std::isfinite(secs)) {
      double ms = std::trunc(secs * 1000.0);
      if (ms > -9.2e18 && ms < 9.2e18) p.durMs = static_cast<int64_t>(ms);
    }
  }
  return p;
}

Result<VideoProbe> sondarVideo(const std::string& path, MediaRole role) {
  return probeVideoWith(lookBin("ffprobe"), path, role);
}

Result<VideoProbe> probeVideoWith(const std::string& ffprobe, const std::string& path, MediaRole role) {
  if (ffprobe.empty()) return fail("ffprobe ausente");
  std::vector<std::string> args = quietProbeOf(role);
  args.insert(args.end(),
              {"-select_streams", "v:0", "-show_entries", "stream=width,height:format=duration", "-of", "json", path});
  Command cmd{ffprobe, std::move(args), "", {}};
  RunOutput r = runStdout(cmd);
  if (r.error) return std::unexpected(*r.error);
  Result<VideoProbe> p = parseProbeOutput(r.output);
  if (p && p->durMs == 0) p->durMs = static_cast<int64_t>(duracaoPorProbe(ffprobe, path));
  return p;
}

namespace {

// The packet listing of every stream of `file`; nullopt when ffprobe is missing or fails.
std::optional<std::string> packetListing(const std::string& ffprobe, const std::string& file) {
  if (ffprobe.empty()) return std::nullopt;
  std::string out;
  ToolRun run;
  run.cmd = Command{ffprobe, packetProbeArgs(file), "", {}};
  run.deadline = kProbeDeadline;
  run.onOut = [&](std::string_view line) {
    out.append(line);
    out.push_back('\n');
  };
  if (runTool(run).error) return std::nullopt;
  return out;
}

}  // namespace

double duracaoPorProbe(const std::string& ffprobe, const std::string& file) {
  std::optional<std::string> out = packetListing(ffprobe, file);
  return out ? listingDurationMs(*out) : 0;
}

RecordingClock recordingClock(const std::string& ffprobe, const std::string& file) {
  std::optional<std::string> out = packetListing(ffprobe, file);
  return out ? clockOfListing(*out) : RecordingClock{};
}

std::vector<std::string> packetProbeArgs(const std::string& file) {
  std::vector<std::string> a = quietProbeOf(MediaRole::Recording);
  a.insert(a.end(), {"-show_entries", "packet=codec_type,stream_index,pts_time,duration_time", "-of", "csv=p=0",
                     pathArg(file)});
  return a;
}

RecordingClock clockOfListing(std::string_view out) {
  // Per stream: its greatest time and the duration of the packet that carries it (a packet
  // without one keeps the duration seen before, as a browser's video packets have none).
  struct Stream {
    double greatest = 0, lastDur = 0;
    bool video = false;
    std::vector<double> times;  // a video stream's, for its moving rate
  };
  std::map<long, Stream> streams;
  std::optional<double> earliest;
  eachCsvLine(out, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 3) return;
    std::optional<double> index = decimal(f[1]);
    std::optional<double> ts = decimal(f[2]);
    if (!index || !ts) return;
    auto [it, fresh] = streams.try_emplace(static_cast<long>(*index));
    Stream& s = it->second;
    if (fresh) s.video = f[0] == "video";
    if (s.video) s.times.push_back(*ts);
    if (!earliest || *ts < *earliest) earliest = *ts;
    if (fresh || *ts > s.greatest) {
      s.greatest = *ts;
      if (std::optional<double> d = f.size() > 3 ? decimal(f[3]) : std::nullopt) s.lastDur = *d;
    }
  });
  if (!earliest) return {};
  RecordingClock clock{*earliest, *earliest, 0};
  bool rated = false;
  for (auto& [index, s] : streams) {
    clock.end = std::max(clock.end, s.greatest + s.lastDur);
    if (!s.video || rated) continue;
    rated = true;
    // The first two minutes of the picture, as movingFrameRate reads them.
    const double until = *earliest + kMovingRateSeconds;
    std::erase_if(s.times, [until](double t) { return t > until; });
    clock.movingRate = movingFrameRateOf(std::move(s.times));
  }
  return clock;
}

double listingDurationMs(std::string_view out) {
  return clockOfListing(out).seconds() * 1000;
}

std::string pathArg(const std::string& path) {
  if (path.empty() || path.starts_with("/")) return path;
  return "./" + path;
}

double movingFrameRateOf(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  double moving = 0;
  int intervals = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    double d = times[i] - times[i - 1];
    if (d > 0 && d < 0.25) {
      moving += d;
      intervals++;
    }
  }
  return intervals < 2 ? 0 : intervals / moving;
}

double movingFrameRate(const std::string& ffprobe, const std::string& path) {
  if (ffprobe.empty()) return 0;
  std::vector<std::string> args = quietProbeOf(MediaRole::Recording);
  args.insert(args.end(), {"-select_streams", "v:0", "-read_intervals", "%+" + std::to_string(kMovingRateSeconds),
                           "-show_entries", "packet=pts_time",
                           "-of", "csv=p=0", pathArg(path)});
  Command cmd{ffprobe, std::move(args), "", {}};
  RunOutput r = runWithTimeout(cmd, std::chrono::seconds(30));
  if (r.error) return 0;
  std::vector<double> times;
  eachCsvLine(r.output, [&](const std::vector<std::string_view>& f) {
    if (std::optional<double> ts = decimal(f[0])) times.push_back(*ts);
  });
  return movingFrameRateOf(std::move(times));
}

}  // namespace zm
