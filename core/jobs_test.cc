/*
 * Checks the job module against a hand-moved clock and real child processes. FakeClock supplies
 * nanosecond-exact times, which is how the tests pin id digits, second truncation and the 600 s
 * pruning boundary. Job tests drive the setters, finish and cancel directly and compare snapshots.
 * The kill tests start sleep and true to show which processes cancel signals. The last group runs
 * workers through runJob and startJob on the process-wide registry and waits for them to end by
 * polling endAt.
 */
#include "core/jobs.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread.h"

namespace zm {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// A clock the test moves by hand.
struct FakeClock {
  // Atomic because the clock lambda may be read on other threads while the test calls set.
  std::atomic<int64_t> ns{0};
  // For example, set(T0 + 10, 900000000) places the clock at T0 + 10.9 s.
  void set(int64_t s, int64_t extraNs = 0) { ns = s * 1000000000LL + extraNs; }
  JobClock fn() {
    // Captures this, so the FakeClock must outlive every registry and job built with fn().
    return [this] { return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(ns.load()))); };
  }
};

// A Unix second used as the base time; startAt and endAt are compared against it.
const int64_t T0 = 1700000000;

TEST(JobId, Base36Table) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0"}, {9, "9"}, {10, "a"}, {35, "z"}, {36, "10"}, {1295, "zz"},
      // A present-day time in nanoseconds has twelve digits.
      {1700000000123456789LL, "cwyvpeni7w9h"},
  };
  // Streams n alongside any failure, so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(base36(c.n), c.want) << c.n;
}

TEST(JobId, PrefixPlusNanosecondsAndStrictlyIncreasing) {
  FakeClock clock;
  clock.set(1700000000, 123456789);
  JobRegistry reg(clock.fn());
  std::string a = reg.newId("rnd-");
  // The clock matches the last Base36Table case exactly, so the digits after the prefix are that
  // case's expected text.
  EXPECT_EQ(a, "rnd-cwyvpeni7w9h");
  // The clock did not move: the next ids still differ and grow (as numbers, and as text, since
  // they keep the same length).
  std::string b = reg.newId("rnd-");
  std::string c = reg.newId("call-");
  // Both calls read the same nanosecond, so b is a's number plus 1 and c is plus 2. The counter
  // belongs to the registry, not to the prefix.
  EXPECT_EQ(b, "rnd-cwyvpeni7w9i");
  EXPECT_EQ(c, "call-cwyvpeni7w9j");
  // A clock that steps back does not make ids go back either.
  clock.set(1600000000);
  // The earlier reading is not above lastIdNs_, so the id is the last one plus 1. As text it is
  // still greater because it keeps the same prefix and length.
  EXPECT_GT(reg.newId("rnd-"), b);
}

TEST(JobId, UniqueAcrossThreadsInOneNanosecond) {
  FakeClock clock;
  clock.set(T0);
  JobRegistry reg(clock.fn());
  std::vector<std::vector<std::string>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      // 8 threads × 500 calls read a frozen clock, so uniqueness depends only on idMu_ and the
      // bump past lastIdNs_.
      for (int i = 0; i < 500; i++) got[t].push_back(reg.newId("rnd-"));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  // All 4000 ids must be distinct.
  EXPECT_EQ(all.size(), 8u * 500u);
}

TEST(Job, StartsRenderingAndSnapshotHasTheTenKeysInByteOrder) {
  FakeClock clock;
  // 999999999 ns past T0 still truncates to startAt T0.
  clock.set(T0, 999999999);
  JobRegistry reg(clock.fn());
  auto job = reg.create("rnd-x", "Meu vídeo", "docs/a.md");
  Json s = job->snapshot();
  std::vector<std::string> keys;
  for (auto& [k, v] : s.items()) keys.push_back(k);
  // The keys come back sorted bytewise, whatever order jmap was given.
  EXPECT_EQ(keys, (std::vector<std::string>{"doc", "endAt", "error", "file", "id", "link", "pct", "phase",
                                            "startAt", "title"}));
  EXPECT_EQ(json::encode(s).value(),
            "{\"doc\":\"docs/a.md\",\"endAt\":0,\"error\":\"\",\"file\":\"\",\"id\":\"rnd-x\",\"link\":\"\","
            "\"pct\":0,\"phase\":\"rendering\",\"startAt\":1700000000,\"title\":\"Meu vídeo\"}");
}

TEST(Job, PercentIsClampedAndMayGoDown) {
  JobRegistry reg;
  auto job = reg.create("rnd-p", "", "");
  struct Case {
    int in, want;
  } cases[] = {{-5, 0}, {130, 100}, {70, 70}, {20, 20}, {100, 100}, {0, 0}, {INT32_MIN, 0}, {INT32_MAX, 100}};
  for (const auto& c : cases) {
    job->setPct(c.in);
    EXPECT_EQ(job->pct(), c.want) << c.in;
  }
}

TEST(Job, FinishPhaseTable) {
  struct Case {
    const char* name;
    bool cancelFirst;
    const char* err;
    const char* wantPhase;
    int wantPct;
  } cases[] = {
      {"ok", false, "", "done", 100},
      {"error keeps pct", false, "exit status 1", "error", 40},
      {"canceled, worker ran to the end", true, "", "canceled", 40},
      {"canceled wins over error", true, "signal: killed", "canceled", 40},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    clock.set(T0);
    JobRegistry reg(clock.fn());
    auto job = reg.create("rnd-f", "", "");
    // 40 is set first so the table shows that only "done" raises pct to 100.
    job->setPct(40);
    job->setPhase("encoding");
    if (c.cancelFirst) job->cancel();
    // The job ends at T0 + 5.7 s, which the snapshot records as endAt T0 + 5.
    clock.set(T0 + 5, 700000000);
    job->finish("out/v.mp4", c.err);
    Json s = job->snapshot();
    EXPECT_EQ(s["phase"], c.wantPhase) << c.name;
    EXPECT_EQ(s["pct"], c.wantPct) << c.name;
    EXPECT_EQ(s["file"], "out/v.mp4") << c.name;
    EXPECT_EQ(s["error"], c.err) << c.name;
    EXPECT_EQ(s["endAt"], T0 + 5) << c.name;
    EXPECT_EQ(s["startAt"], T0) << c.name;
  }
}

TEST(Job, CancelAfterDoneChangesNothingVisible) {
  JobRegistry reg;
  auto job = reg.create("rnd-d", "", "");
  job->finish("a.mp4", "");
  Json before = job->snapshot();
  job->cancel();
  EXPECT_TRUE(job->isCanceled());
  EXPECT_EQ(job->snapshot(), before);
  EXPECT_EQ(before["phase"], "done");
  EXPECT_EQ(before["pct"], 100);
}

TEST(JobRegistry, PruneBoundaryIsSubSecondAfterTheEndSecondBegan) {
  FakeClock clock;
  clock.set(T0);
  JobRegistry reg(clock.fn());
  auto old = reg.create("rnd-old", "", "");
  auto running = reg.create("rnd-running", "", "");
  // The end time is T0 + 10.9 s, but endAt stores T0 + 10, so the 600 s window is measured from T0
  // + 10.000.
  clock.set(T0 + 10, 900000000);  // ends late in second T0+10
  old->finish("", "");
  ASSERT_EQ(old->endAt(), T0 + 10);

  // Exactly 600 s after second T0+10 began: still listed.
  clock.set(T0 + 610);
  // The clock is exactly 600 s after T0 + 10, which is not more than 600 s, so the create keeps
  // rnd-old.
  reg.create("rnd-a", "", "");
  EXPECT_NE(reg.find("rnd-old"), nullptr);
  // One nanosecond later: gone. The running job is never pruned.
  clock.set(T0 + 610, 1);
  // 600 s plus 1 ns is more than 600 s, so this create prunes rnd-old, while rnd-running, with
  // endAt 0, stays.
  reg.create("rnd-b", "", "");
  EXPECT_EQ(reg.find("rnd-old"), nullptr);
  EXPECT_NE(reg.find("rnd-running"), nullptr);
  // Without new jobs nothing else removes anything, however late.
  clock.set(T0 + 100000);
  // Ending a job triggers no pruning, so running, rnd-a and rnd-b remain: three records.
  running->finish("", "x");
  EXPECT_EQ(reg.size(), 3u);
}

TEST(JobRegistry, JustCreatedJobThatAlreadyEndedLongAgoCannotExist) {
  // Pruning runs after storing the new job; a fresh job has endAt 0 and must survive it.
  FakeClock clock;
  clock.set(T0);
  JobRegistry reg(clock.fn());
  // Pruning skips endAt 0, so a job stored just before the prune always survives it.
  auto j = reg.create("rnd-new", "", "");
  EXPECT_EQ(reg.find("rnd-new"), j);
}

TEST(JobRegistry, SameIdReplacesTheOldRecord) {
  JobRegistry reg;
  auto first = reg.create("rnd-same", "um", "");
  auto second = reg.create("rnd-same", "dois", "");
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg.find("rnd-same"), second);
  // first is no longer in the map; changes to it never reach snapshots.
  first->setPhase("ignored");  // the old worker goes on, unseen
  Json list = reg.snapshots("");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "dois");
}

TEST(JobRegistry, ListsNewestStartFirstAndFilterByPrefix) {
  FakeClock clock;
  JobRegistry reg(clock.fn());
  // Times are set out of creation order, so the expected list shows sorting by startAt rather than
  // by insertion.
  clock.set(T0 + 1);
  reg.create("call-1", "", "");
  clock.set(T0 + 3);
  reg.create("rnd-1", "", "");
  clock.set(T0 + 2);
  reg.create("share-1", "", "");
  reg.create("share-2", "", "");  // same second as share-1

  auto ids = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s["id"]);
    return out;
  };
  EXPECT_EQ(ids(reg.snapshots("")), (std::vector<std::string>{"rnd-1", "share-2", "share-1", "call-1"}));
  EXPECT_EQ(ids(reg.snapshots("share-")), (std::vector<std::string>{"share-2", "share-1"}));
  Json none = reg.snapshots("nada-");
  EXPECT_TRUE(none.is_array());
  EXPECT_EQ(json::encode(none).value(), "[]");
  // A fresh, empty registry also encodes as an empty array.
  EXPECT_EQ(json::encode(JobRegistry().snapshots("")).value(), "[]");
}

// The kill rules, with real processes.
Command tool(std::string program, std::vector<std::string> args) {
  Command cmd;
  cmd.program = std::move(program);
  cmd.args = std::move(args);
  return cmd;
}

std::shared_ptr<Child> startSleep() {
  auto c = Child::start(tool("sleep", {"30"}), StdioPlan{Stdio::Null, Stdio::Null, Stdio::Null});
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
  if (!c) return nullptr;
  return std::shared_ptr<Child>(std::move(*c));
}

TEST(JobKill, CancelKillsTheRegisteredProcess) {
  JobRegistry reg;
  auto job = reg.create("rnd-k1", "", "");
  auto child = startSleep();
  ASSERT_NE(child, nullptr);
  job->setCmd(child);
  job->cancel();
  ExitStatus st = child->wait();  // returns at once only because of the kill
  EXPECT_EQ(st.signal, SIGKILL);
  // Unregisters before finishing, as a worker would after its tool run.
  job->setCmd(nullptr);
  // Whatever error text the exit status gives, finish reports "canceled".
  job->finish("", st.error() ? st.error()->text : "");
  EXPECT_EQ(job->phase(), "canceled");
}

TEST(JobKill, RegisteringOnACanceledJobKillsAtOnce) {
  JobRegistry reg;
  auto job = reg.create("rnd-k2", "", "");
  job->cancel();
  auto child = startSleep();
  ASSERT_NE(child, nullptr);
  // setCmd finds canceled_ already set and kills the new process at once.
  job->setCmd(child);
  EXPECT_EQ(child->wait().signal, SIGKILL);
}

TEST(JobKill, UnregisteredAndReapedProcessesAreLeftAlone) {
  JobRegistry reg;
  auto job = reg.create("rnd-k3", "", "");

  // Unregistered before the cancel: the process goes on running.
  auto alive = startSleep();
  ASSERT_NE(alive, nullptr);
  job->setCmd(alive);
  job->setCmd(nullptr);
  // cmd_ is null by now, so cancel has nothing to kill.
  job->cancel();
  EXPECT_FALSE(alive->exited());
  // Killed here so the sleep does not keep running for 30 s after the test.
  alive->kill();
  EXPECT_EQ(alive->wait().signal, SIGKILL);

  // A process that ended and was reaped while still registered: cancel must not fail or signal
  // anything (its pid may already belong to another process).
  auto job2 = reg.create("rnd-k4", "", "");
  auto quick = Child::start(tool("true", {}), StdioPlan{Stdio::Null, Stdio::Null, Stdio::Null});
  ASSERT_TRUE(quick.has_value());
  std::shared_ptr<Child> done(std::move(*quick));
  job2->setCmd(done);
  EXPECT_TRUE(done->wait().ok());
  // The child was already reaped by wait; cancel still calls kill on it, which must send nothing.
  job2->cancel();
  EXPECT_TRUE(done->wait().ok());  // status unchanged
}

TEST(Job, ConcurrentWorkersListersAndCancelsDoNotDeadlock) {
  JobRegistry reg;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; i++) {
        // Ids come from newId, so each create adds a new record; find then returns that same job,
        // and every job is canceled before it finishes.
        auto job = reg.create(reg.newId("rnd-"), "t", std::to_string(t));
        job->setPct(i);
        job->setPhase("x");
        if (auto other = reg.find(job->id())) other->cancel();
        job->finish("", "");
      }
    });
  }
  // Lists concurrently, taking the registry lock and then each job's lock while workers hold job
  // locks alone; this exercises the lock order.
  threads.emplace_back([&] {
    while (!stop) reg.snapshots("rnd-");
  });
  // Joins the four workers; the last thread is the lister, stopped afterwards.
  for (size_t i = 0; i + 1 < threads.size(); i++) threads[i].join();
  stop = true;
  threads.back().join();
  Json all = reg.snapshots("");
  // 4 × 300 records, none pruned, since with the real clock no job has been ended for 600 s.
  EXPECT_EQ(all.size(), 1200u);
  for (const auto& s : all) EXPECT_EQ(s["phase"], "canceled");
}


// ---- starting workers ----

// Waits (bounded) until the job has ended.
bool waitEnded(const Job& job) {
  // Polls every 5 ms, up to 2000 times, about 10 s.
  for (int i = 0; i < 2000 && job.endAt() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return job.endAt() != 0;
}

// Notes, when destroyed, whether the job had already ended: a worker's resources (a temporary
// folder) must be gone before anyone can see the job end.
struct EndProbe {
  std::shared_ptr<Job> job;
  std::shared_ptr<std::atomic<int>> endedAtDestruction;
  EndProbe(std::shared_ptr<Job> j, std::shared_ptr<std::atomic<int>> out) : job(std::move(j)), endedAtDestruction(std::move(out)) {}
  // A moved-from probe is left with a null job, so only the final copy records anything when
  // destroyed.
  EndProbe(EndProbe&& o) noexcept = default;
  ~EndProbe() {
    if (job) endedAtDestruction->store(job->endAt() != 0 ? 1 : 0);
  }
};

TEST(RunJob, FinishesWithTheOutcomeAfterTheWorkerIsGone) {
  struct Case {
    JobOutcome outcome;
    bool cancel;
    const char* phase;
  } cases[] = {
      {{"out/v.mp4", ""}, false, "done"},
      {{"", "O render falhou: x"}, false, "error"},
      {{"", ""}, true, "canceled"},
  };
  for (const Case& c : cases) {
    auto job = newJob(newJobId("tst-"), "t", "");
    if (c.cancel) job->cancel();
    // -1 means no probe holding a job has been destroyed yet.
    auto ended = std::make_shared<std::atomic<int>>(-1);
    // The probe lives in the work's captures; runJob destroys the work before finish, so the probe
    // must see endAt still 0.
    runJob(job, "never: ", [probe = EndProbe(job, ended), o = c.outcome](Job& j) {
      j.setPhase("working");
      return o;
    });
    ASSERT_TRUE(waitEnded(*job)) << c.phase;
    Json s = job->snapshot();
    EXPECT_EQ(s["phase"], c.phase);
    EXPECT_EQ(s["file"], c.outcome.file);
    EXPECT_EQ(s["error"], c.outcome.err);
    EXPECT_EQ(ended->load(), 0) << "the worker's captures outlived the job's end";
  }
}

TEST(RunJob, WithoutAThreadTheJobEndsAtOnceAndTheWorkNeverRuns) {
  auto job = newJob(newJobId("tst-"), "t", "");
  bool ran = false;
  auto ended = std::make_shared<std::atomic<int>>(-1);
  // Makes the next thread start fail, so runJob takes its no-thread path.
  failThreadStartsForTesting(true);
  runJob(job, "Falha ao enviar o vídeo: ", [&ran, probe = EndProbe(job, ended)](Job&) {
    ran = true;
    return JobOutcome{};
  });
  failThreadStartsForTesting(false);
  EXPECT_FALSE(ran);
  // The work was destroyed, without running, before the job was finished.
  EXPECT_EQ(ended->load(), 0);
  Json s = job->snapshot();
  EXPECT_EQ(s["phase"], "error");
  // The expected text is startError followed by the reason for the failed start.
  EXPECT_EQ(s["error"], "Falha ao enviar o vídeo: Resource temporarily unavailable");
  EXPECT_GT(job->endAt(), 0);
}

TEST(StartJob, RegistersUnderThePrefixAndPreparesBeforeTheWorker) {
  std::atomic<bool> sawPrepared{false};
  std::shared_ptr<Job> job = startJob(
      JobStart{.prefix = "tst-start-",
               .title = "T",
               .doc = "d.md",
               .startError = "",
               .prepare = [](Job& j) { j.setLink("http://x/s"); }},
      [&](Job& j) {
        // The worker checks that the link set by prepare is already in place when it runs.
        sawPrepared = j.snapshot()["link"] == "http://x/s";
        return JobOutcome{"f", ""};
      });
  ASSERT_TRUE(job);
  EXPECT_TRUE(job->id().starts_with("tst-start-"));
  // startJob registers the job in the process-wide registry under a fresh id.
  EXPECT_EQ(jobs().find(job->id()), job);
  ASSERT_TRUE(waitEnded(*job));
  EXPECT_TRUE(sawPrepared.load());
  EXPECT_EQ(job->snapshot()["title"], "T");
  EXPECT_EQ(job->snapshot()["doc"], "d.md");
  EXPECT_EQ(job->phase(), "done");
}

}  // namespace
}  // namespace zm
