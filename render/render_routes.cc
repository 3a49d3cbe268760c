#include "render/render_routes.h"

namespace zm {

void registerRenderRoutes(http::Router& router) { (void)router; }

}  // namespace zm
