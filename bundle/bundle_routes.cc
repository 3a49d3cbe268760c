/*
 * Registers the bundle export and import HTTP handlers on their project API paths.
 */
#include "bundle/bundle_routes.h"

#include "bundle/bundle_http.h"

namespace zm {

void registerBundleRoutes(http::Router& router) {
  router.handle("/api/project/export", handleProjectExport);
  router.handle("/api/project/import", handleProjectImport);
}

}  // namespace zm
