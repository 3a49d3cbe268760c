#include "capture/capture_routes.h"

namespace zm {

void registerCaptureRoutes(http::Router& router) { (void)router; }

}  // namespace zm
