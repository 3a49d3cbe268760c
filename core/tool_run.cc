/*
 * Runs outside tools for jobs. runTool builds a RunSpec that sends every stderr line both to a
 * bounded tail and to the caller's callback, routes stdout either as raw bytes or as lines, and
 * passes each started child to job->setCmd. runFFmpegProgress adds ffmpeg parsing on top of it:
 * stderr lines may supply the input duration through parseDurationLine, and stdout progress lines
 * become percentages through progressPercent. Both parsers are pure helpers that look at one line
 * at a time.
 */
#include "core/tool_run.h"

#include <charconv>
#include <cmath>
#include <memory>

#include "base/text.h"

namespace zm {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Parses \d+ at s[i], advancing i.
bool digits(std::string_view s, size_t& i) {
  size_t b = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i > b;
}

std::optional<double> toDouble(std::string_view s) {
  // from_chars rejects a leading '+', so it is dropped here; trailing junk such as "12abc" fails
  // the whole-string check below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void appendKept(std::string& kept, std::string_view line) {
  kept.append(line);
  kept.push_back('\n');
  // Cutting back to 2048 rather than to 4096 means each erase is paid for by at least about 2 KiB
  // of new text, not by every line.
  if (kept.size() > 4096) kept.erase(0, kept.size() - 2048);
}

std::optional<double> parseDurationLine(std::string_view line) {
  static constexpr std::string_view kKey = "Duration:";
  // Every occurrence is tried, so "Duration: N/A ... Duration: 00:00:09.00" yields 9 from the
  // second one.
  for (size_t at = line.find(kKey); at != std::string_view::npos; at = line.find(kKey, at + 1)) {
    size_t i = at + kKey.size();
    while (i < line.size() &&
           (line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\r' || line[i] == '\f'))
      ++i;
    size_t h0 = i;
    if (!digits(line, i) || i >= line.size() || line[i] != ':') continue;
    size_t h1 = i++;
    size_t m0 = i;
    if (!digits(line, i) || i >= line.size() || line[i] != ':') continue;
    size_t m1 = i++;
    size_t s0 = i;
    if (!digits(line, i)) continue;
    // A dot counts only when a digit follows, so "00:00:04." parses as 4.
    if (i + 1 < line.size() && line[i] == '.' && isDigit(line[i + 1])) {
      ++i;
      digits(line, i);
    }
    auto h = toDouble(line.substr(h0, h1 - h0));
    auto m = toDouble(line.substr(m0, m1 - m0));
    auto s = toDouble(line.substr(s0, i - s0));
    if (!h || !m || !s) continue;
    return *h * 3600 + *m * 60 + *s;
  }
  return std::nullopt;
}

std::optional<int> progressPercent(std::string_view line, double total) {
  static constexpr std::string_view kKey = "out_time_us=";
  line = trimAscii(line);
  if (line.substr(0, kKey.size()) != kKey) return std::nullopt;
  std::optional<double> us = toDouble(line.substr(kKey.size()));
  if (!us || !(total > 0)) return std::nullopt;
  // Microseconds to seconds, over the total in seconds: 40250000 us with a total of 80.5 gives 50.
  double pct = *us / 1000000 / total * 100;
  if (std::isnan(pct)) return std::nullopt;
  // Clamped before the conversion (out of range is undefined); the job clamps to 0..100.
  if (pct > 1000) pct = 1000;
  if (pct < -1000) pct = -1000;
  return static_cast<int>(pct);
}

ProgressRun runTool(const ToolRun& run) {
  ProgressRun out;
  RunSpec spec;
  spec.cmd = run.cmd;
  spec.deadline = run.deadline;
  spec.err.maxLine = 1 << 20;
  spec.err.lines = [&](std::string_view l) {
    appendKept(out.kept, l);
    if (run.onErr) run.onErr(l);
  };
  if (run.onOutBytes) {
    spec.out.bytes = run.onOutBytes;
  } else {
    spec.out.lines = run.onOut;
  }
  if (Job* job = run.job) spec.onChild = [job](const std::shared_ptr<Child>& c) { job->setCmd(c); };
  out.error = zm::run(spec);
  return out;
}

ProgressRun runFFmpegProgress(const Command& cmd, std::chrono::milliseconds deadline,
                              const std::function<void(int)>& cb, double expected, Job* job) {
  double total = expected;
  // Decided once: a positive expected total is never replaced by a reported duration.
  const bool lookForDuration = !(expected > 0);
  ToolRun run;
  run.cmd = cmd;
  run.deadline = deadline;
  run.job = job;
  run.onErr = [&](std::string_view l) {
    if (!lookForDuration) return;
    if (!(total > 0)) {
      if (auto d = parseDurationLine(l)) total = *d;
    }
  };
  run.onOut = [&](std::string_view l) {
    if (auto pct = progressPercent(l, total); pct && cb) cb(*pct);
  };
  return runTool(run);
}

}  // namespace zm
