// Background jobs: renders ("rnd-"), call imports ("call-"), share uploads ("share-") and every
// later kind live in one process-wide registry that the front end polls and may cancel. Jobs
// live only in memory.
//
// How a kind uses it:
//   std::shared_ptr<Job> job = startJob(
//       JobStart{.prefix = "call-", .title = title, .doc = doc, .startError = "Falha: "},
//       [plan = std::move(plan)](Job& job) mutable {
//         job.setPhase("..."); job.setPct(n); if (job.isCanceled()) ...;
//         // a tool run registers its process with the job (core/tool_run.h), so a cancel
//         // kills it
//         return JobOutcome{file, errorText};
//       });
//   ... answer the request with job->id().
// (newJob + runJob do the same in two steps, for a worker that needs the job before it starts.)
// runJob finishes the job exactly once: with the worker's outcome, or at once with an error when
// no thread can be started. Workers therefore never call finish themselves.
//
// Lock order: the registry lock is always taken before a job's lock, never the other way; a job
// method takes only its own lock and never blocks while holding it; kills happen after the job's
// lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "base/process.h"

namespace zm {

// The registry's notion of now; tests inject their own.
using JobClock = std::function<std::chrono::system_clock::time_point()>;

class Job {
 public:
  // Use newJob (or JobRegistry::create): a job that is not registered is never listed.
  Job(std::string id, std::string title, std::string doc, JobClock clock);
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // Fixed at creation.
  const std::string& id() const { return id_; }
  const std::string& title() const { return title_; }
  const std::string& doc() const { return doc_; }

  // Stores the percent clamped to 0..100; it may go down as well as up.
  void setPct(int pct);
  void setPhase(std::string phase);
  void setLink(std::string link);
  // Registers the job's running process (nullptr unregisters). When the job is already
  // canceled the process is killed at once. The process is never killed after it has been
  // reaped (Child::kill guarantees it), so registering a process that may end any moment is safe.
  void setCmd(std::shared_ptr<Child> cmd);
  bool isCanceled() const;
  // Ends the job: stores file and error text; phase "canceled" when a cancel was requested
  // (whatever err says), else "error" when err is not empty, else "done" with pct 100; endAt
  // becomes the current second. runJob calls it; call it yourself only for a job that has no
  // worker.
  void finish(std::string file, std::string err);
  // Sets the canceled flag (never cleared) and kills the registered process, if any. After the
  // end nothing visible changes.
  void cancel();

  // A consistent copy as the front end sees it: a map with exactly the keys "doc", "endAt",
  // "error", "file", "id", "link", "pct", "phase", "startAt", "title" (times in Unix seconds,
  // endAt 0 while running).
  Json snapshot() const;

  // Single values, each read under the job's lock (for workers and tests).
  int pct() const;
  std::string phase() const;
  int64_t startAt() const { return startAt_; }
  int64_t endAt() const;

 private:
  const std::string id_;
  const std::string title_;
  const std::string doc_;
  const JobClock clock_;
  const int64_t startAt_;

  mutable std::mutex mu_;
  int pct_ = 0;
  std::string phase_ = "rendering";
  std::string file_;
  std::string link_;
  std::string errMsg_;
  int64_t endAt_ = 0;
  std::shared_ptr<Child> cmd_;
  bool canceled_ = false;
};

// A registry of jobs by id. The process has one (jobs()); tests build their own with an
// injected clock.
class JobRegistry {
 public:
  // A null clock means the system clock.
  explicit JobRegistry(JobClock clock = nullptr);
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // prefix + the current time in nanoseconds since the Unix epoch, in base 36 (0-9a-z, no
  // leading zeros). Ids of one registry strictly increase, so two jobs created in the same
  // nanosecond never share an id.
  std::string newId(std::string_view prefix);

  // Registers a new job in phase "rendering" with pct 0 and returns it. A job already stored
  // under the same id is replaced. Then removes every ended job whose end second began more than
  // 600 s ago (at exactly 600 s it stays): the only way jobs leave the registry.
  std::shared_ptr<Job> create(std::string id, std::string title, std::string doc);

  // The job registered under id, or nullptr.
  std::shared_ptr<Job> find(std::string_view id) const;

  // Snapshots of the jobs whose id begins with prefix ("" = all), newest start first (same
  // start second: newest id first). Always a JSON array, empty when nothing matches.
  Json snapshots(std::string_view prefix = "") const;

  size_t size() const;

 private:
  std::chrono::system_clock::time_point now() const;

  JobClock clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_;
  std::mutex idMu_;
  int64_t lastIdNs_ = 0;
};

// The process-wide registry.
JobRegistry& jobs();

// The process-wide registry's operations, by the names the kinds use.
std::string newJobId(std::string_view prefix);
std::shared_ptr<Job> newJob(std::string id, std::string title, std::string doc);
Json snapshotJobsComPrefixo(std::string_view prefix);

// n >= 0 written in base 36 with 0-9a-z, without leading zeros ("0" for 0).
std::string base36(int64_t n);

// What a worker hands back: the job's output file ("" for none) and error text ("" on success).
struct JobOutcome {
  std::string file;
  std::string err;
};

using JobWork = std::move_only_function<JobOutcome(Job&)>;

// Runs `work` on a thread of its own and finishes `job` with what it returns. When no thread can
// be started, `work` is destroyed without running and the job ends at once with the error
// startError + the system's reason ("O render falhou: Resource temporarily unavailable").
// Either way the job is finished exactly once; runJob returns without waiting for the worker.
void runJob(std::shared_ptr<Job> job, std::string startError, JobWork work);

// What startJob needs besides the work.
struct JobStart {
  std::string prefix;      // the kind's id prefix: "rnd-", "call-", "share-", ...
  std::string title;
  std::string doc;
  std::string startError;  // see runJob
  // Sets what the job's first snapshot must already show (a phase, a link) before the worker
  // starts. May be empty.
  std::function<void(Job&)> prepare;
};

// newJob under a fresh id with the prefix, then prepare, then runJob. Returns the registered job
// (already ended when no thread could be started).
std::shared_ptr<Job> startJob(JobStart start, JobWork work);

}  // namespace zm
