/*
 * Polls every open pipe together and hands each chunk read to its OnData, until no pipe is left
 * open or the deadline passes; LineSplitter then regroups those chunks into lines. A pipe leaves
 * the poll set either through finish (end, read error, or poll failure, calling OnEnd) or when
 * OnData returns false (no OnEnd). Since the poll list is rebuilt on each round, state changes
 * made during one round take effect on the next.
 */
#include "base/pipe_pump.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace zm {

int pollWaitMs(std::chrono::steady_clock::time_point end) {
  // Rounding up keeps 0.3 ms left as a 1 ms wait rather than 0, which run would treat as the
  // deadline having passed.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

void PipePump::add(int fd, OnData data, OnEnd end) {
  if (fd < 0) return;
  pipes_.push_back(Pipe{fd, std::move(data), std::move(end), true});
}

void PipePump::finish(Pipe& p) {
  p.open = false;
  if (p.end) p.end();
}

void PipePump::readOnce(Pipe& p) {
  for (;;) {
    ssize_t n = ::read(p.fd, buf_.data(), buf_.size());
    if (n > 0) {
      // Each wake-up does one read per ready pipe; any more data is picked up by the next poll.
      if (p.data && !p.data(std::string_view(buf_.data(), static_cast<size_t>(n)))) p.open = false;
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    // With a non-blocking descriptor that has no data, this waits for the next poll; 0 (end of
    // file) or any other error ends the pipe.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    finish(p);
    return;
  }
}

bool PipePump::run(std::optional<Clock::time_point> end) {
  if (buf_.empty()) buf_.resize(64 * 1024);
  std::vector<pollfd> polled;
  std::vector<Pipe*> which;
  for (;;) {
    polled.clear();
    which.clear();
    for (Pipe& p : pipes_) {
      if (!p.open) continue;
      polled.push_back(pollfd{p.fd, POLLIN, 0});
      which.push_back(&p);
    }
    if (polled.empty()) return true;
    int wait = -1;
    if (end) {
      wait = pollWaitMs(*end);
      if (wait == 0) return false;
    }
    if (::poll(polled.data(), polled.size(), wait) < 0) {
      if (errno == EINTR) continue;
      // Nothing can be watched any more: every pipe counts as ended.
      for (Pipe* p : which) finish(*p);
      return true;
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      // Any revents, POLLHUP and POLLERR included, leads to a read, and that read finds the end or
      // the error.
      if (polled[i].revents != 0) readOnce(*which[i]);
    }
  }
}

bool LineSplitter::feed(std::string_view bytes, const OnLine& line) {
  if (stopped_) return false;
  buf_.append(bytes);
  size_t start = 0;
  for (;;) {
    const size_t window = std::min(buf_.size() - start, max_);
    // Only an unconsumed buffer start can reuse earlier scans; once lines are cut, scanned_ no
    // longer matches the new start.
    const size_t known = start == 0 ? std::min(scanned_, window) : 0;  // no "\n" in there
    const char* nl = static_cast<const char*>(std::memchr(buf_.data() + start + known, '\n', window - known));
    if (nl != nullptr) {
      const size_t len = static_cast<size_t>(nl - (buf_.data() + start));
      std::string_view l(buf_.data() + start, len);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      line(l);
      start += len + 1;
      continue;
    }
    // A line is cut only after max_ bytes with no "\n". With max 4 and input "abcd\n", "abcd" is
    // handed over as a piece and an empty line follows.
    if (window < max_) break;  // a short line still waiting for its end
    if (overlong_ == Overlong::Stop) {
      stopped_ = true;
      // Swapping with an empty string frees the buffer's memory, not just its contents.
      std::string().swap(buf_);
      scanned_ = 0;
      return false;
    }
    line(std::string_view(buf_).substr(start, max_));
    start += max_;
  }
  buf_.erase(0, start);
  // The loop breaks only after searching the whole remainder, so every byte kept is known to hold
  // no "\n".
  scanned_ = buf_.size();
  return true;
}

void LineSplitter::finish(const OnLine& line) {
  if (stopped_ || buf_.empty()) return;
  std::string_view l(buf_);
  if (l.back() == '\r') l.remove_suffix(1);
  line(l);
  buf_.clear();
  scanned_ = 0;
}

}  // namespace zm
