// The background pass that builds a project folder's preview proxies after its media changed (a
// project save, a camera import). The pass itself belongs to the capture subsystem, which builds
// proxies; the executable hands it down at start-up, so the subsystems that change a project's
// media start it without depending on capture.
#pragma once

#include <functional>
#include <string>

namespace zm {

// One run of the pass over a project folder, on the caller's thread.
using ProxyPregenPass = std::function<void(const std::string& projectDirAbs)>;

// Sets the pass that pregenProxies starts (set once, before requests are served).
void setProxyPregen(ProxyPregenPass pass);

// Starts the pass over the project folder `projectDirAbs` on a thread of its own and returns at
// once; the pass reports only through the log. When no thread can be had, logs "[proxy] pregen
// não iniciado: <reason>". Without a pass set, the thread has nothing to do.
void pregenProxies(const std::string& projectDirAbs);

}  // namespace zm
