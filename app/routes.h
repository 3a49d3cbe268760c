#pragma once

#include "base/router.h"

namespace zm {

// The one router with every endpoint of the back end.
void registerAllRoutes(http::Router& router);

// Hands each subsystem what it takes from another through core: the proxy pass that project
// saves and camera imports start. Called once at start-up, before requests are served.
void connectSubsystems();

}  // namespace zm
