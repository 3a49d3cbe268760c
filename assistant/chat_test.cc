/*
 * Checks that attaching keeps only files written whole. A multipart form is built by hand, and the
 * handler runs under a file size limit that makes writes past it fail, as on a full disk. Both the
 * reply and the attachment folder are then inspected.
 */
#include "assistant/chat.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_testing.h"
#include "base/json_text.h"
#include "base/testing_files.h"
#include "core/workspace.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;

const std::string kBoundary = "attachTestBoundary";

// Each pair becomes one part of the files field with the given filename, and the closing boundary
// follows the last part.
std::string attachForm(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string body;
  for (const auto& [name, data] : files)
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
  return body + "--" + kBoundary + "--\r\n";
}

// Sends the files to the handler with writes past `limit` bytes of any file failing, as on a
// disk that fills up midway.
Json attachOnSmallDisk(const std::vector<std::pair<std::string, std::string>>& files, rlim_t limit) {
  std::string body = attachForm(files);
  http::testing::Exchange ex("POST", "/api/claude/attach", body);
  ex.req.headers.set("Content-Type", "multipart/form-data; boundary=" + kBoundary);
  ex.req.contentLength = static_cast<int64_t>(body.size());
  {
    // The limit lasts only while the handler runs, so parsing the reply and listing the folder are
    // not limited.
    testing::FileSizeLimit full(limit);
    handleAIAttach(ex.req, ex.res);
  }
  std::optional<Json> reply = json::parseWhole(ex.sink.body);
  EXPECT_TRUE(reply) << ex.sink.body;
  // A reply that is not JSON fails the test and yields a null value for the caller's checks.
  return reply ? *reply : Json();
}

std::vector<std::string> stored(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

TEST(AiAttach, OnlyFilesStoredWholeAreListed) {
  TempDir ws;
  // The workspace root points at the temporary directory, so attachments land in its .ai-attach
  // folder.
  setRoot(ws.path());
  const std::string dir = ws / ".ai-attach";
  const std::string big(200 * 1024, 'b');

  // Only the 200 KiB part exceeds the 64 KiB limit. The parts before and after it are stored and
  // listed in order.
  Json r = attachOnSmallDisk({{"notas.txt", "cabe inteiro"}, {"grande.bin", big}, {"fim.txt", "depois"}}, 64 * 1024);
  ASSERT_EQ(r["ok"], true) << r.dump();
  ASSERT_EQ(r["files"].size(), 2u) << r.dump();
  EXPECT_EQ(r["files"][0]["name"], "notas.txt");
  EXPECT_EQ(r["files"][1]["name"], "fim.txt");
  EXPECT_EQ(readFile(r["files"][0]["path"].get<std::string>()), "cabe inteiro");
  EXPECT_EQ(readFile(r["files"][1]["path"].get<std::string>()), "depois");
  EXPECT_EQ(stored(dir).size(), 2u);  // nothing of the cut file, not even a temporary one

  // When the only part fails, the reply is the failure message, and the folder still holds just
  // the two earlier files.
  Json none = attachOnSmallDisk({{"grande.bin", big}}, 64 * 1024);
  EXPECT_EQ(none, json::jmap({{"message", "nenhum arquivo salvo"}, {"ok", false}}));
  EXPECT_EQ(stored(dir).size(), 2u);
}

}  // namespace
}  // namespace zm
