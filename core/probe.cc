#include "core/probe.h"

#include <cmath>
#include <cstdlib>

#include "base/json_text.h"
#include "base/process.h"
#include "base/text.h"
#include "core/media_input.h"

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

Result<VideoProbe> sondarVideo(const std::string& path, MediaRole role) {
  return sondarVideoWith(lookBin("ffprobe"), path, role);
}

Result<VideoProbe> sondarVideoWith(const std::string& ffprobe, const std::string& path, MediaRole role) {
  if (ffprobe.empty()) return fail("ffprobe ausente");
  std::vector<std::string> args = {"-v", "error"};
  std::vector<std::string> input = mediaInputOptions(role);
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(),
              {"-select_streams", "v:0", "-show_entries", "stream=width,height:format=duration", "-of", "json", path});
  Command cmd{ffprobe, std::move(args), "", {}};
  RunOutput r = runStdout(cmd);
  if (r.error) return std::unexpected(*r.error);
  return parseProbeOutput(r.output);
}

}  // namespace zm
