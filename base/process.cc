#include "base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/pipe_pump.h"

namespace zm {

namespace {

using Clock = std::chrono::steady_clock;

// Error texts read like the ones the desktop app already knows ("fork/exec /x: no such file
// or directory"): the C library's wording with a lower-case first letter.
std::string errText(int err) {
  char buf[256];
  std::string s = strerror_r(err, buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A close-on-exec pipe whose ends are never 0, 1 or 2, so the child's dup2 steps cannot
// overwrite one end with another when the server itself runs without standard streams.
bool makePipe(int p[2]) {
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (p[i] > 2) continue;
    int moved = ::fcntl(p[i], F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
      ::close(p[0]);
      ::close(p[1]);
      return false;
    }
    ::close(p[i]);
    p[i] = moved;
  }
  return true;
}

// The working folder problem that made a spawn fail, or 0 when the folder is usable.
int dirProblem(const std::string& dir) {
  if (dir.empty()) return 0;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::access(dir.c_str(), X_OK) != 0) return errno;
  return 0;
}

std::string startErrorText(const Command& cmd, bool bare, int err) {
  if (int e = dirProblem(cmd.dir)) return "chdir " + cmd.dir + ": " + errText(e);
  if (bare) {
    if (err == ENOENT || err == EACCES || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG)
      return "exec: \"" + cmd.program + "\": executable file not found in $PATH";
    std::string found = lookBin(cmd.program);
    return "fork/exec " + (found.empty() ? cmd.program : found) + ": " + errText(err);
  }
  return "fork/exec " + cmd.program + ": " + errText(err);
}

// The server's environment without its auth token, then the command's own entries, each
// replacing an inherited entry of the same name.
std::vector<std::string> childEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    if (nameOf(entry) == "ZV_AUTH_TOKEN") continue;
    env.push_back(std::move(entry));
  }
  for (const std::string& add : extra) {
    std::string name = nameOf(add);
    std::erase_if(env, [&](const std::string& e) { return nameOf(e) == name; });
    env.push_back(add);
  }
  return env;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    case SIGSTKFLT: return "stack fault";
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
    case SIGPWR: return "power failure";
    case SIGSYS: return "bad system call";
    default: return nullptr;
  }
}

}  // namespace

std::optional<Error> ExitStatus::error() const {
  if (signal != 0) {
    const char* name = signalName(signal);
    std::string text = "signal: ";
    text += name ? name : "signal " + std::to_string(signal);
    if (coreDumped) text += " (core dumped)";
    return Error{text};
  }
  if (code == 0) return std::nullopt;
  return Error{"exit status " + std::to_string(code)};
}

Result<std::unique_ptr<Child>> Child::start(const Command& cmd, StdioPlan plan) {
  if (cmd.program.empty()) return fail("exec: no command");
  const bool bare = cmd.program.find('/') == std::string::npos;
  // A missing folder is reported before anything runs, naming the folder rather than the tool.
  if (!cmd.dir.empty()) {
    struct stat st;
    if (::stat(cmd.dir.c_str(), &st) != 0) return fail("chdir " + cmd.dir + ": " + errText(errno));
  }

  int inP[2] = {-1, -1}, outP[2] = {-1, -1}, errP[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {inP, outP, errP}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if ((plan.in == Stdio::Pipe && !makePipe(inP)) || (plan.out == Stdio::Pipe && !makePipe(outP)) ||
      (plan.err == Stdio::Pipe && !makePipe(errP))) {
    int e = errno;
    closeAll();
    return fail("pipe: " + errText(e));
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (plan.in == Stdio::Pipe)
    posix_spawn_file_actions_adddup2(&fa, inP[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (plan.out == Stdio::Pipe)
    posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (plan.err == Stdio::Pipe)
    posix_spawn_file_actions_adddup2(&fa, errP[1], 2);
  else if (plan.err == Stdio::ToStdout)
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  // Accepted client sockets and other helpers' files must not leak into tools.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The server ignores SIGPIPE and that would survive exec: tools writing to a closed pipe
  // must die as usual instead of spinning on EPIPE.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  // Own process group, so one kill also reaches grandchildren holding the output pipe.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> envStrings = childEnv(cmd.env);
  std::vector<char*> envp;
  for (std::string& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings;
  argStrings.push_back(cmd.program);
  argStrings.insert(argStrings.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = bare ? posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data())
                : posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  closeFd(inP[0]);
  closeFd(outP[1]);
  closeFd(errP[1]);
  if (rc != 0) {
    closeAll();
    return fail(startErrorText(cmd, bare, rc));
  }

  std::unique_ptr<Child> c(new Child());
  c->pid_ = pid;
  c->in_ = inP[1];
  c->out_ = outP[0];
  c->err_ = errP[0];
  // Without a pidfd (old kernels) wait() falls back to waitid(WNOWAIT); kill stays safe
  // through the reaped_ flag either way.
  c->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (c->pidfd_ >= 0) ::fcntl(c->pidfd_, F_SETFD, FD_CLOEXEC);
  return c;
}

Child::~Child() {
  bool running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running = !reaped_;
  }
  if (running) {
    kill();
    wait();
  }
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  closeFd(pidfd_);
}

void Child::closeStdin() { closeFd(in_); }

void Child::kill() {
  std::lock_guard<std::mutex> lock(mu_);
  if (reaped_) return;
  // While the leader is unreaped its pid, and so its group id, cannot belong to anyone else.
  ::kill(-pid_, SIGKILL);
  if (pidfd_ >= 0) ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
}

bool Child::reapLocked(bool block) {
  if (reaped_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  reaped_ = true;
  if (r < 0) {
    // Someone else collected it (SIGCHLD ignored): the status is lost.
    status_ = ExitStatus{};
    return true;
  }
  if (WIFEXITED(st)) {
    status_.code = WEXITSTATUS(st);
    status_.signal = 0;
  } else if (WIFSIGNALED(st)) {
    status_.code = -1;
    status_.signal = WTERMSIG(st);
    status_.coreDumped = WCOREDUMP(st);
  }
  return true;
}

bool Child::waitFor(std::chrono::milliseconds d) {
  auto end = Clock::now() + d;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (reapLocked(false)) return true;
    }
    int wait = pollWaitMs(end);
    if (wait == 0) return false;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, wait);
    } else {
      ::poll(nullptr, 0, wait < 20 ? wait : 20);
    }
  }
}

ExitStatus Child::wait() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (reaped_) return status_;
  }
  // Block without the lock and without reaping, so a concurrent kill() still sees an
  // unreaped child and may signal it.
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  } else {
    siginfo_t si;
    while (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  reapLocked(true);
  return status_;
}

bool Child::exited() {
  std::lock_guard<std::mutex> lock(mu_);
  return reapLocked(false);
}

namespace {

constexpr auto kStopCheckEvery = std::chrono::milliseconds(250);
// After a kill: how long what is left in the pipes may still be read.
constexpr auto kDrainAfterKill = std::chrono::seconds(2);

// Puts a stream's reader on the pump; `lines` cuts it when the reader wants lines.
void addReader(PipePump& pump, int fd, const StreamReader& r, LineSplitter& lines) {
  if (r.bytes) {
    pump.add(fd, [&r](std::string_view piece) {
      r.bytes(piece);
      return true;
    });
  } else if (r.lines) {
    pump.add(
        fd, [&](std::string_view piece) { return lines.feed(piece, r.lines); },
        [&] { lines.finish(r.lines); });
  } else {
    pump.add(fd, nullptr);
  }
}

}  // namespace

std::optional<Error> run(const RunSpec& spec) {
  auto started = Child::start(spec.cmd, StdioPlan{Stdio::Null, Stdio::Pipe, spec.errTo});
  if (!started) return started.error();
  std::shared_ptr<Child> child(std::move(*started));
  if (spec.onChild) spec.onChild(child);

  std::optional<Clock::time_point> until;
  if (spec.deadline) until = Clock::now() + *spec.deadline;
  LineSplitter outLines(spec.out.maxLine, LineSplitter::Overlong::Pieces);
  LineSplitter errLines(spec.err.maxLine, LineSplitter::Overlong::Pieces);
  PipePump pump;
  addReader(pump, child->stdoutFd(), spec.out, outLines);
  if (spec.errTo == Stdio::Pipe) addReader(pump, child->stderrFd(), spec.err, errLines);

  // The next moment something must be looked at: the deadline, or the next stop check.
  auto nextLook = [&]() -> std::optional<Clock::time_point> {
    if (!spec.stop) return until;
    auto check = Clock::now() + kStopCheckEvery;
    return until && *until < check ? until : check;
  };
  enum class End { Exited, Deadline, Stopped } end = End::Exited;
  auto mustEnd = [&] {
    if (until && Clock::now() >= *until) end = End::Deadline;
    else if (spec.stop && spec.stop()) end = End::Stopped;
    return end != End::Exited;
  };

  while (!pump.run(nextLook()))
    if (mustEnd()) break;
  // The pipes can close before the tool ends (it may close its outputs and carry on).
  if (end == End::Exited && (until || spec.stop)) {
    while (!child->waitFor(std::chrono::ceil<std::chrono::milliseconds>(*nextLook() - Clock::now())))
      if (mustEnd()) break;
  }

  std::optional<Error> error;
  if (end == End::Exited) {
    error = child->wait().error();
  } else {
    child->kill();
    // The group kill ends every process still holding a pipe; one that left the group
    // (setsid) could hold it forever, so the last reading is bounded.
    pump.run(Clock::now() + kDrainAfterKill);
    child->wait();
    error = Error{end == End::Deadline ? "tempo esgotado (" + durationText(*spec.deadline) + ")" : "interrompido"};
  }
  if (spec.onChild) spec.onChild(nullptr);
  return error;
}

namespace {

// A preset: the tool's output (stdout, stderr or both combined) collected into one buffer.
enum class Keep { Stdout, Stderr, Combined };

RunOutput runKeeping(const Command& cmd, Keep keep, std::optional<std::chrono::milliseconds> deadline = {},
                     const StopCheck& stop = {}) {
  RunOutput r;
  RunSpec spec;
  spec.cmd = cmd;
  auto into = [&r](std::string_view piece) { r.output.append(piece); };
  if (keep == Keep::Stderr) {
    spec.err.bytes = into;
  } else {
    spec.out.bytes = into;
  }
  if (keep == Keep::Combined) spec.errTo = Stdio::ToStdout;
  spec.deadline = deadline;
  spec.stop = stop;
  r.error = run(spec);
  return r;
}

}  // namespace

RunOutput runWithTimeout(const Command& cmd, std::chrono::milliseconds deadline) {
  return runKeeping(cmd, Keep::Combined, deadline);
}

RunOutput runCombined(const Command& cmd) { return runKeeping(cmd, Keep::Combined); }

RunOutput runStdout(const Command& cmd) { return runKeeping(cmd, Keep::Stdout); }

RunOutput runStderr(const Command& cmd, const StopCheck& stop) {
  return runKeeping(cmd, Keep::Stderr, std::nullopt, stop);
}

std::string lookBin(std::string_view name) {
  if (name.empty()) return "";
  const char* pathEnv = getenv("PATH");
  std::string path = pathEnv ? pathEnv : "";
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    i = j + 1;
    if (dir.empty() || dir[0] != '/') continue;  // relative entries never count
    std::string cand = dir + "/" + std::string(name);
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) return cand;
  }
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) {
    std::string cand = std::string(dir) + "/" + std::string(name);
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return cand;
  }
  return "";
}

std::string durationText(std::chrono::milliseconds d) {
  long long v = d.count();
  if (v == 0) return "0s";
  unsigned long long u = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  std::string out = v < 0 ? "-" : "";
  if (u < 1000) return out + std::to_string(u) + "ms";
  unsigned long long h = u / 3600000, m = u / 60000 % 60, s = u / 1000 % 60, frac = u % 1000;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac > 0) {
    char buf[8];
    snprintf(buf, sizeof buf, ".%03llu", frac);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "s";
}

void readBoth(int fdA, std::string* a, int fdB, std::string* b) {
  auto into = [](std::string* s) -> PipePump::OnData {
    if (!s) return nullptr;
    return [s](std::string_view piece) {
      s->append(piece);
      return true;
    };
  };
  PipePump pump;
  pump.add(fdA, into(a));
  pump.add(fdB, into(b));
  pump.run();
}

}  // namespace zm
