// Every background start, when the system cannot give it a thread: the request is still
// answered, and whatever record the work would have ended is ended at once with the reason.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http_testing.h"
#include "base/json_text.h"
#include "base/testing_files.h"
#include "base/testing_log.h"
#include "base/thread.h"
#include "call/import.h"
#include "core/jobs.h"
#include "core/workspace.h"
#include "render/projects.h"
#include "render/render_request.h"
#include "server/ffmpeg_manager.h"
#include "share/share.h"
#include "transcribe/model_download.h"
#include "tests/fake_share_service.h"

namespace zm {
namespace {

// File data for the render and project-save forms; the four leading bytes are built with an
// explicit length, then text follows.
const std::string kWebm = std::string("\x1a\x45\xdf\xa3", 4) + "webm-body";
// Separates every part of the form body and is repeated in the Content-Type header that exchange()
// sets.
const std::string kBoundary = "startTestBoundary";

// A POST exchange carrying a multipart form of text fields and one file.
struct FormPost {
  explicit FormPost(const std::string& path) : path(path) {}
  // Appends one part: the boundary line, Content-Disposition with the name, a blank line, the
  // value and CRLF. Returning *this lets the calls chain.
  FormPost& field(const std::string& name, const std::string& value) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return *this;
  }
  // Like field, but it adds a filename (the name plus ".bin") and an octet-stream type, so the
  // part is read as an uploaded file.
  FormPost& file(const std::string& name, const std::string& data) {
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\"" + name +
            ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
    return *this;
  }
  // The closing "--boundary--" line is added only here, so fields and files can be added in any
  // order first. contentLength is the size of the closed body.
  std::unique_ptr<http::testing::Exchange> exchange() const {
    std::string all = body + "--" + kBoundary + "--\r\n";
    auto ex = std::make_unique<http::testing::Exchange>("POST", path, all);
    ex->req.headers.set("Content-Type", "multipart/form-data; boundary=" + kBoundary);
    ex->req.contentLength = static_cast<int64_t>(all.size());
    return ex;
  }
  std::string path;
  std::string body;
};

// Each test gets a fresh temporary folder as the workspace root, ZV_NO_FFMPEG set, and failing
// thread starts. TearDown undoes these in reverse order.
class NoThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous root is kept so that TearDown can put it back; thread starts are made to fail
    // last, once the rest is in place.
    saved_ = root();
    setRoot(ws_.path());
    setenv("ZV_NO_FFMPEG", "1", 1);
    failThreadStartsForTesting(true);
  }
  void TearDown() override {
    failThreadStartsForTesting(false);
    unsetenv("ZV_NO_FFMPEG");
    setRoot(saved_);
  }

  // The reply names a registered job that has already ended with `error`; its snapshot.
  static Json endedJob(const Json& reply, const std::string& error) {
    EXPECT_EQ(reply["ok"], true);
    // A reply without jobId gives a null job. That is reported as a failure along with the reply's
    // text, and an empty object is returned instead of a snapshot.
    std::shared_ptr<Job> job = reply.contains("jobId") ? jobs().find(reply["jobId"].get<std::string>()) : nullptr;
    if (!job) {
      ADD_FAILURE() << "no job for " << reply.dump();
      return Json::object();
    }
    Json s = job->snapshot();
    EXPECT_EQ(s["phase"], "error");
    EXPECT_EQ(s["error"], error);
    // An endAt above zero shows the record was closed, not only marked as an error.
    EXPECT_GT(job->endAt(), 0);
    return s;
  }

  testing::TempDir ws_;
  std::string saved_;
};

// The reason text that each refused start is expected to end with.
constexpr char kNoThread[] = "Resource temporarily unavailable";

// All rows run in one test, so any download state a row leaves behind is seen by the later rows
// and by the final check.
TEST_F(NoThreads, EveryStartAnswersAndEndsItsRecord) {
  testing::FakeShareService share;
  // The share row publishes this file, named by its path relative to the workspace root.
  testing::writeFile(ws_.path() + "/clip.mp4", "video bytes");

  struct Row {
    const char* what;
    std::function<std::unique_ptr<http::testing::Exchange>()> call;
    // Checks the reply and the record; the log lines written during the call are given.
    std::function<void(const Json& reply, const std::vector<std::string>& log)> check;
  };
  // Each row calls one handler and then checks what it left. Four rows expect an ended job with
  // their own message prefix, the two downloads expect the refusal in the reply itself, and the
  // project save expects a single log line.
  const Row rows[] = {
      {"render",
       [] {
         auto ex = FormPost("/api/video/render")
                       .field("params", R"({"composited":true,"format":"mp4"})")
                       .file("composited", kWebm)
                       .exchange();
         handleVideoRender(ex->req, ex->res);
         return ex;
       },
       [](const Json& reply, const std::vector<std::string>&) {
         endedJob(reply, std::string("O render falhou: ") + kNoThread);
       }},
      {"share",
       [&share] {
         auto ex = std::make_unique<http::testing::Exchange>(
             "POST", "/api/share/publish",
             *json::encode(json::jmap({{"path", "clip.mp4"}, {"roomServer", share.url()}, {"title", "Clip"}})));
         handleSharePublish(ex->req, ex->res);
         return ex;
       },
       [](const Json& reply, const std::vector<std::string>&) {
         Json s = endedJob(reply, std::string("Falha ao enviar o vídeo: ") + kNoThread);
         // The ended record keeps the same link that the reply handed out, even though its upload
         // never started.
         EXPECT_EQ(s["link"], reply["shareUrl"]);
       }},
      {"ffmpeg download",
       [] {
         auto ex = std::make_unique<http::testing::Exchange>("POST", "/api/ffmpeg/download", "");
         serveFFmpegDownload(ex->req, ex->res, "http://127.0.0.1:9/ffmpeg");
         return ex;
       },
       [](const Json& reply, const std::vector<std::string>&) {
         // A refused download answers ok false with the message, and the shared download state is
         // left not running with that same message as its error.
         const std::string msg = std::string("Não consegui iniciar o download: ") + kNoThread;
         EXPECT_EQ(reply, json::jmap({{"message", msg}, {"ok", false}}));
         DownloadProgress::State st = ffmpegDl().get();
         EXPECT_FALSE(st.running);
         EXPECT_EQ(st.err, msg);
       }},
      {"call import",
       [] {
         auto ex = std::make_unique<http::testing::Exchange>(
             "POST", "/api/call/import",
             R"({"recordingId":"rec1","roomServer":"http://127.0.0.1:9"})");
         handleCallImport(ex->req, ex->res);
         return ex;
       },
       [](const Json& reply, const std::vector<std::string>&) {
         endedJob(reply, std::string("Não consegui iniciar a importação da chamada: ") + kNoThread);
       }},
      {"speech model download",
       [] {
         auto ex = std::make_unique<http::testing::Exchange>("POST", "/api/transcribe/download", "");
         serveTranscribeDownload(ex->req, ex->res, "http://127.0.0.1:9/model.bin");
         return ex;
       },
       [](const Json& reply, const std::vector<std::string>&) {
         const std::string msg = std::string("Não consegui iniciar o download: ") + kNoThread;
         EXPECT_EQ(reply, json::jmap({{"message", msg}, {"ok", false}}));
         DownloadProgress::State st = whisperDl().get();
         EXPECT_FALSE(st.running);
         EXPECT_EQ(st.err, msg);
       }},
      {"proxy pre-build after a project save",
       [] {
         auto ex = FormPost("/api/video/project")
                       .field("dir", "projects/p1")
                       .field("projeto", "{}")
                       .file("screen", kWebm)
                       .exchange();
         handleVideoProjectSave(ex->req, ex->res);
         return ex;
       },
       [](const Json& reply, const std::vector<std::string>& log) {
         EXPECT_EQ(reply["ok"], true);
         EXPECT_EQ(log, std::vector<std::string>{std::string("[proxy] pregen não iniciado: ") + kNoThread});
       }},
  };
  // SCOPED_TRACE names the row in any failure. The log is captured only while the handler runs, so
  // each check sees just its own call's lines.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::unique_ptr<http::testing::Exchange> ex;
    std::vector<std::string> log;
    {
      testing::LogCapture capture;
      ex = row.call();
      log = capture.lines();
    }
    // Every start answers 200 with parseable JSON, even when its work could not begin.
    EXPECT_EQ(ex->sink.status, 200);
    std::optional<Json> reply = json::parseWhole(ex->sink.body);
    ASSERT_TRUE(reply.has_value()) << ex->sink.body;
    row.check(*reply, log);
  }
  // A refused download is over: the next request may start one.
  EXPECT_TRUE(ffmpegDl().begin());
  ffmpegDl().finish("");
}

}  // namespace
}  // namespace zm
