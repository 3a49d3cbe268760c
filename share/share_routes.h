#pragma once

#include "base/router.h"

namespace zm {

// Registers this subsystem's endpoints on the router.
void registerShareRoutes(http::Router& router);

}  // namespace zm
