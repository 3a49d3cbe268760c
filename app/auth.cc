#include "app/auth.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"

namespace zm {

bool constantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i)
    acc |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return acc == 0;
}

namespace {
// The host part of a Host header value: "[::1]:5757" -> "[::1]", "localhost:80" -> "localhost".
// What follows the host must be a port of digits only, else the whole value is returned, which
// names no loopback host ("127.0.0.1:80@evil.example" is no port of 127.0.0.1).
std::string hostPart(const std::string& host) {
  size_t end = 0;
  if (!host.empty() && host[0] == '[') {
    end = host.find(']');
    if (end == std::string::npos) return host;
    ++end;
  } else {
    end = std::min(host.find(':'), host.size());
  }
  if (end < host.size()) {
    if (host[end] != ':') return host;
    for (size_t i = end + 1; i < host.size(); ++i)
      if (host[i] < '0' || host[i] > '9') return host;
  }
  return host.substr(0, end);
}

bool loopbackName(const std::string& h) {
  return h == "127.0.0.1" || equalFoldAscii(h, "localhost") || h == "[::1]";
}
}  // namespace

bool sameMachineRequest(const http::Request& req, int port) {
  // A repeated field could be read one way here and another way by whatever reads it next.
  for (const char* name : {"Host", "Origin", "Sec-Fetch-Site"})
    if (req.headers.values(name).size() > 1) return false;
  if (!loopbackName(hostPart(req.headers.get("Host")))) return false;
  if (req.headers.has("Origin")) {
    std::string origin = req.headers.get("Origin");
    std::string p = ":" + std::to_string(port);
    if (origin != "http://127.0.0.1" + p && origin != "http://localhost" + p && origin != "http://[::1]" + p)
      return false;
  }
  if (req.headers.has("Sec-Fetch-Site")) {
    std::string site = req.headers.get("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return false;
  }
  return true;
}

http::Handler authGuard(http::Handler next, const std::string& token, int port) {
  if (token.empty()) {
    logLine("aviso: ZV_AUTH_TOKEN vazio — backend sem trava (modo dev)");
    return [next = std::move(next), port](http::Request& req, http::Response& res) {
      if (!sameMachineRequest(req, port)) {
        http::writeText(res, 403, "forbidden");
        return;
      }
      next(req, res);
    };
  }
  logLine("backend trancado: exige X-ZM-Auth");
  return [next = std::move(next), token](http::Request& req, http::Response& res) {
    if (!constantTimeEqual(req.headers.get("X-ZM-Auth"), token)) {
      http::writeText(res, 403, "forbidden");
      return;
    }
    next(req, res);
  };
}

}  // namespace zm
