#include "server/server_routes.h"

#include "server/debug.h"
#include "server/documents.h"
#include "server/feedback.h"
#include "server/ffmpeg_manager.h"
#include "server/i18n.h"
#include "server/job_endpoints.h"

namespace zm {

// Bodies taken whole are capped at what the endpoint carries, with ample room; the others read
// a leading part of fixed size.
void registerServerRoutes(http::Router& router) {
  using http::BodyCap;
  using http::kKiB;
  using http::kMiB;
  router.handle("/files/", handleFiles);
  router.handle("/api/save", http::postOnly(handleSave), BodyCap::refuseOver(16 * kMiB));  // a document's text
  router.handle("/api/create", http::postOnly(handleCreate), BodyCap::refuseOver(64 * kKiB));  // a path
  router.handle("/api/tree", handleTree);
  router.handle("/api/search", handleSearchMock);
  router.handle("/api/feedback", http::postElse404(handleFeedback), BodyCap::firstBytes(64 * kKiB));
  router.handle("/api/debug/playstat", handleDebugPlaystat, BodyCap::firstBytes(4 * kKiB));
  router.handle("/api/debug/selftest", handleDebugSelftest);
  // A document's list of rendered videos.
  router.handle("/api/recordings", handleRecordings, BodyCap::refuseOver(4 * kMiB));
  router.handle("/api/config/idioma", handleI18nConfig, BodyCap::firstBytes(4 * kKiB));
  router.handle("/api/video/jobs", handleRenderJobs);
  router.handle("/api/video/job/cancel", http::postOnly(handleRenderJobCancel), BodyCap::refuseOver(4 * kKiB));
  router.handle("/api/ffmpeg/status", handleFFmpegStatus);
  router.handle("/api/ffmpeg/download", http::postOnly(handleFFmpegDownload));
}

}  // namespace zm
