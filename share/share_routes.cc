#include "share/share_routes.h"

#include "share/share.h"

namespace zm {

void registerShareRoutes(http::Router& router) {
  // A file path, a title and addresses, taken whole.
  router.handle("/api/share/publish", http::postOnly(handleSharePublish), http::BodyCap::refuseOver(64 * http::kKiB));
  router.handle("/api/share/jobs", handleShareJobs);
}

}  // namespace zm
