#include "call/call_routes.h"

#include "call/import.h"

namespace zm {

void registerCallRoutes(http::Router& router) {
  // Ids, addresses and local track paths, taken whole.
  router.handle("/api/call/import", http::postOnly(handleCallImport), http::BodyCap::refuseOver(1 * http::kMiB));
  router.handle("/api/call/jobs", handleCallJobs);
}

}  // namespace zm
