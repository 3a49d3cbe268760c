#pragma once

#include "base/router.h"

namespace zm {

// Registers the assistant's and the brand extractor's endpoints on the router.
void registerAssistantRoutes(http::Router& router);

}  // namespace zm
