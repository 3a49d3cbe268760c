#pragma once

#include "base/router.h"

namespace zm {

// The one router with every endpoint of the back end.
void registerAllRoutes(http::Router& router);

}  // namespace zm
