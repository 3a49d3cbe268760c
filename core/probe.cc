#include "core/probe.h"

#include <cmath>
#include <cstdlib>

#include "base/json_text.h"
#include "base/process.h"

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
  // Trim white space, then read seconds as a decimal number; anything unreadable is 0 ms.
  size_t a = dur.find_first_not_of(" \t\r\n");
  size_t b = dur.find_last_not_of(" \t\r\n");
  dur = a == std::string::npos ? "" : dur.substr(a, b - a + 1);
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

}  // namespace zm
