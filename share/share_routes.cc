#include "share/share_routes.h"

#include "share/share.h"

namespace zm {

void registerShareRoutes(http::Router& router) {
  router.handle("/api/share/publish", http::postOnly(handleSharePublish));
  router.handle("/api/share/jobs", handleShareJobs);
}

}  // namespace zm
