/*
 * Keeps background jobs in memory. Each Job guards its progress, phase, result and registered
 * process with its own mutex, while a JobRegistry maps ids to shared jobs under a separate lock
 * and hands out ids as a prefix plus base-36 nanoseconds. startJob registers a job, runs prepare,
 * then runJob hands the work to a detached thread that finishes the job once the work's captures
 * are gone. cancel sets a flag that is never cleared and kills whatever process setCmd registered.
 * Kills and the release of dropped records happen after locks are let go, and ended jobs are
 * pruned only inside create.
 */
#include "core/jobs.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/thread.h"

namespace zm {

namespace {

using std::chrono::system_clock;

// Truncates to whole seconds, so a clock at T0 + 0.9 s gives T0; startAt and endAt therefore have
// one-second granularity.
int64_t unixSeconds(system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Lets Job and JobRegistry accept a null clock and still call clock_ later without checking it.
JobClock orSystemClock(JobClock c) {
  if (c) return c;
  return [] { return system_clock::now(); };
}

}  // namespace

// Digits come out least significant first and are reversed at the end; for example, 36 yields '0'
// then '1', giving "10", and 1295 yields 35 and 35, giving "zz". Negative input also returns "0".
std::string base36(int64_t n) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (n <= 0) return "0";
  std::string out;
  while (n > 0) {
    out.push_back(digits[n % 36]);
    n /= 36;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// ---- Job ----

Job::Job(std::string id, std::string title, std::string doc, JobClock clock)
    : id_(std::move(id)),
      title_(std::move(title)),
      doc_(std::move(doc)),
      clock_(orSystemClock(std::move(clock))),
      startAt_(unixSeconds(clock_())) {}

void Job::setPct(int pct) {
  std::lock_guard<std::mutex> lock(mu_);
  pct_ = std::clamp(pct, 0, 100);
}

void Job::setPhase(std::string phase) {
  std::lock_guard<std::mutex> lock(mu_);
  phase_ = std::move(phase);
}

void Job::setLink(std::string link) {
  std::lock_guard<std::mutex> lock(mu_);
  link_ = std::move(link);
}

void Job::setCmd(std::shared_ptr<Child> cmd) {
  std::shared_ptr<Child> toKill;
  std::shared_ptr<Child> previous;
  {
    std::lock_guard<std::mutex> lock(mu_);
    previous = std::move(cmd_);
    cmd_ = std::move(cmd);
    // canceled_ is tested under the same lock as the swap, so a process registered after a cancel
    // is still killed, and one registered before it is in cmd_ when cancel looks.
    if (canceled_) toKill = cmd_;
  }
  // Outside the lock: a kill may block briefly, and the previous process's last reference may
  // go here, whose destructor reaps.
  if (toKill) toKill->kill();
}

bool Job::isCanceled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return canceled_;
}

void Job::finish(std::string file, std::string err) {
  // The clock is read before the lock is taken, so the clock function never runs while the job's
  // mutex is held.
  int64_t end = unixSeconds(clock_());
  std::lock_guard<std::mutex> lock(mu_);
  file_ = std::move(file);
  errMsg_ = std::move(err);
  // A cancel outranks an error, whatever err says; only the "done" branch raises pct, so "error"
  // and "canceled" keep the last reported percent.
  if (canceled_) {
    phase_ = "canceled";
  } else if (!errMsg_.empty()) {
    phase_ = "error";
  } else {
    phase_ = "done";
    pct_ = 100;
  }
  // A nonzero endAt_ is what create's pruning treats as ended.
  endAt_ = end;
}

void Job::cancel() {
  std::shared_ptr<Child> toKill;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The flag is set even after finish, but snapshot does not show it, so a late cancel changes
    // nothing visible.
    canceled_ = true;
    // Copies the pointer so the process stays alive for the kill below, even if setCmd replaces
    // cmd_ at the same moment.
    toKill = cmd_;
  }
  if (toKill) toKill->kill();
}

Json Job::snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return json::jmap({
      {"id", id_},
      {"title", title_},
      {"doc", doc_},
      {"pct", pct_},
      {"phase", phase_},
      {"file", file_},
      {"link", link_},
      {"error", errMsg_},
      {"startAt", startAt_},
      {"endAt", endAt_},
  });
}

int Job::pct() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pct_;
}

std::string Job::phase() const {
  std::lock_guard<std::mutex> lock(mu_);
  return phase_;
}

int64_t Job::endAt() const {
  std::lock_guard<std::mutex> lock(mu_);
  return endAt_;
}

// ---- JobRegistry ----

JobRegistry::JobRegistry(JobClock clock) : clock_(orSystemClock(std::move(clock))) {}

system_clock::time_point JobRegistry::now() const { return clock_(); }

std::string JobRegistry::newId(std::string_view prefix) {
  // The clock is read before idMu_ is taken; the lock only orders the comparison with lastIdNs_.
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  {
    std::lock_guard<std::mutex> lock(idMu_);
    // A clock that has not moved or has stepped back still yields an id one past the last. For
    // example, two calls that read nanosecond N give N and then N+1.
    if (ns <= lastIdNs_) ns = lastIdNs_ + 1;
    lastIdNs_ = ns;
  }
  return std::string(prefix) + base36(ns);
}

std::shared_ptr<Job> JobRegistry::create(std::string id, std::string title, std::string doc) {
  auto job = std::make_shared<Job>(std::move(id), std::move(title), std::move(doc), clock_);
  // Removed records are released after the registry lock: a record may hold the last reference
  // to a process, whose destructor must not run under the lock.
  std::vector<std::shared_ptr<Job>> removed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto t = now();
    // When the id already exists, the old record is moved into removed so that it is destroyed
    // after the lock is released.
    auto [it, inserted] = jobs_.try_emplace(job->id(), job);
    if (!inserted) {
      removed.push_back(std::move(it->second));
      it->second = job;
    }
    for (auto i = jobs_.begin(); i != jobs_.end();) {
      // endAt takes the job's lock while the registry lock is held, which is the permitted order.
      int64_t end = i->second->endAt();
      // Measured from the start of the end second, to the clock's precision: a job that ended
      // in second T stays at T+600.000 s and goes at any instant after.
      if (end > 0 && t - system_clock::time_point(std::chrono::seconds(end)) > std::chrono::seconds(600)) {
        removed.push_back(std::move(i->second));
        i = jobs_.erase(i);
      } else {
        ++i;
      }
    }
  }
  return job;
}

// The map's std::less<> comparator lets a string_view be looked up without building a std::string.
std::shared_ptr<Job> JobRegistry::find(std::string_view id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return nullptr;
  return it->second;
}

Json JobRegistry::snapshots(std::string_view prefix) const {
  std::vector<Json> snaps;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [id, job] : jobs_) {
      // Each snapshot is copied under both locks; sorting happens after the registry lock is
      // released.
      if (id.starts_with(prefix)) snaps.push_back(job->snapshot());
    }
  }
  // Ids grow with creation time, so they order jobs that started in the same second.
  std::sort(snaps.begin(), snaps.end(), [](const Json& a, const Json& b) {
    // Sorts by startAt, largest first, then by id, largest first. For example, share-1 and share-2
    // started in the same second list as share-2 then share-1.
    int64_t sa = a["startAt"].get<int64_t>(), sb = b["startAt"].get<int64_t>();
    if (sa != sb) return sa > sb;
    return a["id"].get_ref<const std::string&>() > b["id"].get_ref<const std::string&>();
  });
  Json list = Json::array();
  for (auto& s : snaps) list.push_back(std::move(s));
  return list;
}

size_t JobRegistry::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return jobs_.size();
}

// ---- process-wide registry ----

JobRegistry& jobs() {
  static JobRegistry* registry = new JobRegistry();  // never destroyed: workers may outlive main
  return *registry;
}

std::string newJobId(std::string_view prefix) { return jobs().newId(prefix); }

std::shared_ptr<Job> newJob(std::string id, std::string title, std::string doc) {
  return jobs().create(std::move(id), std::move(title), std::move(doc));
}

Json snapshotJobsComPrefixo(std::string_view prefix) { return jobs().snapshots(prefix); }

// ---- workers ----

void runJob(std::shared_ptr<Job> job, std::string startError, JobWork work) {
  // The lambda holds the job by shared_ptr, so the job outlives the thread even if the registry
  // drops it.
  Result<> started = startDetached([job, work = std::move(work)]() mutable {
    JobOutcome o = work(*job);
    // The worker's own resources go before the job is seen to end.
    work = nullptr;
    job->finish(std::move(o.file), std::move(o.err));
  });
  // When the thread cannot start, the lambda and the work are destroyed without running, and the
  // job ends here with startError followed by the reason text.
  if (!started) job->finish("", startError + started.error().text);
}

std::shared_ptr<Job> startJob(JobStart start, JobWork work) {
  std::shared_ptr<Job> job = newJob(newJobId(start.prefix), std::move(start.title), std::move(start.doc));
  // prepare runs before the worker thread exists, so the worker sees whatever prepare set.
  if (start.prepare) start.prepare(*job);
  runJob(job, std::move(start.startError), std::move(work));
  return job;
}

}  // namespace zm
