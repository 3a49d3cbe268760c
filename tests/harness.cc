/*
 * Runs the binary under test (ZEMLO_BIN) as a child process on a loopback port and talks raw
 * HTTP/1.1 to it over a socket. The Server constructor picks a port and calls start, which forks
 * and execs the child and polls until that child's own socket is listening; the destructor kills
 * and reaps it. The child's stderr goes to a log file under root_, which log and waitLog read
 * back. request builds a request, raw sends it and collects bytes until the peer closes, and
 * parseReply splits those bytes into status, headers and body.
 */
#include "tests/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace zm::testing {

// ASCII case-insensitive equality, used for header names and for the "chunked" value; strings of
// different length never match.
static bool ieq(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Returns the first matching header's value; an absent header and an empty value both give "", so
// hasHeader tells them apart.
std::string HttpReply::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return v;
  return "";
}

bool HttpReply::hasHeader(const std::string& name) const {
  for (const auto& h : headers)
    if (ieq(h.first, name)) return true;
  return false;
}

// Returns status 0 with no headers when the data holds no complete head ending in a blank line.
HttpReply parseReply(const std::string& data) {
  HttpReply r;
  size_t pos = 0;
  // Skip interim 1xx replies.
  while (true) {
    size_t end = data.find("\r\n\r\n", pos);
    if (end == std::string::npos) return r;
    std::string head = data.substr(pos, end - pos);
    pos = end + 4;
    std::istringstream hs(head);
    std::string line;
    std::getline(hs, line);
    r.status = 0;
    // The status is the three characters after "HTTP/1.1 ", e.g. "HTTP/1.1 206 Partial Content"
    // gives 206; a status line shorter than 12 characters leaves 0.
    if (line.size() >= 12) r.status = atoi(line.substr(9, 3).c_str());
    // Cleared on each head, so after skipping a 100 Continue only the final reply's headers
    // remain.
    r.headers.clear();
    while (std::getline(hs, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t c = line.find(':');
      if (c == std::string::npos) continue;
      std::string v = line.substr(c + 1);
      // Only leading spaces are trimmed; "Content-Length:  5" gives "5".
      size_t s = v.find_first_not_of(' ');
      r.headers.emplace_back(line.substr(0, c), s == std::string::npos ? "" : v.substr(s));
    }
    if (r.status >= 200) break;
  }
  // Each chunk is a hex size line, the data and a CRLF: "5\r\nhello\r\n0\r\n\r\n" gives "hello".
  // strtoul stops at a ';', so chunk extensions are ignored.
  if (ieq(r.header("Transfer-Encoding"), "chunked")) {
    while (pos < data.size()) {
      size_t le = data.find("\r\n", pos);
      if (le == std::string::npos) break;
      size_t n = strtoul(data.substr(pos, le - pos).c_str(), nullptr, 16);
      pos = le + 2;
      if (n == 0) break;
      r.body += data.substr(pos, n);
      pos += n + 2;
    }
  } else if (r.hasHeader("Content-Length")) {
    // Cuts the body to the announced length; if fewer bytes arrived, substr keeps only what is
    // there.
    r.body = data.substr(pos, strtoul(r.header("Content-Length").c_str(), nullptr, 10));
  } else {
    // Without a length the body runs to the end of the data, which raw collects until the server
    // closes.
    r.body = data.substr(pos);
  }
  return r;
}

namespace {

// True when the process `pid` holds the socket listening on 127.0.0.1:`port`. The free port
// is only free when it is picked: a test running beside this one may pick the same number and
// start its server first, and then this one's server fails to bind while a connect still
// succeeds, answered by the other server over the other workspace. Where /proc cannot be read
// the connect alone is trusted.
bool listensFor(pid_t pid, int port) {
  std::ifstream table("/proc/net/tcp");
  if (!table) return true;
  char want[16];
  // The port is printed as four hex digits, e.g. 8080 becomes 1F90, matching the local-address
  // column; state "0A" marks a listening socket.
  snprintf(want, sizeof want, "0100007F:%04X", port);
  std::vector<std::string> inodes;
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retries, uid, timeout, inode;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retries >> uid >> timeout >> inode)) continue;
    if (local == want && state == "0A") inodes.push_back("socket:[" + inode + "]");
  }
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fdDir.c_str());
  // A child that has exited, or whose fd table cannot be read, counts as not listening, so start
  // keeps polling.
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    char target[64];
    ssize_t n = readlink((fdDir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    for (const std::string& i : inodes) found = found || i == target;
  }
  closedir(d);
  return found;
}

}  // namespace

// Gives up after ten tries; if every start fails, pid_ is left at -1 and nothing runs.
Server::Server(ServerOptions opts) {
  if (opts.createWeb) writeFile(root_.path() + "/web/index.html", "<!doctype html><title>zemlo</title>\n");
  logPath_ = root_.path() + "/.server-log";
  // A port taken between picking it and the server's bind costs one more try on another port.
  for (int attempt = 0; attempt < 10; ++attempt) {
    // firstPort is honoured only on the first try; each retry takes a fresh port from freePort.
    port_ = attempt == 0 && opts.firstPort > 0 ? opts.firstPort : freePort();
    if (start(opts)) return;
  }
}

bool Server::start(const ServerOptions& opts) {
  std::vector<std::string> argv = {ZEMLO_BIN, "-port", std::to_string(port_), "-no-open"};
  if (opts.passRoot) {
    argv.push_back("-root");
    argv.push_back(root_.path());
  }
  for (auto& a : opts.args) argv.push_back(a);
  std::string cwd = opts.cwd.empty() ? root_.path() : opts.cwd;

  // Everything the child needs is prepared before fork: between fork and exec only
  // async-signal-safe calls are made (other test threads may hold allocator locks).
  std::vector<std::string> envStrings;
  // ZV_AUTH_TOKEN is never inherited from the test's environment, but an entry in opts.env can
  // still set it, since those are appended after the filtering.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    if (name == "ZV_AUTH_TOKEN") continue;
    bool overridden = false;
    for (auto& [k, v] : opts.env)
      if (k == name) overridden = true;
    if (!overridden) envStrings.push_back(kv);
  }
  for (auto& [k, v] : opts.env) envStrings.push_back(k + "=" + v);
  std::vector<char*> cenv;
  // These pointers refer into envStrings and argv, which outlive the execve because they belong to
  // this frame.
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // O_CLOEXEC keeps these descriptors out of other children; dup2 clears that flag on fds 0 to 2,
  // so the copies survive the exec.
  int logFd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(logFd, 2);
    dup2(devnull, 0);
    dup2(devnull, 1);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    // Only the soft limit changes; a value above the hard limit makes setrlimit fail, and the
    // child exits with 127.
    if (opts.stackLimitBytes > 0) {
      struct rlimit rl;
      if (getrlimit(RLIMIT_STACK, &rl) != 0) _exit(127);
      rl.rlim_cur = opts.stackLimitBytes;
      if (setrlimit(RLIMIT_STACK, &rl) != 0) _exit(127);
    }
    execve(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  close(logFd);
  close(devnull);
  // Ready once this server, and no other, accepts connections on the port.
  for (int i = 0; i < 500; ++i) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      // Exited: a taken port is tried again; tests that expect a failing start read the log.
      return log().find("ddress already in use") == std::string::npos;
    }
    int s = connectLoopback(port_);
    if (s >= 0) {
      close(s);
      // A successful connect alone could reach another test's server that holds the same port.
      if (listensFor(pid_, port_)) return true;
    }
    usleep(20 * 1000);
  }
  return true;
}

Server::~Server() {
  if (pid_ > 0) {
    // SIGKILL gives the child no chance to clean up; waitpid reaps it so no zombie is left.
    kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

std::string Server::log() const { return readFile(logPath_); }

// Rereads the whole log every 20 ms until the text appears or the limit passes.
bool Server::waitLog(const std::string& text, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (log().find(text) != std::string::npos) return true;
    usleep(20 * 1000);
  }
  return false;
}

// Returns "" if the connect fails; otherwise reads until the peer closes, a read fails, or the
// time limit passes.
std::string Server::raw(const std::string& bytes, std::chrono::milliseconds limit) {
  int s = connectLoopback(port_);
  if (s < 0) return "";
  sendAll(s, bytes);
  std::string out;
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(s);
  return out;
}

// Adds Host when missing, and Content-Length when the caller gave neither it nor Transfer-Encoding
// and the body is non-empty or the method is POST or PUT, so an empty POST carries
// "Content-Length: 0".
HttpReply Server::request(const std::string& method, const std::string& target, const std::string& body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  bool hasHost = false, hasLen = false;
  for (auto& [k, v] : headers) {
    if (ieq(k, "Host")) hasHost = true;
    if (ieq(k, "Content-Length") || ieq(k, "Transfer-Encoding")) hasLen = true;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  if (!hasHost) req += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!hasLen && (!body.empty() || method == "POST" || method == "PUT"))
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Connection: close makes the server end the connection, so raw stops at end of stream instead
  // of waiting out the 600 s limit.
  req += "Connection: close\r\n\r\n";
  req += body;
  return parseReply(raw(req, std::chrono::seconds(600)));
}

Multipart& Multipart::field(const std::string& name, const std::string& value) {
  // Each part opens with "--" plus the boundary; body appends the closing "--boundary--" line.
  body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  return *this;
}

Multipart& Multipart::file(const std::string& name, const std::string& filename, const std::string& data,
                           const std::string& type) {
  body_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + filename +
           "\"\r\nContent-Type: " + type + "\r\n\r\n" + data + "\r\n";
  return *this;
}

std::string Multipart::body() const { return body_ + "--" + boundary_ + "--\r\n"; }
std::string Multipart::contentType() const { return "multipart/form-data; boundary=" + boundary_; }

// Returns the shell's exit code, or -1 when the command did not exit normally, e.g. it was killed
// by a signal.
int sh(const std::string& cmdline) {
  int rc = system(cmdline.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Captures only standard output; the command's exit status is discarded.
std::string shOut(const std::string& cmdline) {
  std::string out;
  FILE* p = popen(cmdline.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace zm::testing
