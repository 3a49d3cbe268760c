#include "share/share_routes.h"

namespace zm {

void registerShareRoutes(http::Router& router) { (void)router; }

}  // namespace zm
