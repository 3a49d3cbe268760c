#include "render/render_job.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/json_text.h"
#include "base/log.h"
#include "server/documents.h"
#include "server/media_tool.h"
#include "server/workspace.h"

namespace zm {

namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

constexpr milliseconds kPassDeadline = minutes(30);
constexpr milliseconds kGifDeadline = minutes(15);

constexpr char kPrepareError[] = "Não consegui preparar o arquivo final: ";
constexpr char kCanceled[] = "cancelado";

struct Outcome {
  std::string file;
  std::string err;
};

Outcome failed(std::string err) { return {"", std::move(err)}; }

std::atomic<int> failingTask{-1};  // see failRenderTaskStartForTesting

// Starts background task number n of a run. Throws, as std::thread does, when the system has
// no thread to give.
template <class F>
std::thread startTask(int n, F&& f) {
  if (failingTask.load() == n)
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  return std::thread(std::forward<F>(f));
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

Result<> moveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(osErrorText("rename " + from + " " + to, errno));
  return {};
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

// The project's own files: a music name equal to one of them (or to the output just stored)
// would overwrite it while the job reports success.
bool reservedName(std::string_view name, std::string_view output) {
  return name == output || name == "tela.webm" || name == "camera.webm" || name == "projeto.json";
}

// Stores the project document and, when the request carried them, its tracks and music.
void storeProject(const RenderPlan& plan, const std::string& outputName) {
  std::string trimmed = trimSpace(plan.projeto);
  if (trimmed.empty() || !json::parseWhole(trimmed)) return;
  if (!plan.p.tracksInPlace) {
    const std::pair<const std::string*, const char*> tracks[] = {{&plan.screenPath, "tela.webm"},
                                                                 {&plan.camPath, "camera.webm"}};
    for (const auto& [path, target] : tracks) {
      if (path->empty() || fileSize(*path) <= 0) continue;
      std::string src = remuxWebmWithCues(*path);
      if (fileSize(src) <= 0) continue;
      (void)storeUpload(plan.dirAbs, plan.dirRel, target, StoreSource::file(src), true);
    }
  }
  std::string music = projectMusicName(plan.projeto);
  if (!music.empty() && !reservedName(music, outputName) && !plan.musicPath.empty() &&
      fileSize(plan.musicPath) > 0) {
    (void)storeUpload(plan.dirAbs, plan.dirRel, music, StoreSource::file(plan.musicPath), true);
  }
  (void)writeFileAtomic(plan.dirAbs + "/projeto.json", plan.projeto, 0644);
}

// The main pass and what follows it, up to the output in outPath. nullopt: go on saving.
std::optional<Outcome> runPass(RenderPlan& plan) {
  RenderJob& job = *plan.job;
  if (plan.shrinking) job.setPhase("compacting");
  ProgressRun run;
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(ffmpegRunMu());
    // A cancel that came while waiting for the lock would kill the process right after its
    // start; not starting it at all ends the same way.
    if (!job.isCanceled()) {
      started = true;
      run = runRenderProgress(
          Command{plan.bin, plan.args, plan.tmpDir, {}}, kPassDeadline, [&job](int pct) { job.setPct(pct); },
          plan.clipDur, &job);
    }
  }
  if (!started || job.isCanceled()) return failed(kCanceled);
  if (run.error) {
    if (!plan.shrinking) return failed("O render falhou: " + tail(run.kept, 600));
    // ffmpeg's output quotes the uploads' metadata: one log line, whatever it holds.
    logf("render: compactação falhou, mantendo o MP4 do cliente: %s",
         cleanLogText(tail(run.kept, 300)).c_str());
    if (auto m = moveFile(plan.compPath, plan.outPath); !m) return failed(kPrepareError + m.error().text);
    return std::nullopt;
  }
  if (plan.shrinking && plan.compBytes > 0) {
    int64_t size = fileSize(plan.outPath);
    if (size < 0 || size >= plan.compBytes) {
      ::unlink(plan.outPath.c_str());
      if (auto m = moveFile(plan.compPath, plan.outPath); !m) return failed(kPrepareError + m.error().text);
    } else {
      logLine(compactionLogLine(plan.compBytes, size));
    }
  }
  return std::nullopt;
}

Outcome work(RenderPlan& plan) {
  RenderJob& job = *plan.job;
  if (plan.skipTranscode) {
    if (auto m = moveFile(plan.compPath, plan.outPath); !m) return failed(kPrepareError + m.error().text);
  } else if (auto end = runPass(plan)) {
    return *end;
  }

  if (plan.p.format == "gif") {
    job.setPhase("gif");
    const std::string gif = plan.tmpDir + "/final.gif";
    Result<> made;
    {
      std::lock_guard<std::mutex> lock(ffmpegRunMu());
      made = makeGif(plan.bin, plan.outPath, gif, plan.p.gifFps, plan.p.gifWidth);
    }
    if (job.isCanceled()) return failed(kCanceled);
    if (!made) return failed("A conversão pra GIF falhou: " + made.error().text);
    plan.outPath = gif;
  }

  job.setPhase("saving");
  job.setPct(100);
  if (fileSize(plan.outPath) <= 0) return failed("O render não gerou saída.");
  Result<StoredFile> stored =
      storeUpload(plan.dirAbs, plan.dirRel, plan.name, StoreSource::file(plan.outPath), false);
  if (!stored) return failed("Não consegui salvar o vídeo renderizado.");

  storeProject(plan, stored->name);
  for (const RenderDoc& d : plan.docs) {
    appendRecordingToDoc(d.path, renderRecordingEntry(stored->rel, d.seconds, std::time(nullptr)));
  }
  return {stored->rel, ""};
}

}  // namespace

void runRenderJob(RenderPlan plan) {
  Outcome o = work(plan);
  std::shared_ptr<RenderJob> job = std::move(plan.job);
  // The temporary folder goes first, so a job seen ended has left nothing behind.
  plan.scratch.reset();
  job->finish(std::move(o.file), std::move(o.err));
}

// ---- Runners ----------------------------------------------------------------------------------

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

ProgressRun runRenderProgress(const Command& cmd, std::chrono::milliseconds deadline,
                              const std::function<void(int)>& cb, double expected, RenderJob* job) {
  Result<std::unique_ptr<Child>> started =
      Child::start(cmd, StdioPlan{Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  if (!started) return {"", started.error()};
  std::shared_ptr<Child> child(std::move(*started));
  if (job) job->setCmd(child);
  const auto until = std::chrono::steady_clock::now() + deadline;

  std::mutex mu;  // guards total and kept
  double total = expected;
  std::string kept;
  const bool lookForDuration = !(expected > 0);

  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
  ExitStatus status;

  std::thread errReader, outReader, waiter;
  std::optional<std::string> watchError;
  try {
    errReader = startTask(0, [&] {
      readLines(child->stderrFd(), 1 << 20, [&](std::string_view l) {
        std::lock_guard<std::mutex> lock(mu);
        appendKept(kept, l);
        if (lookForDuration && !(total > 0)) {
          if (auto d = parseDurationLine(l)) total = *d;
        }
      });
    });
    outReader = startTask(1, [&] {
      readLines(child->stdoutFd(), 64 << 10, [&](std::string_view l) {
        double t;
        {
          std::lock_guard<std::mutex> lock(mu);
          t = total;
        }
        if (auto pct = progressPercent(l, t); pct && cb) cb(*pct);
      });
    });
    waiter = startTask(2, [&] {
      errReader.join();
      outReader.join();
      ExitStatus s = child->wait();
      std::lock_guard<std::mutex> lock(doneMu);
      status = s;
      done = true;
      doneCv.notify_all();
    });
  } catch (const std::exception& e) {
    watchError = std::string("não consegui acompanhar o ffmpeg: ") + e.what();
  }

  if (watchError) {
    // A process nobody reads from could block on a full pipe until the deadline: end it now.
    // The readers that did start see their pipes close and end too.
    child->kill();
    if (errReader.joinable()) errReader.join();
    if (outReader.joinable()) outReader.join();
    child->wait();
    if (job) job->setCmd(nullptr);
    ProgressRun out;
    std::lock_guard<std::mutex> lock(mu);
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
    std::lock_guard<std::mutex> lock(mu);
    out.kept = kept;
  }
  if (timedOut) {
    out.error = Error{"tempo esgotado (" + durationText(deadline) + ")"};
  } else {
    out.error = status.error();
  }
  return out;
}

void failRenderTaskStartForTesting(int task) { failingTask.store(task); }

std::string gifFilter(int64_t fps, int64_t width) {
  if (fps <= 0) fps = 15;
  char buf[96];
  snprintf(buf, sizeof buf, "fps=%lld", static_cast<long long>(fps));
  std::string f = buf;
  if (width > 1) {
    snprintf(buf, sizeof buf, ",scale=%lld:-2:flags=lanczos", static_cast<long long>(width - width % 2));
    f += buf;
  }
  f += ",split[a][b];[a]palettegen=stats_mode=diff[p];[b][p]paletteuse=dither=bayer:bayer_scale=5:diff_mode="
       "rectangle";
  return f;
}

Result<> makeGif(const std::string& bin, const std::string& in, const std::string& out, int64_t fps,
                 int64_t width) {
  Command cmd{bin, {"-y", "-i", in, "-filter_complex", gifFilter(fps, width), "-loop", "0", out}, "", {}};
  RunOutput r = runWithTimeout(cmd, kGifDeadline);
  if (r.error) return fail(tail(r.output, 400));
  return {};
}

std::string compactionLogLine(int64_t before, int64_t after) {
  char buf[160];
  snprintf(buf, sizeof buf, "render: compactação %lld → %lld bytes (%.0f%%)", static_cast<long long>(before),
           static_cast<long long>(after), static_cast<double>(after) / static_cast<double>(before) * 100);
  return buf;
}

}  // namespace zm
