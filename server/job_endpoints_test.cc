/*
 * Tests both endpoints against the process-wide registry, so each job gets a fresh id under its
 * own prefix, and the checks look for those ids rather than counting jobs.
 */
#include "server/job_endpoints.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/http_testing.h"
#include "base/json_text.h"
#include "core/jobs.h"

namespace zm {
namespace {

// The endpoints, over the process-wide registry.
TEST(JobEndpoints, CancelRepliesTable) {
  auto running = newJob(newJobId("tst-"), "a", "");
  auto ended = newJob(newJobId("tst-"), "b", "");
  // Ended before the cancel; it still answers ok true, yet its phase stays "done".
  ended->finish("f.mp4", "");
  struct Case {
    std::string body;
    const char* want;
  } cases[] = {
      {"", "{\"ok\":false}\n"},
      {"{}", "{\"ok\":false}\n"},
      {"null", "{\"ok\":false}\n"},
      {"{\"id\":\"\"}", "{\"ok\":false}\n"},
      {"{\"id\":5}", "{\"ok\":false}\n"},
      {"[\"x\"]", "{\"ok\":false}\n"},
      {"{\"id\":\"tst-nao-existe\"}", "{\"ok\":false}\n"},
      {"{\"ID\":\"" + running->id() + "\"} trailing", "{\"ok\":true}\n"},
      {"{\"id\":\"" + ended->id() + "\"}", "{\"ok\":true}\n"},
  };
  // Every reply has status 200; a failure shows only in the body.
  for (const auto& c : cases) {
    http::testing::Exchange ex("POST", "/api/video/job/cancel", c.body);
    handleRenderJobCancel(ex.req, ex.res);
    EXPECT_EQ(ex.sink.status, 200) << c.body;
    EXPECT_EQ(ex.sink.body, c.want) << c.body;
  }
  // The row using "ID" and trailing text still reached the running job, so the key match ignores
  // case and text after the value is not read.
  EXPECT_TRUE(running->isCanceled());
  EXPECT_EQ(ended->phase(), "done");
}

TEST(JobEndpoints, JobsListsEveryKind) {
  auto r = newJob(newJobId("rnd-"), "r", "doc.md");
  auto c = newJob(newJobId("call-"), "c", "");
  auto s = newJob(newJobId("share-"), "s", "");
  http::testing::Exchange ex("GET", "/api/video/jobs?x=1");
  handleRenderJobs(ex.req, ex.res);
  auto v = json::parseWhole(ex.sink.body);
  ASSERT_TRUE(v.has_value()) << ex.sink.body;
  ASSERT_TRUE((*v)["jobs"].is_array());
  std::set<std::string> ids;
  for (const auto& j : (*v)["jobs"]) ids.insert(j["id"].get<std::string>());
  EXPECT_TRUE(ids.count(r->id()) && ids.count(c->id()) && ids.count(s->id())) << ex.sink.body;
  // snapshotJobsComPrefixo keeps only ids with the given prefix, unlike the endpoint, which passes
  // the empty prefix.
  Json shares = snapshotJobsComPrefixo("share-");
  for (const auto& j : shares) EXPECT_EQ(j["id"].get<std::string>().rfind("share-", 0), 0u);
}

}  // namespace
}  // namespace zm
