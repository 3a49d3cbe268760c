#include "call/call_routes.h"

#include "call/import.h"

namespace zm {

void registerCallRoutes(http::Router& router) {
  router.handle("/api/call/import", http::postOnly(handleCallImport));
  router.handle("/api/call/jobs", handleCallJobs);
}

}  // namespace zm
