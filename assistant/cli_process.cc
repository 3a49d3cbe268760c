#include "assistant/cli_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/text.h"
#include "base/thread.h"

namespace zm {

namespace {

// Only the last 400 bytes are ever shown; a little more is kept so a caller may ask for more.
constexpr size_t kErrKeep = 64 * 1024;

int msUntil(AiProc::Clock::time_point end) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(end - AiProc::Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

}  // namespace

struct AiProc::State {
  std::unique_ptr<Child> child;

  std::mutex mu;
  std::condition_variable cv;  // queue, closed, errDone, reaped
  std::deque<Json> queue;
  bool closed = false;    // the output ended: no more events
  bool dropping = false;  // killed: the reader discards what still comes
  std::string err;        // the end of the error output
  bool errDone = false;   // the error output reached its end
  bool reaped = false;

  // The input pipe is written by one sender at a time; a kill that comes while a send is
  // blocked leaves the close to that sender.
  std::mutex writeMu;
  std::atomic<bool> closeInput{false};

  void push(Json v) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return dropping || queue.size() < kQueueRoom; });
    if (dropping) return;
    queue.push_back(std::move(v));
    cv.notify_all();
  }

  void closeQueue() {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    cv.notify_all();
  }

  void takeLine(std::string_view line) {
    std::string t = trimSpace(line);
    if (t.empty()) return;
    std::optional<Json> v = json::parseWhole(t);
    if (!v || !v->is_object()) return;
    push(std::move(*v));
  }

  // Reads both outputs until they end, then reaps the process.
  void run() {
    int out = child->stdoutFd(), errFd = child->stderrFd();
    bool outOpen = out >= 0, errOpen = errFd >= 0;
    std::string pending;
    size_t scanned = 0;  // bytes of `pending` known to hold no line feed
    std::string chunk(64 * 1024, '\0');
    auto endOutput = [&] {
      outOpen = false;
      closeQueue();
    };
    while (outOpen || errOpen) {
      pollfd p[2];
      nfds_t n = 0;
      int io = -1, ie = -1;
      if (outOpen) {
        io = static_cast<int>(n);
        p[n++] = pollfd{out, POLLIN, 0};
      }
      if (errOpen) {
        ie = static_cast<int>(n);
        p[n++] = pollfd{errFd, POLLIN, 0};
      }
      if (::poll(p, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (io >= 0 && p[io].revents != 0) {
        ssize_t r = ::read(out, chunk.data(), chunk.size());
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
          // try again
        } else if (r <= 0) {
          // A last line without its line feed still counts.
          if (!pending.empty()) takeLine(pending);
          pending.clear();
          endOutput();
        } else {
          pending.append(chunk.data(), static_cast<size_t>(r));
          size_t start = 0;
          for (;;) {
            size_t nl = pending.find('\n', std::max(start, scanned));
            if (nl == std::string::npos) break;
            takeLine(std::string_view(pending).substr(start, nl - start));
            start = nl + 1;
          }
          pending.erase(0, start);
          scanned = pending.size();
          if (pending.size() >= kMaxLine) {
            // Nobody will read this process any more: end it rather than leave it running.
            pending.clear();
            pending.shrink_to_fit();
            endOutput();
            child->kill();
          }
        }
      }
      if (ie >= 0 && p[ie].revents != 0) {
        ssize_t r = ::read(errFd, chunk.data(), chunk.size());
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
          // try again
        } else {
          std::lock_guard<std::mutex> lock(mu);
          if (r <= 0) {
            errOpen = false;
            errDone = true;
          } else {
            err.append(chunk.data(), static_cast<size_t>(r));
            if (err.size() > 2 * kErrKeep) err.erase(0, err.size() - kErrKeep);
          }
          cv.notify_all();
        }
      }
    }
    if (outOpen) closeQueue();
    {
      std::lock_guard<std::mutex> lock(mu);
      errDone = true;
      cv.notify_all();
    }
    child->wait();
    std::lock_guard<std::mutex> lock(mu);
    reaped = true;
    cv.notify_all();
  }
};

Result<std::shared_ptr<AiProc>> AiProc::start(const Command& cmd) {
  auto started = Child::start(cmd, StdioPlan{Stdio::Pipe, Stdio::Pipe, Stdio::Pipe});
  if (!started) return std::unexpected(started.error());
  auto s = std::make_shared<State>();
  s->child = std::move(*started);
  int in = s->child->stdinFd();
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  pid_t pid = s->child->pid();
  if (Result<> t = startDetached([s] { s->run(); }); !t) {
    // Without its reader nobody would drain or collect the process.
    s->child->kill();
    s->child->wait();
    return std::unexpected(t.error());
  }
  return std::shared_ptr<AiProc>(new AiProc(std::move(s), pid));
}

AiProc::~AiProc() { kill(); }

Command claudeCommand(const std::string& exe, const std::string& model, const std::string& dir) {
  Command c;
  c.program = exe;
  c.args = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--include-partial-messages",
            "--verbose", "--model", model, "--setting-sources", "", "--strict-mcp-config", "--allowedTools", "Read",
            "--permission-mode", "default"};
  c.dir = dir;
  return c;
}

std::string aiUserMessageLine(std::string_view prompt) {
  Json content = Json::array();
  Json block = Json::object();
  block["text"] = std::string(prompt);
  block["type"] = "text";
  content.push_back(std::move(block));
  Json message = Json::object();
  message["content"] = std::move(content);
  message["role"] = "user";
  Json line = Json::object();
  line["message"] = std::move(message);
  line["type"] = "user";
  return json::encode(line).value_or("{}") + "\n";
}

std::expected<void, AiProc::SendFailure> AiProc::send(std::string_view prompt, Clock::time_point deadline) {
  std::string data = aiUserMessageLine(prompt);
  std::lock_guard<std::mutex> lock(s_->writeMu);
  auto finish = [&](std::expected<void, SendFailure> r) {
    if (s_->closeInput) s_->child->closeStdin();
    return r;
  };
  int fd = s_->child->stdinFd();
  if (fd < 0) return finish(std::unexpected(SendFailure{false, "write: file already closed"}));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN) return finish(std::unexpected(SendFailure{false, osErrorText("write", errno)}));
    int wait = msUntil(deadline);
    if (wait == 0) return finish(std::unexpected(SendFailure{true, "timeout"}));
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, wait);
  }
  return finish({});
}

AiProc::Next AiProc::next(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->cv.wait_until(lock, deadline, [&] { return !s_->queue.empty() || s_->closed; });
  Next n;
  if (!s_->queue.empty()) {
    n.kind = Next::Event;
    n.event = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->cv.notify_all();
  } else if (s_->closed) {
    n.kind = Next::Closed;
  }
  return n;
}

void AiProc::kill() {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->dropping = true;
    s_->queue.clear();
    s_->cv.notify_all();
  }
  s_->child->kill();
  std::unique_lock<std::mutex> w(s_->writeMu, std::try_to_lock);
  if (w.owns_lock())
    s_->child->closeStdin();
  else
    s_->closeInput = true;  // the sender closes it once its write gives up
}

std::string AiProc::errorTail(size_t n, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->cv.wait_for(lock, wait, [&] { return s_->errDone; });
  const std::string& e = s_->err;
  return e.size() <= n ? e : e.substr(e.size() - n);
}

bool AiProc::reaped() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->reaped;
}

}  // namespace zm
