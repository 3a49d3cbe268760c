#include "core/recordings_index.h"

#include <cmath>
#include <cstdint>

#include "base/files.h"
#include "base/text.h"
#include "core/file_write.h"
#include "core/path_locks.h"

namespace zm {

namespace {

// Serialises every read-change-write and replace of one recordings index; entries exist only
// while in use, whatever paths clients send.
PathLocks& indexLocks() {
  static PathLocks* locks = new PathLocks();  // a render may append after main returns
  return *locks;
}

std::string indexPathOf(const WorkspacePath& doc) { return doc.abs + ".recordings.json"; }

std::optional<Json> readIndex(const std::string& indexPath) {
  Result<std::string> text = readWholeFile(indexPath);
  if (!text) return std::nullopt;
  std::optional<Json> v = json::parseWhole(*text);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

Result<> writeIndex(const std::string& indexPath, const Json& list) {
  Json doc = Json::object();
  doc["recordings"] = list.is_null() ? Json(nullptr) : json::asAny(list);
  std::optional<std::string> text = json::encode(doc, 2);
  if (!text) return fail("índice ilegível");
  return writeFileAtomic(indexPath, *text, 0644);
}

}  // namespace

std::optional<WorkspacePath> recordingsDocument(std::string_view docPath) {
  if (docPath.empty()) return std::nullopt;
  WorkspacePath wp = clientPath(docPath);
  if (!wp.ok || wp.rel.empty() || inToolFolder(wp.rel)) return std::nullopt;
  return wp;
}

std::optional<Json> readRecordingsIndex(const WorkspacePath& doc) { return readIndex(indexPathOf(doc)); }

Result<> replaceRecordingsIndex(const WorkspacePath& doc, const Json& list) {
  std::string indexPath = indexPathOf(doc);
  PathLocks::Held lock = indexLocks().lock(indexPath);
  return writeIndex(indexPath, list);
}

void appendRecordingToDoc(const std::string& docPath, const Json& entry) {
  auto doc = recordingsDocument(docPath);
  if (!doc) return;
  std::string indexPath = indexPathOf(*doc);
  PathLocks::Held lock = indexLocks().lock(indexPath);
  Json list = Json::array();
  if (std::optional<Json> idx = readIndex(indexPath)) {
    auto it = idx->find("recordings");
    if (it != idx->end() && it->is_array()) list = std::move(*it);
  }
  list.push_back(entry);
  (void)writeIndex(indexPath, list);  // silent by contract: the render has finished either way
}

Json renderRecordingEntry(const std::string& file, double seconds, std::time_t at) {
  double whole = std::trunc(seconds);
  int64_t secs = std::isfinite(whole) && std::fabs(whole) < 9e18 ? static_cast<int64_t>(whole) : 0;
  return json::jmap({{"createdAt", rfc3339UTC(at)}, {"file", file}, {"seconds", secs}});
}

}  // namespace zm
