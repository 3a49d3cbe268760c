#include "server/server_routes.h"

#include "server/debug.h"
#include "server/documents.h"
#include "server/feedback.h"
#include "server/ffmpeg_manager.h"
#include "server/i18n.h"
#include "server/job_endpoints.h"

namespace zm {

void registerServerRoutes(http::Router& router) {
  router.handle("/files/", handleFiles);
  router.handle("/api/save", http::postOnly(handleSave));
  router.handle("/api/create", http::postOnly(handleCreate));
  router.handle("/api/tree", handleTree);
  router.handle("/api/search", handleSearchMock);
  router.handle("/api/feedback", http::postElse404(handleFeedback));
  router.handle("/api/debug/playstat", handleDebugPlaystat);
  router.handle("/api/debug/selftest", handleDebugSelftest);
  router.handle("/api/recordings", handleRecordings);
  router.handle("/api/config/idioma", handleI18nConfig);
  router.handle("/api/video/jobs", handleRenderJobs);
  router.handle("/api/video/job/cancel", http::postOnly(handleRenderJobCancel));
  router.handle("/api/ffmpeg/status", handleFFmpegStatus);
  router.handle("/api/ffmpeg/download", http::postOnly(handleFFmpegDownload));
}

}  // namespace zm
