/*
 * Binds six video paths to their handlers on the router. The project save, camera import, camera
 * compose and render handlers are wrapped in http::postOnly, while track and projects are
 * registered bare.
 */
#include "render/render_routes.h"

#include "render/camera.h"
#include "render/projects.h"
#include "render/render_request.h"

namespace zm {

void registerRenderRoutes(http::Router& router) {
  router.handle("/api/video/track", handleVideoTrack);
  router.handle("/api/video/projects", handleVideoProjects);
  router.handle("/api/video/project", http::postOnly(handleVideoProjectSave));
  router.handle("/api/video/camera", http::postOnly(handleVideoCameraImport));
  router.handle("/api/video/camera/compose", http::postOnly(handleVideoCameraCompose));
  router.handle("/api/video/render", http::postOnly(handleVideoRender));
}

}  // namespace zm
