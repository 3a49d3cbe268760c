#include "core/probe.h"

#include <charconv>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/json_text.h"
#include "base/process.h"
#include "base/text.h"
#include "core/tool_run.h"
#include "core/media_input.h"

namespace zm {

namespace {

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

// Calls each(time, rest) for every line of a CSV packet listing whose first field is a time;
// `rest` is what follows that field's comma ("" without one). Lines are trimmed.
template <class Each>
void eachPacketLine(std::string_view out, Each&& each) {
  std::string all = trimSpace(out);
  for (size_t pos = 0;;) {
    size_t nl = all.find('\n', pos);
    std::string line = trimSpace(std::string_view(all).substr(pos, nl == std::string::npos ? nl : nl - pos));
    size_t comma = line.find(',');
    if (std::optional<double> ts = decimal(std::string_view(line).substr(0, comma)))
      each(*ts, comma == std::string::npos ? std::string_view() : std::string_view(line).substr(comma + 1));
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

double duracaoPorProbe(const std::string& ffprobe, const std::string& file) {
  if (ffprobe.empty()) return 0;
  const auto until = std::chrono::steady_clock::now() + kProbeDeadline;
  for (const char* stream : {"v:0", "a:0"}) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    std::string out;
    ToolRun run;
    run.cmd = Command{ffprobe, packetProbeArgs(stream, file), "", {}};
    run.deadline = left;
    run.onOut = [&](std::string_view line) {
      out.append(line);
      out.push_back('\n');
    };
    ProgressRun r = runTool(run);
    bool last = std::string_view(stream) == "a:0";
    if (r.error) {
      if (last) return 0;
      continue;
    }
    if (trimSpace(out).empty() && !last) continue;
    return listingDurationMs(out);
  }
  return 0;
}

std::vector<std::string> packetProbeArgs(std::string_view stream, const std::string& file) {
  std::vector<std::string> a = quietProbeOf(MediaRole::Recording);
  a.insert(a.end(), {"-select_streams", std::string(stream), "-show_entries", "packet=pts_time,duration_time", "-of",
                     "csv=p=0", pathArg(file)});
  return a;
}

double listingDurationMs(std::string_view out) {
  bool any = false;
  double first = 0, greatest = 0, lastDur = 0;
  eachPacketLine(out, [&](double ts, std::string_view rest) {
    if (!any) first = ts;
    any = true;
    if (ts > greatest) {
      greatest = ts;
      if (std::optional<double> d = decimal(rest.substr(0, rest.find(',')))) lastDur = *d;
    }
  });
  if (!any) return 0;
  return (greatest - first + lastDur) * 1000;
}

double recordingEndSeconds(const std::string& ffprobe, const std::string& file) {
  if (ffprobe.empty()) return 0;
  std::vector<std::string> args = quietProbeOf(MediaRole::Recording);
  args.insert(args.end(), {"-show_entries", "packet=pts_time,duration_time", "-of", "csv=p=0", pathArg(file)});
  RunOutput r = runWithTimeout(Command{ffprobe, std::move(args), "", {}}, kProbeDeadline);
  if (r.error) return 0;
  return listingEndSeconds(r.output);
}

double listingEndSeconds(std::string_view out) {
  double end = 0;
  eachPacketLine(out, [&](double ts, std::string_view rest) {
    double d = decimal(rest.substr(0, rest.find(','))).value_or(0);
    end = std::max(end, ts + d);
  });
  return end;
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
  args.insert(args.end(), {"-select_streams", "v:0", "-read_intervals", "%+120", "-show_entries", "packet=pts_time",
                           "-of", "csv=p=0", pathArg(path)});
  Command cmd{ffprobe, std::move(args), "", {}};
  RunOutput r = runWithTimeout(cmd, std::chrono::seconds(30));
  if (r.error) return 0;
  std::vector<double> times;
  eachPacketLine(r.output, [&](double ts, std::string_view) { times.push_back(ts); });
  return movingFrameRateOf(std::move(times));
}

}  // namespace zm
