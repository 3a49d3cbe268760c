/*
 * Serves the job list and job cancellation over the process-wide jobs() registry. Cancel answers
 * ok false for an unusable body, an empty id or an unknown job.
 */
#include "server/job_endpoints.h"

#include <memory>
#include <string>

#include "base/http_json.h"
#include "base/json_text.h"
#include "core/jobs.h"

namespace zm {

void handleRenderJobs(http::Request&, http::Response& res) {
  // The empty prefix passes every job.
  writeJSON(res, json::jmap({{"jobs", jobs().snapshots("")}}));
}

void handleRenderJobCancel(http::Request& req, http::Response& res) {
  Json no = json::jmap({{"ok", false}});
  auto body = readJSONBody(req);
  if (!body) return writeJSON(res, no);
  std::string id;
  json::Fields f(*body);
  f.str("id", id);
  if (!f.ok() || id.empty()) return writeJSON(res, no);
  // find() releases the registry lock before cancel() takes the job's.
  std::shared_ptr<Job> job = jobs().find(id);
  if (!job) return writeJSON(res, no);
  job->cancel();
  writeJSON(res, json::jmap({{"ok", true}}));
}

}  // namespace zm
