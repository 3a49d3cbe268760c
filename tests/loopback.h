// Loopback sockets for the code that starts a real zemlo and talks to it: the integration
// harness and the benchmarks. Header-only, so a benchmark needs no test library to use it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zm::testing {

// Binds `fd` to a port of the system's choice on 127.0.0.1, listening when asked, and returns
// the port.
inline int bindLoopback(int fd, bool listening) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (listening) ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A loopback port that refuses connections for as long as this object lives: bound, never
// listening, so no other process can take it meanwhile (a freePort() number may be taken by a
// test running beside this one).
class RefusingPort {
 public:
  RefusingPort() : s_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(bindLoopback(s_, false)) {}
  ~RefusingPort() { ::close(s_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int s_;
  int port_;
};

// A loopback port whose connections are taken (the kernel completes them) but never read: a
// peer that stopped reading. Listening, never accepting.
class SilentPort {
 public:
  SilentPort() : port_(bindLoopback(s_, true)) {}
  ~SilentPort() { ::close(s_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int s_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port_;
};

// A loopback port that was free a moment ago (the system's pick for port 0).
inline int freePort() { return RefusingPort().port(); }

// A socket connected to 127.0.0.1:port, or -1 when nothing accepts there.
inline int connectLoopback(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Sends all of `bytes` on `s`; false when the connection fails first. MSG_NOSIGNAL: a peer
// that went away must not kill the process.
inline bool sendAll(int s, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

}  // namespace zm::testing
