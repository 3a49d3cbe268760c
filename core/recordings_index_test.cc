#include "core/recordings_index.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing_files.h"
#include "core/workspace.h"
#include "core/workspace_testing.h"

namespace zm {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

using RecordingsIndexTest = testing::WorkspaceRootTest;

TEST_F(RecordingsIndexTest, AppendKeepsOnlyTheListAndAddsTheEntry) {
  Json entry = renderRecordingEntry("out/v.mp4", 12.9, 1714566896);  // 2024-05-01T12:34:56Z
  EXPECT_EQ(json::encode(entry).value(), "{\"createdAt\":\"2024-05-01T12:34:56Z\",\"file\":\"out/v.mp4\",\"seconds\":12}");
  EXPECT_EQ(renderRecordingEntry("f", -3.7, 0)["seconds"], -3);

  struct Case {
    const char* before;  // nullptr: no index
    const char* after;
  } cases[] = {
      {nullptr, "{\n  \"recordings\": [\n    {\n      \"createdAt\": \"2024-05-01T12:34:56Z\",\n      \"file\": "
                "\"out/v.mp4\",\n      \"seconds\": 12\n    }\n  ]\n}"},
      {"{\"recordings\":\"texto\",\"x\":1}", "{\n  \"recordings\": [\n    {\n      \"createdAt\": "
                                             "\"2024-05-01T12:34:56Z\",\n      \"file\": \"out/v.mp4\",\n      "
                                             "\"seconds\": 12\n    }\n  ]\n}"},
      {"{\"recordings\":[{\"file\":\"a\",\"seconds\":1.0}],\"x\":1}",
       "{\n  \"recordings\": [\n    {\n      \"file\": \"a\",\n      \"seconds\": 1\n    },\n    {\n      "
       "\"createdAt\": \"2024-05-01T12:34:56Z\",\n      \"file\": \"out/v.mp4\",\n      \"seconds\": 12\n    }\n  ]\n}"},
      {"garbage", "{\n  \"recordings\": [\n    {\n      \"createdAt\": \"2024-05-01T12:34:56Z\",\n      \"file\": "
                  "\"out/v.mp4\",\n      \"seconds\": 12\n    }\n  ]\n}"},
  };
  for (const auto& c : cases) {
    fs::remove(at("d/doc.md.recordings.json"));
    if (c.before) writeFile(at("d/doc.md.recordings.json"), c.before);
    fs::create_directories(at("d"));
    appendRecordingToDoc("d/doc.md", entry);
    EXPECT_EQ(readFile(at("d/doc.md.recordings.json")), c.after) << (c.before ? c.before : "(none)");
  }

  // Silent no-ops: a missing folder, an empty path, the root itself.
  appendRecordingToDoc("missing/doc.md", entry);
  appendRecordingToDoc("", entry);
  appendRecordingToDoc("/", entry);
  appendRecordingToDoc(".", entry);
  EXPECT_FALSE(fs::exists(at("missing")));
  EXPECT_EQ(besideRoot(), std::vector<std::string>{"ws"});
}

TEST_F(RecordingsIndexTest, ConcurrentAppendsAndReplacesLoseNoEntry) {
  fs::create_directories(at("d"));
  const int threads = 6, each = 15;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([t] {
      for (int i = 0; i < each; i++)
        appendRecordingToDoc("d/doc.md", json::jmap({{"file", std::to_string(t) + "-" + std::to_string(i)}}));
    });
  }
  for (auto& t : ts) t.join();
  auto v = json::parseWhole(readFile(at("d/doc.md.recordings.json")));
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["recordings"].size(), static_cast<size_t>(threads * each));
}

}  // namespace
}  // namespace zm
