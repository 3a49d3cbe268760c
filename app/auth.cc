#include "app/auth.h"

#include "base/log.h"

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
std::string hostPart(const std::string& host) {
  if (!host.empty() && host[0] == '[') {
    size_t end = host.find(']');
    return end == std::string::npos ? host : host.substr(0, end + 1);
  }
  size_t colon = host.find(':');
  return colon == std::string::npos ? host : host.substr(0, colon);
}

bool loopbackName(const std::string& h) {
  return h == "127.0.0.1" || http::equalFold(h, "localhost") || h == "[::1]";
}
}  // namespace

bool sameMachineRequest(const http::Request& req, int port) {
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
