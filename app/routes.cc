#include "app/routes.h"

#include <cstdint>
#include <string_view>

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

namespace {

constexpr int64_t kKiB = 1024;
constexpr int64_t kMiB = 1024 * kKiB;

// Bodies read whole, each capped at what its endpoint carries with ample room; a longer body
// gets the endpoint's own failure reply. Endpoints whose handlers read through a cap of their
// own (feedback, language, chat, prompts, playstat) and those that stream or parse multipart
// bodies are not listed.
constexpr struct {
  std::string_view pattern;
  int64_t cap;
} kBodyCaps[] = {
    {"/api/save", 16 * kMiB},             // a document's whole text
    {"/api/create", 64 * kKiB},           // a path
    {"/api/recordings", 4 * kMiB},        // a document's list of rendered videos
    {"/api/ai/config", 64 * kKiB},        // provider, model and a CLI path
    {"/api/video/job/cancel", 4 * kKiB},  // a job id
    {"/api/call/import", 1 * kMiB},       // ids, addresses and local track paths
    {"/api/share/publish", 64 * kKiB},    // a file path, a title and addresses
    {"/api/call/finish", 4 * kKiB},       // an id, a kind and a size
    {"/api/rec/finish", 16 * kMiB},       // track sizes and the whole project document
};

}  // namespace

void registerAllRoutes(http::Router& router) {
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
  for (const auto& c : kBodyCaps) router.capBodies(c.pattern, c.cap);
}

void connectSubsystems() { setProxyPregen(pregenProxiesNow); }

}  // namespace zm
