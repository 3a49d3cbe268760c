// Talking to the room server for a call import: the one outgoing HTTP client of the import
// (manifest and track downloads) and the fetch of a recording's final manifest.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/http_client.h"
#include "call/manifest.h"
#include "core/retry_pause.h"

namespace zm {

// The call import's client: 30 s for a reply's headers once a request is sent, idle
// connections kept 90 s, no other time limit, at most 10 redirects, http and https only.
http::Client& callHTTP();

// Tells a transfer of the import, or the pause before its next attempt, to give up (the job was
// canceled); null: never.
using CallStop = std::function<bool()>;

// Fetches the final manifest of recording `rec` from req.roomServer, sending "X-Machine-Id"
// when req.machineId is not empty. Up to 4 attempts with pauses of 2, 4 and 8 s; a malformed
// URL, a 4xx reply and a readable refusal stop at once. An attempt that moves no byte for
// callStallLimit() fails. `stop` ends the attempt in flight and every later one. The error is
// the last attempt's text ("operação cancelada" when stopped before any).
Result<CallManifest> buscarManifestFinal(const CallImportReq& req, const std::string& rec,
                                         const CallStop& stop = nullptr);

// How long a transfer of the import (manifest or track) may move no byte before its attempt
// fails: 60 s. The client has no overall limit, as a track may take as long as it needs while
// it moves.
std::chrono::milliseconds callStallLimit();
// Tests only: another limit; 60 s restores the default.
void setCallStallLimitForTesting(std::chrono::milliseconds limit);

// The pause before each retry of the manifest fetch and of a track download: backoff(failed
// attempts so far).
RetryPause& callRetryPause();

}  // namespace zm
