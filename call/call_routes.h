#pragma once

#include "base/router.h"

namespace zm {

// Registers the call import's endpoints on the router.
void registerCallRoutes(http::Router& router);

}  // namespace zm
