// The front end's view of the job registry: the list of every job and the cancel request.
#pragma once

#include "base/http.h"

namespace zm {

// /api/video/jobs: {"jobs": every job's snapshot, newest start first}.
void handleRenderJobs(http::Request& req, http::Response& res);
// /api/video/job/cancel (register behind postOnly): body {"id": text}; {"ok": true} when the
// job is registered (ended or not), else {"ok": false}.
void handleRenderJobCancel(http::Request& req, http::Response& res);

}  // namespace zm
