#pragma once

#include "base/router.h"

namespace zm {

// Registers the bundle endpoints (export, then import) on the router.
void registerBundleRoutes(http::Router& router);

}  // namespace zm
