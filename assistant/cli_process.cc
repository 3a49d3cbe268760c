#include "assistant/cli_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/pipe_pump.h"
#include "base/text.h"
#include "base/thread.h"

namespace zm {

namespace {

// Only the last 400 bytes are ever shown; a little more is kept so a caller may ask for more.
constexpr size_t kErrKeep = 64 * 1024;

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
    LineSplitter lines(kMaxLine, LineSplitter::Overlong::Stop);
    const LineSplitter::OnLine take = [&](std::string_view line) { takeLine(line); };
    PipePump pump;
    pump.add(
        child->stdoutFd(),
        [&](std::string_view piece) {
          if (lines.feed(piece, take)) return true;
          // Nobody will read this process any more: end it rather than leave it running.
          closeQueue();
          child->kill();
          return false;
        },
        [&] {
          lines.finish(take);  // a last line without its line feed still counts
          closeQueue();
        });
    auto endErr = [&] {
      std::lock_guard<std::mutex> lock(mu);
      errDone = true;
      cv.notify_all();
    };
    pump.add(
        child->stderrFd(),
        [&](std::string_view piece) {
          std::lock_guard<std::mutex> lock(mu);
          err.append(piece);
          if (err.size() > 2 * kErrKeep) err.erase(0, err.size() - kErrKeep);
          cv.notify_all();
          return true;
        },
        endErr);
    pump.run();
    closeQueue();
    endErr();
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
    int wait = pollWaitMs(deadline);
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
