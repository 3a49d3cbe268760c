#include "core/proxy_pregen.h"

#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/thread.h"

namespace zm {

namespace {

std::mutex& passMu() {
  static std::mutex mu;
  return mu;
}

ProxyPregenPass& passSlot() {
  static ProxyPregenPass pass;
  return pass;
}

ProxyPregenPass currentPass() {
  std::lock_guard<std::mutex> lock(passMu());
  return passSlot();
}

}  // namespace

void setProxyPregen(ProxyPregenPass pass) {
  std::lock_guard<std::mutex> lock(passMu());
  passSlot() = std::move(pass);
}

void pregenProxies(const std::string& projectDirAbs) {
  Result<> started = startDetached([projectDirAbs, pass = currentPass()] {
    if (pass) pass(projectDirAbs);
  });
  if (!started) logf("[proxy] pregen não iniciado: %s", started.error().text.c_str());
}

}  // namespace zm
