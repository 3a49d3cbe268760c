/*
 * Maps a take id and track kind to a file under the workspace's projects folder, and serves three
 * endpoints over it. Chunk uploads hand the resolved track path to serveChunk. Finish reads the
 * take id and declared sizes and cuts each longer known track down, holding a lock on that file
 * while it does. If the body has a "projeto" member, finish then writes that member's raw bytes
 * atomically as the project document and syncs the folders. Orphans scans the projects folder for
 * takes with a non-empty screen track and no project document, and adds probe data for each.
 */
#include "capture/rec_local.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/http_json.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "capture/capture_platform.h"
#include "core/file_write.h"
#include "core/layout.h"
#include "core/probe.h"
#include "core/workspace.h"

namespace zm {
namespace {


// The "sizes" member: kind to declared bytes. False when it is not an object of whole numbers
// (a null entry counts as 0, as a missing one would).
bool readSizes(const Json* sizes, std::vector<std::pair<std::string, int64_t>>& out) {
  // A missing "sizes" is not an error: nothing is declared, so finish cuts no track.
  if (sizes == nullptr) return true;
  if (!sizes->is_object()) return false;
  for (const auto& [kind, v] : sizes->items()) {
    int64_t n = 0;
    if (v.is_null()) {
      n = 0;
    } else if (v.is_number_unsigned()) {
      // An unsigned value above INT64_MAX is refused rather than wrapped; 9223372036854775808
      // makes the whole body "json inválido".
      if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
      n = static_cast<int64_t>(v.get<uint64_t>());
    } else if (v.is_number_integer()) {
      n = v.get<int64_t>();
    } else {
      // Floats and strings are refused; the tests show that 1.5, 1e3 and "10" are all rejected.
      return false;
    }
    out.emplace_back(kind, n);
  }
  return true;
}

}  // namespace

bool recSlugValido(std::string_view rec) {
  // The 120-byte cap counts bytes, so a 121-character id fails before any character is checked.
  if (rec.empty() || rec.size() > 120) return false;
  // Only ASCII letters, digits, '-' and '_' pass, so no id can hold '/' or '.'. Each byte of a
  // multi-byte UTF-8 character falls outside these ranges.
  return std::all_of(rec.begin(), rec.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
  });
}

// std::less<> lets find() take a string_view without building a std::string; the static map is
// built once, on first call.
const std::map<std::string, std::string, std::less<>>& recKindFile() {
  static const std::map<std::string, std::string, std::less<>> kinds = {
      {"camera", std::string(layout::kCameraTrack)},
      {"screen", std::string(layout::kScreenTrack)},
  };
  return kinds;
}

// Checks run in order: id, then kind, then workspace containment. A bad id is reported even when
// the kind is bad too. For example, ("r1", "camera") gives rel "projects/r1/camera.webm".
Result<TrackPath> recCaminhoFaixa(std::string_view rec, std::string_view kind) {
  if (!recSlugValido(rec)) return fail("rec inválido");
  auto it = recKindFile().find(kind);
  if (it == recKindFile().end()) return fail("kind inválido");
  std::string rel = std::string(layout::kProjectsDir) + "/" + std::string(rec) + "/" + it->second;
  WorkspacePath wp = safeRel(rel);
  if (!wp.ok) return fail("caminho fora do workspace");
  return TrackPath{wp.abs, rel};
}

void handleRecChunk(http::Request& req, http::Response& res) {
  // A missing rec or kind query reaches recCaminhoFaixa and fails its checks; the Result is passed
  // on whole, failure included.
  serveChunk(req, res, recCaminhoFaixa(req.query("rec"), req.query("kind")));
}

void handleRecFinish(http::Request& req, http::Response& res) {
  // The raw body is kept because the document is later copied byte for byte from it, not
  // re-serialized from the parsed value.
  std::string body;
  std::optional<Json> v = readJSONBody(req, &body);
  std::string rec;
  std::vector<std::pair<std::string, int64_t>> sizes;
  bool readable = false;
  if (v) {
    json::Fields f(*v);
    f.str("rec", rec);
    // "readable" needs the body to parse, any "rec" to be a string, and "sizes" to pass readSizes.
    // A missing rec passes here and is caught by the slug check below.
    readable = f.ok() && readSizes(f.member("sizes"), sizes);
  }
  if (!readable) {
    http::writeText(res, 400, "json inválido");
    return;
  }
  if (!recSlugValido(rec)) {
    http::writeText(res, 400, "rec inválido");
    return;
  }
  std::string dirRel = std::string(layout::kProjectsDir) + "/" + rec;
  WorkspacePath dir = safeRel(dirRel);
  if (!dir.ok) {
    http::writeText(res, 400, "caminho fora do workspace");
    return;
  }

  for (const auto& [kind, declared] : sizes) {
    // Zero or negative sizes declare nothing, so the track keeps its length.
    if (declared <= 0) continue;
    Result<TrackPath> track = recCaminhoFaixa(rec, kind);
    // Kinds without a track file, such as "mic", fall out here.
    if (!track) continue;  // not a local kind
    // The lock is held until the end of this iteration, so it covers both the stat and the
    // truncate.
    PathLocks::Held lock = travaArquivo(track->abs);
    struct stat st;
    // Only shrinks: a missing file, or one no longer than declared, is left alone. For example,
    // 1200 bytes declared as 1000 is cut to 1000, while 800 declared as 1000 stays 800.
    if (::stat(track->abs.c_str(), &st) != 0 || st.st_size <= declared) continue;
    // A failed cut is only logged; the other tracks and the document are still handled and the
    // reply is still 200.
    if (::truncate(track->abs.c_str(), declared) != 0) {
      std::string err = osErrorText("truncate " + track->abs, errno);
      logf("[rec] truncate %s/%s: %s", rec.c_str(), kind.c_str(), err.c_str());
    }
  }

  // Present with any value, null included: the value's own bytes become the document.
  std::optional<std::string_view> doc = json::rawMember(body, "projeto");
  if (doc) {
    // The take folder is created here even when no track ever arrived.
    if (auto r = makeDirs(dir.abs, 0755); !r) {
      http::writeText(res, 500, r.error().text);
      return;
    }
    // The document's bytes exactly as sent, replaced whole: a crash mid-write must leave the
    // old document or the new one, never a torn text that neither opens nor counts as orphan.
    if (auto r = writeFileAtomic(dir.abs + "/" + std::string(layout::kProjectFile), *doc, 0644); !r) {
      http::writeText(res, 500, r.error().text);
      return;
    }
    // The replace flushed the take's folder; a folder made by this finish needs its own entry
    // on the disk too.
    if (auto r = syncFolderChain(dir.abs.substr(0, dir.abs.rfind('/')), root()); !r) {
      http::writeText(res, 500, r.error().text);
      return;
    }
  }
  logf("[rec] gravação local pronta: %s", dirRel.c_str());
  // The reply names the document path even when the body had no "projeto" and nothing was written.
  writeJSON(res, json::jmap({{"dir", dirRel}, {"ok", true}, {"projeto", dirRel + "/" + std::string(layout::kProjectFile)}}));
}

void handleRecOrphans(http::Request& req, http::Response& res) {
  (void)req;
  Json orphans = Json::array();
  // A missing or unreadable projects folder leaves names empty, and the reply is an empty orphans
  // array.
  WorkspacePath projects = safeRel(layout::kProjectsDir);
  std::vector<std::string> names;
  if (projects.ok) {
    if (DIR* d = ::opendir(projects.abs.c_str())) {
      while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
      }
      ::closedir(d);
    }
  }
  // readdir order is unspecified; sorting makes the listing order stable by name.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string dir = projects.abs + "/" + name;
    struct stat st;
    // lstat does not follow links, so a symlink to a take folder is not listed.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!recSlugValido(name)) continue;
    // Any entry with the document's name, even a folder, makes the take a project rather than an
    // orphan.
    if (::lstat((dir + "/" + std::string(layout::kProjectFile)).c_str(), &st) == 0) continue;
    struct stat screen;
    const std::string screenFile = dir + "/" + std::string(layout::kScreenTrack);
    // The take is skipped unless this returns a size above zero; the tests show an empty track and
    // a folder in its place are both skipped. The stat filled in here supplies modifiedAt.
    int64_t bytes = regularFileSize(screenFile, &screen);
    if (bytes <= 0) continue;
    bool hasCamera = regularFileSize(dir + "/" + std::string(layout::kCameraTrack)) > 0;
    VideoProbe probe;
    // When probing fails, the default VideoProbe is reported; the tests show its duration, width
    // and height as 0.
    if (Result<VideoProbe> p = sondarVideo(screenFile, MediaRole::Recording)) probe = *p;
    std::string rel = std::string(layout::kProjectsDir) + "/" + name;
    orphans.push_back(json::jmap({
        {"bytes", bytes},
        {"dir", rel},
        {"durationMs", probe.durMs},
        {"hasCamera", hasCamera},
        {"height", probe.h},
        {"modifiedAt", rfc3339UTC(screen.st_mtime)},
        {"rec", name},
        {"screen", rel + "/" + std::string(layout::kScreenTrack)},
        {"width", probe.w},
    }));
  }
  writeJSON(res, json::jmap({{"ok", true}, {"orphans", std::move(orphans)}}));
}

}  // namespace zm
