/*
 * Registers the three transcription endpoints with their handlers on the router; only the download
 * handler is wrapped by http::postOnly.
 */
#include "transcribe/transcribe_routes.h"

#include "transcribe/model_download.h"
#include "transcribe/segments.h"

namespace zm {

void registerTranscribeRoutes(http::Router& router) {
  router.handle("/api/transcribe/segments", handleTranscribeSegments);
  router.handle("/api/transcribe/status", handleTranscribeStatus);
  router.handle("/api/transcribe/download", http::postOnly(handleTranscribeDownload));
}

}  // namespace zm
