// The transcription endpoints on the router.
#pragma once

#include "base/router.h"

namespace zm {

// Registers /api/transcribe/segments, /api/transcribe/status and /api/transcribe/download.
void registerTranscribeRoutes(http::Router& router);

}  // namespace zm
