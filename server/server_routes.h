#pragma once

#include "base/router.h"

namespace zm {

// Registers the workspace server's API endpoints (jobs, ffmpeg, documents area, language,
// feedback, debug) on the router. The front end's file servers and "/" are registered by main.
void registerServerRoutes(http::Router& router);

}  // namespace zm
