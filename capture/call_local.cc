/*
 * Serves the host's own call tracks on disk. callCaminhoFaixa checks a recordingId and a kind and
 * maps them to recordings/<id>/<kind>.mp4 inside the workspace, and the chunk and finish handlers
 * both build on it. Chunk uploads hand that path to serveChunk. Finish takes the file lock and
 * cuts the track down to the client's declared byte count when the file holds more. State lists
 * which of the four kinds have a regular file, and it answers id errors as 400 plain text before
 * touching any file.
 */
#include "capture/call_local.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/http_json.h"
#include "base/json_text.h"
#include "base/log.h"
#include "core/workspace.h"

namespace zm {
namespace {

// Size of the track file, or -1 when there is no regular file at the path (links followed).
int64_t trackSize(const std::string& path) {
  struct stat st;
  // stat follows links, so a folder or device at the path counts as missing, the same as a failed
  // stat.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

bool callRecValido(std::string_view id) {
  // 64 bytes in all leaves at most 60 characters after "rec_", and the prefix compare is
  // case-sensitive.
  if (id.size() < 5 || id.size() > 64 || id.substr(0, 4) != "rec_") return false;
  // The tail is never empty here, because size is at least 5. Any byte outside ASCII letters and
  // digits fails, including each byte of a multi-byte UTF-8 letter.
  return std::all_of(id.begin() + 4, id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

const std::array<std::string_view, 4>& callKindsValidos() {
  // This order is the order in which handleCallState lists tracks.
  static const std::array<std::string_view, 4> kinds = {"camera", "mic", "screen", "screenAudio"};
  return kinds;
}

Result<TrackPath> callCaminhoFaixa(std::string_view id, std::string_view kind) {
  if (!callRecValido(id)) return fail("recordingId inválido");
  const auto& kinds = callKindsValidos();
  // Exact, case-sensitive match, so "Mic" is refused.
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) return fail("kind inválido");
  std::string rel = "recordings/" + std::string(id) + "/" + std::string(kind) + ".mp4";
  WorkspacePath wp = safeRel(rel);
  if (!wp.ok) return fail("caminho fora do workspace");
  return TrackPath{wp.abs, rel};
}

void handleCallChunk(http::Request& req, http::Response& res) {
  // An invalid id or kind reaches serveChunk as a failed Result and becomes a 400 there. The
  // offset is checked only after that.
  serveChunk(req, res, callCaminhoFaixa(req.query("recordingId"), req.query("kind")));
}

void handleCallFinish(http::Request& req, http::Response& res) {
  std::string id, kind;
  // Stays 0 when "bytes" is absent, and 0 means no cut.
  int64_t declared = 0;
  std::optional<Json> v = readJSONBody(req);
  bool readable = false;
  if (v) {
    json::Fields f(*v);
    f.str("recordingId", id).str("kind", kind).i64("bytes", declared);
    // False when a field has the wrong type, so "bytes":1.5 or "bytes":"10" both end as "json
    // inválido".
    readable = f.ok();
  }
  if (!readable) {
    http::writeText(res, 400, "json inválido");
    return;
  }
  Result<TrackPath> track = callCaminhoFaixa(id, kind);
  if (!track) {
    http::writeText(res, 400, track.error().text);
    return;
  }
  // Held until return, so a chunk on the same path cannot grow the file between the stat and the
  // truncate.
  PathLocks::Held lock = travaArquivo(track->abs);
  int64_t size = trackSize(track->abs);
  if (size < 0) {
    writeJSONStatus(res, 404, json::jmap({{"error", "faixa_inexistente"}, {"ok", false}}));
    return;
  }
  // Example: 1200 bytes on disk with 1000 declared is cut to 1000, yet the reply still says 1200.
  // A declared value of 0 or below never cuts.
  if (declared > 0 && size > declared) {
    if (::truncate(track->abs.c_str(), declared) != 0) {
      http::writeText(res, 500, osErrorText("truncate " + track->abs, errno));
      return;
    }
  } else if (declared > 0 && size < declared) {
    // A shortfall is only logged, and the file is left as it is; for example, 800 on disk with
    // 1000 declared.
    logf("[call] %s/%s: %lld bytes em disco, esperado %lld", id.c_str(), kind.c_str(), static_cast<long long>(size),
         static_cast<long long>(declared));
  }
  logf("[call] faixa local pronta: %s (%lld bytes)", track->rel.c_str(), static_cast<long long>(size));
  // The size found before any cut, as the client's own bookkeeping expects.
  writeJSON(res, json::jmap({{"ok", true}, {"path", track->rel}, {"tamanho", size}}));
}

void handleCallState(http::Request& req, http::Response& res) {
  std::string id = req.query("recordingId");
  if (!callRecValido(id)) {
    http::writeText(res, 400, "recordingId inválido");
    return;
  }
  std::string dirRel = "recordings/" + id;
  WorkspacePath dir = safeRel(dirRel);
  if (!dir.ok) {
    http::writeText(res, 400, "caminho inválido");
    return;
  }
  Json tracks = Json::array();
  for (std::string_view kind : callKindsValidos()) {
    std::string file = std::string(kind) + ".mp4";
    // A missing kind is skipped rather than treated as an error, so a recording with no folder
    // gets 200 and an empty list.
    int64_t size = trackSize(dir.abs + "/" + file);
    if (size < 0) continue;
    // Every listed track reports bytesAcked equal to bytes, nextPartNumber 1 and status "partial".
    tracks.push_back(json::jmap({
        {"bytes", size},
        {"bytesAcked", size},
        {"key", dirRel + "/" + file},
        {"kind", std::string(kind)},
        {"nextPartNumber", 1},
        {"status", "partial"},
    }));
  }
  writeJSON(res, json::jmap({{"ok", true}, {"recordingId", id}, {"tracks", std::move(tracks)}}));
}

}  // namespace zm
