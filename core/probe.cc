#include "core/probe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/json_text.h"
#include "base/process.h"
#include "base/text.h"

namespace zm {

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

Result<VideoProbe> sondarVideo(const std::string& path) { return sondarVideoWith(lookBin("ffprobe"), path); }

Result<VideoProbe> sondarVideoWith(const std::string& ffprobe, const std::string& path) {
  if (ffprobe.empty()) return fail("ffprobe ausente");
  Command cmd{ffprobe,
              {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height:format=duration",
               "-of", "json", path},
              "",
              {}};
  RunOutput r = runStdout(cmd);
  if (r.error) return std::unexpected(*r.error);
  return parseProbeOutput(r.output);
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
  Command cmd{ffprobe,
              {"-v", "error", "-select_streams", "v:0", "-read_intervals", "%+120", "-show_entries",
               "packet=pts_time", "-of", "csv=p=0", path},
              "",
              {}};
  RunOutput r = runWithTimeout(cmd, std::chrono::seconds(30));
  if (r.error) return 0;
  std::vector<double> times;
  std::string_view rest = r.output;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    std::string field(trimAscii(line.substr(0, line.find(','))));
    char* end = nullptr;
    double t = strtod(field.c_str(), &end);
    if (!field.empty() && end && *end == '\0' && std::isfinite(t)) times.push_back(t);
  }
  return movingFrameRateOf(std::move(times));
}

}  // namespace zm
