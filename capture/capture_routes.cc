#include "capture/capture_routes.h"

#include "capture/call_local.h"
#include "capture/proxy.h"
#include "capture/rec_local.h"

namespace zm {

void registerCaptureRoutes(http::Router& router) {
  router.handle("/api/video/proxy", handleVideoProxy);
  router.handle("/api/call/chunk", http::postOnly(handleCallChunk));
  router.handle("/api/call/finish", http::postOnly(handleCallFinish));
  router.handle("/api/call/state", handleCallState);
  router.handle("/api/rec/chunk", http::postOnly(handleRecChunk));
  router.handle("/api/rec/finish", http::postOnly(handleRecFinish));
  router.handle("/api/rec/orphans", handleRecOrphans);
}

}  // namespace zm
