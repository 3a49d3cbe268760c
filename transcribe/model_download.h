// The speech model as the front end sees it: whether transcription is ready, and the background
// download of whisper.cpp's small model into the workspace.
#pragma once

#include <string>

#include "base/error.h"
#include "base/http.h"
#include "core/download.h"

namespace zm {

// Where the small model is downloaded from.
extern const char kWhisperModelURL[];

// The model download's progress record.
DownloadProgress& whisperDl();

// "<root>/.whisper".
std::string whisperDir();

// The model transcription uses: the search of findWhisperModelIn over the workspace's ".whisper"
// folder and the shared whisper-cpp folders, run afresh on every call. "" when there is none.
std::string findWhisperModel();

// /api/transcribe/status: {"bin","done","downloading","error","model","ready","total"}.
void handleTranscribeStatus(http::Request& req, http::Response& res);

// /api/transcribe/download (register behind postOnly): {"ok":true,"ready":true} when a model is
// found; else starts the download in the background unless one runs, and answers
// {"downloading":true,"ok":true} at once.
void handleTranscribeDownload(http::Request& req, http::Response& res);

// handleTranscribeDownload with the source given. Production code passes kWhisperModelURL only:
// the source must never come from a client, a setting or the environment, since whatever it
// serves is then loaded by the recogniser.
void serveTranscribeDownload(http::Request& req, http::Response& res, const std::string& sourceURL);

// The download itself, run to its end on the calling thread: creates ".whisper", fetches
// sourceURL into a part file beside "ggml-small.bin" counting bytes in whisperDl(), checks that
// what arrived is a ggml model, logs and renames it into place. Does not touch the record's
// running flag or error; the caller ends the record with the result.
Result<> downloadWhisperModel(const std::string& sourceURL);

}  // namespace zm
