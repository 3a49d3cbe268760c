// Transcription of an uploaded recording into word-timed caption segments.
#pragma once

#include "base/http.h"

namespace zm {

// /api/transcribe/segments, any method: a multipart form whose file field "audio" holds the
// recording. Runs whisper-cli once over a copy of it in a fresh "zv-whisper-" work folder
// (removed whatever happens), snaps the words onto the WAV's speech energy and groups them.
// Replies {"ok":true,"segments":[...] or null} or {"message":...,"ok":false} (plus
// "needModel":true when no model is found).
void handleTranscribeSegments(http::Request& req, http::Response& res);

}  // namespace zm
