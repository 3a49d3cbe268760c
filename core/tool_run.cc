#include "core/tool_run.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/thread.h"

namespace zm {

namespace {

std::atomic<int> failingTask{-1};  // see failToolTaskStartForTesting

// Starts background task number n of a run.
Result<std::thread> startTask(int n, std::move_only_function<void()> f) {
  if (failingTask.load() == n)
    return fail(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what());
  return startThread(std::move(f));
}

// Reads fd to its end, calling `line` for each line without its "\n" (and a "\r" before it).
// A line longer than maxLine is handed over in maxLine pieces: the pipe is always drained, or
// ffmpeg would block on a full pipe until its deadline. A piece is cut as soon as maxLine bytes
// without a newline are pending, before any newline after them is looked at, so the pieces
// depend only on the bytes, never on how the reads happened to split them.
template <class F>
void readLines(int fd, size_t maxLine, F line) {
  std::string buf;
  char chunk[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (;;) {
      const size_t window = std::min(buf.size() - start, maxLine);
      const char* nl = static_cast<const char*>(std::memchr(buf.data() + start, '\n', window));
      if (nl != nullptr) {
        const size_t len = static_cast<size_t>(nl - (buf.data() + start));
        std::string_view l(buf.data() + start, len);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        line(l);
        start += len + 1;
        continue;
      }
      if (window < maxLine) break;  // a short line still waiting for its end
      line(std::string_view(buf).substr(start, maxLine));
      start += maxLine;
    }
    buf.erase(0, start);
  }
  if (!buf.empty()) {
    std::string_view l(buf);
    if (l.back() == '\r') l.remove_suffix(1);
    line(l);
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Parses \d+ at s[i], advancing i.
bool digits(std::string_view s, size_t& i) {
  size_t b = i;
  while (i < s.size() && isDigit(s[i])) ++i;
  return i > b;
}

std::optional<double> toDouble(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trimAscii(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void appendKept(std::string& kept, std::string_view line) {
  kept.append(line);
  kept.push_back('\n');
  if (kept.size() > 4096) kept.erase(0, kept.size() - 2048);
}

std::optional<double> parseDurationLine(std::string_view line) {
  static constexpr std::string_view kKey = "Duration:";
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
  double pct = *us / 1000000 / total * 100;
  if (std::isnan(pct)) return std::nullopt;
  // Clamped before the conversion (out of range is undefined); the job clamps to 0..100.
  if (pct > 1000) pct = 1000;
  if (pct < -1000) pct = -1000;
  return static_cast<int>(pct);
}

ProgressRun runTool(const ToolRun& run) {
  Result<std::unique_ptr<Child>> started =
      Child::start(run.cmd, StdioPlan{Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  if (!started) return {"", started.error()};
  std::shared_ptr<Child> child(std::move(*started));
  Job* job = run.job;
  if (job) job->setCmd(child);
  const auto until = std::chrono::steady_clock::now() + run.deadline;

  std::mutex keptMu;
  std::string kept;

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  ExitStatus status;

  std::thread errReader, outReader, waiter;
  std::optional<std::string> watchError;
  auto startOrNote = [&](int n, std::thread& t, std::move_only_function<void()> f) {
    if (watchError) return;
    Result<std::thread> r = startTask(n, std::move(f));
    if (r) {
      t = std::move(*r);
    } else {
      watchError = "não consegui acompanhar o " + run.toolName + ": " + r.error().text;
    }
  };
  startOrNote(0, errReader, [&] {
    readLines(child->stderrFd(), 1 << 20, [&](std::string_view l) {
      {
        std::lock_guard<std::mutex> lock(keptMu);
        appendKept(kept, l);
      }
      if (run.onErr) run.onErr(l);
    });
  });
  startOrNote(1, outReader, [&] {
    readLines(child->stdoutFd(), 64 << 10, [&](std::string_view l) {
      if (run.onOut) run.onOut(l);
    });
  });
  startOrNote(2, waiter, [&] {
    errReader.join();
    outReader.join();
    ExitStatus s = child->wait();
    std::lock_guard<std::mutex> lock(doneMu);
    status = s;
    done = true;
    doneCv.notify_all();
  });

  if (watchError) {
    // A process nobody reads from could block on a full pipe until the deadline: end it now.
    // The readers that did start see their pipes close and end too.
    child->kill();
    if (errReader.joinable()) errReader.join();
    if (outReader.joinable()) outReader.join();
    child->wait();
    if (job) job->setCmd(nullptr);
    ProgressRun out;
    std::lock_guard<std::mutex> lock(keptMu);
    appendKept(kept, *watchError);
    out.kept = kept;
    out.error = Error{*watchError};
    return out;
  }

  bool timedOut = false;
  {
    std::unique_lock<std::mutex> lock(doneMu);
    if (!doneCv.wait_until(lock, until, [&] { return done; })) {
      timedOut = true;
      lock.unlock();
      child->kill();
      lock.lock();
      doneCv.wait(lock, [&] { return done; });
    }
  }
  waiter.join();
  if (job) job->setCmd(nullptr);

  ProgressRun out;
  {
    std::lock_guard<std::mutex> lock(keptMu);
    out.kept = kept;
  }
  if (timedOut) {
    out.error = Error{"tempo esgotado (" + durationText(run.deadline) + ")"};
  } else {
    out.error = status.error();
  }
  return out;
}

ProgressRun runFFmpegProgress(const Command& cmd, std::chrono::milliseconds deadline,
                              const std::function<void(int)>& cb, double expected, Job* job) {
  std::mutex mu;  // guards total
  double total = expected;
  const bool lookForDuration = !(expected > 0);
  ToolRun run;
  run.cmd = cmd;
  run.deadline = deadline;
  run.job = job;
  run.onErr = [&](std::string_view l) {
    if (!lookForDuration) return;
    std::lock_guard<std::mutex> lock(mu);
    if (!(total > 0)) {
      if (auto d = parseDurationLine(l)) total = *d;
    }
  };
  run.onOut = [&](std::string_view l) {
    double t;
    {
      std::lock_guard<std::mutex> lock(mu);
      t = total;
    }
    if (auto pct = progressPercent(l, t); pct && cb) cb(*pct);
  };
  return runTool(run);
}

void failToolTaskStartForTesting(int task) { failingTask.store(task); }

}  // namespace zm
