// The call import: the endpoint that starts it, the list of its jobs, and the job's worker,
// which runs the manifest fetch, the downloads, the alignment, the lanes and the project
// writer in that order.
#pragma once

#include <string>

#include "base/http.h"
#include "call/manifest.h"
#include "core/jobs.h"

namespace zm {

// POST /api/call/import (the router answers other methods): checks the request, starts a
// "call-" job and answers {"jobId", "ok"} at once.
void handleCallImport(http::Request& req, http::Response& res);

// /api/call/jobs: {"jobs": the "call-" jobs, newest first}.
void handleCallJobs(http::Request& req, http::Response& res);

// The job's work for recording `rec`; req.roomServer is already trimmed. Two imports of one
// recording run one after the other; a cancel ends the one waiting as well as the one running
// (its transfers included) within about a second.
JobOutcome importarChamada(Job& job, const CallImportReq& req, const std::string& rec);

}  // namespace zm
