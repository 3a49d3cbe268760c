#include "capture/capture_routes.h"

#include "capture/call_local.h"
#include "capture/proxy.h"
#include "capture/rec_local.h"

namespace zm {

void registerCaptureRoutes(http::Router& router) {
  using http::BodyCap;
  router.handle("/api/video/proxy", handleVideoProxy);
  router.handle("/api/call/chunk", http::postOnly(handleCallChunk));
  // An id, a kind and a size.
  router.handle("/api/call/finish", http::postOnly(handleCallFinish), BodyCap::refuseOver(4 * http::kKiB));
  router.handle("/api/call/state", handleCallState);
  router.handle("/api/rec/chunk", http::postOnly(handleRecChunk));
  // Track sizes and the whole project document.
  router.handle("/api/rec/finish", http::postOnly(handleRecFinish), BodyCap::refuseOver(16 * http::kMiB));
  router.handle("/api/rec/orphans", handleRecOrphans);
}

}  // namespace zm
