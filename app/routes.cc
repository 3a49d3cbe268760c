#include "app/routes.h"

#include "app/startup.h"
#include "base/file_server.h"
#include "capture/capture_routes.h"
#include "core/workspace.h"
#include "render/render_routes.h"
#include "server/server_routes.h"
#include "share/share_routes.h"

namespace zm {

void registerAllRoutes(http::Router& router) {
  router.handle("/web/", noStore(http::fileServer(root() + "/web", "/web")));
  router.handle("/plugins/", noStore(http::fileServer(root() + "/plugins", "/plugins")));
  registerServerRoutes(router);
  registerCaptureRoutes(router);
  registerRenderRoutes(router);
  registerShareRoutes(router);
  router.handle("/", serveIndex);
}

}  // namespace zm
