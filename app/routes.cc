/*
 * Builds the back end's full route table and wires up the single hook between subsystems. Static
 * folders under the workspace root are served with no-store, each subsystem adds its own routes,
 * and "/" goes to serveIndex last.
 */
#include "app/routes.h"

#include "app/startup.h"
#include "assistant/assistant_routes.h"
#include "base/file_server.h"
#include "bundle/bundle_routes.h"
#include "call/call_routes.h"
#include "capture/capture_routes.h"
#include "capture/proxy.h"
#include "core/proxy_pregen.h"
#include "core/workspace.h"
#include "render/render_routes.h"
#include "server/server_routes.h"
#include "share/share_routes.h"
#include "transcribe/transcribe_routes.h"

namespace zm {

void registerAllRoutes(http::Router& router) {
  // The folder paths are fixed from root() at registration, so the root must be set before this
  // runs.
  router.handle("/web/", noStore(http::fileServer(root() + "/web", "/web")));
  router.handle("/plugins/", noStore(http::fileServer(root() + "/plugins", "/plugins")));
  registerServerRoutes(router);
  registerTranscribeRoutes(router);
  registerAssistantRoutes(router);
  registerCaptureRoutes(router);
  registerRenderRoutes(router);
  registerBundleRoutes(router);
  registerCallRoutes(router);
  registerShareRoutes(router);
  router.handle("/", serveIndex);
}

// Installs pregenProxiesNow as the proxy pass that core starts.
void connectSubsystems() { setProxyPregen(pregenProxiesNow); }

}  // namespace zm
