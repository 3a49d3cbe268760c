/*
 * Reads the import request body and the room server's manifest reply into plain records, and
 * builds the manifest's URL. From a read manifest it then prepares the import tracks, each with a
 * unique id and either a local file, a pending download or a reason it is missing. Each JSON
 * reader fills its record through a json::Fields chain and checks ok() once at the end; a nested
 * reader that fails calls invalidate() on its parent, so the whole document is refused. Manifest
 * times are clamped right after reading, and judgeManifestReply decides in order: HTTP status,
 * then the envelope, then its ok flag.
 */
#include "call/manifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "base/files.h"
#include "base/http.h"
#include "base/text.h"
#include "core/work_files.h"

namespace zm {

namespace {

// Serves both the "mouse" and the "clicks" lists, since a click carries the same t, x, y fields as
// a movement sample.
void readMouse(json::Fields& f, AmostraMouse& out) {
  f.f64("t", out.t).f64("x", out.x).f64("y", out.y);
}

void readSegment(json::Fields& f, CallSegment& out) {
  f.f64("startEpochMs", out.startEpochMs).f64("firstTimestampUs", out.firstTimestampUs).i64("byteOffset", out.byteOffset);
}

void readClock(json::Fields& f, ClockSample& out) {
  f.f64("epochMs", out.epochMs).f64("offset", out.offset).f64("rtt", out.rtt);
}

void readTrack(json::Fields& f, CallTrack& t) {
  f.str("kind", t.kind)
      .str("role", t.role)
      .str("participant", t.participant)
      .str("name", t.name)
      .str("codec", t.codec)
      .i64("width", t.width)
      .i64("height", t.height)
      .f64("fps", t.fps)
      .i64("sampleRate", t.sampleRate)
      .i64("channels", t.channels)
      .i64("bitrate", t.bitrate)
      .f64("durationMs", t.durationMs)
      .f64("firstFrameEpochMs", t.firstFrameEpochMs);
  f.list("segments", t.segments, readSegment);
  f.i64("droppedFrames", t.droppedFrames).f64("clockOffsetMs", t.clockOffsetMs).f64("clockRttMs", t.clockRttMs);
  f.list("clockSamples", t.clockSamples, readClock);
  f.i64("bytes", t.bytes)
      .str("key", t.key)
      .str("downloadUrl", t.downloadUrl)
      .str("uploadStatus", t.uploadStatus)
      .str("localPath", t.localPath);
}

// `v` within ±limit; a value that is not a number counts as not given.
double clampTime(double v, double limit) { return std::isnan(v) ? 0 : std::clamp(v, -limit, limit); }

// Runs after every field is read, so later sums and roundings only see bounded values: a
// durationMs of 1e300 becomes 86,400,000 and a NaN becomes 0. firstTimestampUs is in microseconds,
// hence its bound times 1000.
void clampTimes(CallManifest& m) {
  m.recordingStartEpochMs = clampTime(m.recordingStartEpochMs, kMaxInstantMs);
  for (CallTrack& t : m.tracks) {
    t.durationMs = clampTime(t.durationMs, kMaxDurationMs);
    t.firstFrameEpochMs = clampTime(t.firstFrameEpochMs, kMaxInstantMs);
    t.clockOffsetMs = clampTime(t.clockOffsetMs, kMaxDurationMs);
    t.clockRttMs = clampTime(t.clockRttMs, kMaxDurationMs);
    for (CallSegment& s : t.segments) {
      s.startEpochMs = clampTime(s.startEpochMs, kMaxInstantMs);
      s.firstTimestampUs = clampTime(s.firstTimestampUs, kMaxInstantMs * 1000);
    }
    for (ClockSample& c : t.clockSamples) {
      c.epochMs = clampTime(c.epochMs, kMaxInstantMs);
      c.offset = clampTime(c.offset, kMaxDurationMs);
      c.rtt = clampTime(c.rtt, kMaxDurationMs);
    }
  }
}

// Clamps even when reading failed, and passes the Fields verdict back so readEnvelope can
// invalidate its own Fields.
bool readManifest(const Json& v, CallManifest& m) {
  json::Fields f(v);
  f.str("roomId", m.roomId).str("recordingId", m.recordingId).f64("recordingStartEpochMs", m.recordingStartEpochMs);
  f.list("tracks", m.tracks, readTrack);
  clampTimes(m);
  return f.ok();
}

// Upper-case letters are absent because sanitizarNome lower-cases ASCII before asking.
bool nameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// ---- The import request ------------------------------------------------------------------

std::optional<CallImportReq> readImportRequest(const Json& v) {
  CallImportReq r;
  json::Fields f(v);
  f.str("recordingId", r.recordingId).str("roomServer", r.roomServer).str("machineId", r.machineId);
  f.list("mouse", r.mouse, readMouse);
  f.list("clicks", r.clicks, readMouse);
  // A null or absent "telaNativa" leaves the optional empty. A present object is read with its own
  // Fields, and its failure refuses the whole request.
  if (const Json* t = f.member("telaNativa")) {
    TelaNativaReq tela;
    json::Fields tf(*t);
    tf.str("path", tela.path).f64("inicioMs", tela.inicioMs);
    if (!tf.ok()) f.invalidate();
    r.telaNativa = std::move(tela);
  }
  if (!f.ok()) return std::nullopt;
  return r;
}

Result<std::string> recordingNameOf(std::string_view recordingId) {
  // baseName drops trailing "/" and keeps the last element: "  a/b/  " gives "b", while "x/.."
  // gives ".." and is refused. "a\b" passes baseName whole and is caught by the backslash check.
  std::string rec = baseName(trimSpace(recordingId));
  // A reserved name would make the recording's folder look like one of the server's work folders.
  if (rec.empty() || rec == "." || rec == ".." || rec.find_first_of("/\\") != std::string::npos ||
      isReservedName(rec))
    return fail("recordingId inválido");
  return rec;
}

std::string baseRoomServer(std::string_view roomServer) {
  std::string s = trimSpace(roomServer);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string finalManifestUrl(std::string_view roomServer, std::string_view rec) {
  // The name never holds "/" (recordingNameOf refuses it), so the path escape keeps it one segment.
  return baseRoomServer(roomServer) + "/api/recordings/" + http::escapeURLPath(rec) + "/final";
}

// ---- The manifest ------------------------------------------------------------------------

double CallTrack::duracaoMs() const {
  if (durationMs > 0) return durationMs;
  // Uses the first and last entries as they stand: starts 1000, 4000, 9000 give 8000, and the last
  // segment's own length is not counted.
  if (segments.size() >= 2) return segments.back().startEpochMs - segments.front().startEpochMs;
  return 0;
}

std::optional<ManifestEnvelope> readEnvelope(std::string_view body) {
  // Trailing text after the object is refused, so a reply cut at kManifestCap or followed by other
  // bytes gives nullopt instead of a partial record.
  std::optional<Json> v = json::parseWhole(body);
  if (!v || !v->is_object()) return std::nullopt;
  ManifestEnvelope e;
  json::Fields f(*v);
  f.boolean("ok", e.ok).str("message", e.message).str("error", e.error);
  if (const Json* m = f.member("manifest")) {
    if (!readManifest(*m, e.manifest)) f.invalidate();
  }
  if (!f.ok()) return std::nullopt;
  return e;
}

double menorPrimeiroFrame(const CallManifest& m) {
  // 0 doubles as "none yet", and tracks with firstFrameEpochMs <= 0 are skipped: 0, 1000, 900 give
  // 900.
  double best = 0;
  for (const CallTrack& t : m.tracks)
    if (t.firstFrameEpochMs > 0 && (best == 0 || t.firstFrameEpochMs < best)) best = t.firstFrameEpochMs;
  return best;
}

// ---- Fetching the manifest ---------------------------------------------------------------

std::chrono::seconds backoff(int attemptsDone) { return std::chrono::seconds(int64_t{1} << attemptsDone); }

ManifestVerdict judgeManifestReply(int status, std::string_view statusLine, std::string_view body) {
  // next starts as Stop, so an unreadable body or a refusal with status 200 ends the fetch at
  // once. Only non-200 statuses outside 4xx are retried, 204 and redirects included.
  ManifestVerdict d;
  if (status != 200) {
    d.next = status >= 400 && status <= 499 ? ManifestVerdict::Stop : ManifestVerdict::Retry;
    d.error = "HTTP " + std::string(statusLine);
    return d;
  }
  std::optional<ManifestEnvelope> e = readEnvelope(body);
  if (!e) {
    d.error = "resposta ilegível do room-server";
    return d;
  }
  if (!e->ok) {
    // message wins over error, and a fixed text covers the case where both are empty.
    d.error = !e->message.empty() ? e->message : !e->error.empty() ? e->error : "o room-server recusou o pedido";
    return d;
  }
  d.next = ManifestVerdict::Success;
  d.manifest = std::move(e->manifest);
  return d;
}

// ---- Import tracks -----------------------------------------------------------------------

std::string sanitizarNome(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    // A return of 0 marks an invalid byte. It becomes one "-" and advances a single byte, so "a",
    // two invalid bytes and "b" give "a--b".
    size_t n = utf8CharAt(s, i, cp);
    if (n == 0) {
      out += '-';
      i++;
      continue;
    }
    i += n;
    // Only ASCII letters are lower-cased; every other non-ASCII character becomes "-" below, so
    // "João" gives "jo-o".
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    if (cp == 0x212A) {  // KELVIN SIGN lower-cases to a plain "k"
      cp = 'k';
    } else if (cp == 0x0130) {  // capital I with dot: "i" and a combining dot
      out += 'i';
      out += '-';
      continue;
    }
    out += cp < 0x80 && nameByte(static_cast<char>(cp)) ? static_cast<char>(cp) : '-';
  }
  // White space at either end has become "-" as well, so one trim covers both.
  size_t a = out.find_first_not_of('-');
  if (a == std::string::npos) return "faixa";
  size_t b = out.find_last_not_of('-');
  return out.substr(a, b - a + 1);
}

std::vector<std::string> trackIds(const std::vector<CallTrack>& tracks) {
  std::vector<std::string> ids;
  std::map<std::string, int> counts;
  std::set<std::string> taken;
  for (const CallTrack& t : tracks) {
    std::string base = sanitizarNome(t.role.empty() ? t.participant : t.role) + "-" + sanitizarNome(t.kind);
    // counts holds the next suffix per base, and taken holds every id handed out. A kind such as
    // "mic-2" can make a base equal an earlier numbered id, so the loop skips forward: guest-mic,
    // guest-mic-2, guest-mic give guest-mic, guest-mic-2, guest-mic-3.
    int& n = counts[base];
    n++;
    std::string id = n == 1 ? base : base + "-" + std::to_string(n);
    while (taken.contains(id)) id = base + "-" + std::to_string(++n);
    taken.insert(id);
    ids.push_back(std::move(id));
  }
  return ids;
}

std::string resolverCaminhoLocal(const std::string& root, std::string_view path) {
  if (trimSpace(path).empty()) return "";
  std::string candidate;
  // An absolute path is used as given. A relative one has "\" turned into "/" and is cleaned under
  // a leading "/", so ".." cannot climb above root: "../../recordings/r/camera.mp4" maps to root +
  // "/recordings/r/camera.mp4".
  if (path.starts_with("/")) {
    candidate = std::string(path);
  } else {
    std::string p(path);
    for (char& c : p)
      if (c == '\\') c = '/';
    std::string rel = cleanSlashPath("/" + p);
    candidate = rel == "/" ? root : root + rel;
  }
  // A NUL byte would cut the path at the C calls, so such a path is refused before realPathOf and
  // stat.
  if (candidate.find('\0') != std::string::npos) return "";
  // The real paths settle "..", symbolic links and doubled slashes alike.
  std::optional<std::string> r = realPathOf(root), f = realPathOf(candidate);
  // A link whose target lies outside resolves outside and is refused. A link to a file inside
  // passes, and the unresolved candidate is returned, not *f.
  if (!r || !f || !strictlyInside(*f, *r)) return "";
  struct stat st;
  if (::stat(f->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return "";
  return candidate;
}

std::vector<FaixaImportada> prepararFaixas(const CallManifest& m, const std::string& root) {
  std::vector<std::string> ids = trackIds(m.tracks);
  std::vector<FaixaImportada> out;
  out.reserve(m.tracks.size());
  for (size_t i = 0; i < m.tracks.size(); i++) {
    const CallTrack& t = m.tracks[i];
    FaixaImportada f{ids[i], t, "", ""};
    // Branch order matters. A localPath or the status "local" makes the track local even when it
    // has a downloadUrl, and an empty path there gets the on-disk reason. Leaving both caminho and
    // motivo empty marks a track for download.
    if (!t.localPath.empty() || t.uploadStatus == "local") {
      f.caminho = resolverCaminhoLocal(root, t.localPath);
      if (f.caminho.empty()) f.motivo = "a faixa local do host não está no disco";
    } else if (!t.downloadUrl.empty() && (t.uploadStatus.empty() || t.uploadStatus == "complete")) {
      // left to be downloaded
    } else if (t.uploadStatus == "missing") {
      f.motivo = "o convidado nunca enviou esta faixa";
    } else if (t.downloadUrl.empty()) {
      f.motivo = "o convidado ainda não subiu esta faixa";
    } else {
      f.motivo = "upload incompleto (" + t.uploadStatus + ")";
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Progress runs from 5 to 80 with integer division: 1 of 4 gives 5 + 75/4 = 23, and 3 of 3 gives
// 80. A total of 0 or less counts as all done.
int pctDownload(int n, int total) { return total <= 0 ? 80 : 5 + (75 * n) / total; }

}  // namespace zm
