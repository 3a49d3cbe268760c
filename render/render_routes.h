#pragma once

#include "base/router.h"

namespace zm {

// Registers this subsystem's endpoints on the router.
void registerRenderRoutes(http::Router& router);

}  // namespace zm
