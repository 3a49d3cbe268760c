// A call import's inputs: the request that starts it, the room server's final manifest of the
// recording, and the import tracks prepared from that manifest (ids, local files, reasons why a
// track is missing). Everything here is pure: no network, no tools.
//
// Reading rules for the request and the manifest: keys match exactly or else without regard to
// case, unknown keys are ignored, a missing or null value leaves the zero value (lists and the
// cursor-less screen record stay absent), and a wrong JSON type anywhere (a fraction or an
// exponent for a whole-number field included) makes the whole document unreadable.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"

namespace zm {

// ---- The import request ------------------------------------------------------------------

struct AmostraMouse {
  double t = 0;
  double x = 0;
  double y = 0;
};

// The client's own screen recording without a drawn cursor.
struct TelaNativaReq {
  std::string path;     // a file on this machine, used as given
  double inicioMs = 0;  // Unix ms at which that recording started
};

struct CallImportReq {
  std::string recordingId;
  std::string roomServer;
  std::string machineId;
  std::vector<AmostraMouse> mouse;
  std::vector<AmostraMouse> clicks;
  std::optional<TelaNativaReq> telaNativa;
};

// The request body's record; nullopt when it does not fit the request's shape.
std::optional<CallImportReq> readImportRequest(const Json& v);

// The recording name of a request: the last path element of the trimmed id (trailing "/" do
// not count). Error "recordingId inválido" for "", ".", "..", names holding "/" or "\", and names
// reserved for work files (isReservedName).
Result<std::string> recordingNameOf(std::string_view recordingId);

// The room server's base URL: surrounding white space and every trailing "/" removed.
std::string baseRoomServer(std::string_view roomServer);

// <base>/api/recordings/<rec, escaped as one path segment>/final
std::string finalManifestUrl(std::string_view roomServer, std::string_view rec);

// ---- The manifest ------------------------------------------------------------------------

struct CallSegment {
  double startEpochMs = 0;      // when the segment's upload began
  double firstTimestampUs = 0;  // media time of its first frame
  int64_t byteOffset = 0;
};

struct ClockSample {
  double epochMs = 0;  // participant's clock at the measurement
  double offset = 0;   // ms to add to the participant's clock to reach the common clock
  double rtt = 0;
};

struct CallTrack {
  std::string kind;  // "camera", "mic", "screen", "screenAudio"
  std::string role;
  std::string participant;
  std::string name;
  std::string codec;
  int64_t width = 0;
  int64_t height = 0;
  double fps = 0;
  int64_t sampleRate = 0;
  int64_t channels = 0;
  int64_t bitrate = 0;
  double durationMs = 0;  // <= 0: not given
  double firstFrameEpochMs = 0;
  std::vector<CallSegment> segments;
  int64_t droppedFrames = 0;
  double clockOffsetMs = 0;
  double clockRttMs = 0;
  std::vector<ClockSample> clockSamples;
  int64_t bytes = 0;  // exact file size; <= 0: not given
  std::string key;
  std::string downloadUrl;
  std::string uploadStatus;
  std::string localPath;

  // The track's length in ms: "durationMs" when above 0, else the span between its first and
  // last upload segment's starts when it has two or more, else 0.
  double duracaoMs() const;
};

struct CallManifest {
  std::string roomId;
  std::string recordingId;
  double recordingStartEpochMs = 0;  // 0: not given
  std::vector<CallTrack> tracks;
};

// The widest times a manifest is taken with. A room server is outside input: a time beyond these
// bounds (1e300, an infinity) is brought to the bound when the manifest is read, so every sum of
// times stays finite and every rounding to whole numbers fits. Unix instants reach about the
// year 2286; lengths and clock corrections one day, longer than any call.
inline constexpr double kMaxInstantMs = 1e13;
inline constexpr double kMaxDurationMs = 86'400'000;

struct ManifestEnvelope {
  bool ok = false;
  std::string message;
  std::string error;
  CallManifest manifest;  // empty when the reply had none
};

// The reply body of the manifest fetch, which must be exactly one JSON object of the envelope's
// shape; nullopt otherwise (a body cut short included). The manifest's times come back within
// ±kMaxInstantMs (instants) and ±kMaxDurationMs (lengths, clock offsets, round trips).
std::optional<ManifestEnvelope> readEnvelope(std::string_view body);

// The smallest "firstFrameEpochMs" above 0 among the tracks; 0 when none has one.
double menorPrimeiroFrame(const CallManifest& m);

// ---- Fetching the manifest ---------------------------------------------------------------

// Attempts of the manifest fetch and of each track download.
inline constexpr int kAttempts = 4;
// The pause before the next attempt once `attemptsDone` attempts have failed: 2^attemptsDone seconds.
std::chrono::seconds backoff(int attemptsDone);

// The largest manifest reply read; a longer one is cut there and so unreadable.
inline constexpr size_t kManifestCap = 32u << 20;

// What one attempt of the manifest fetch that got a reply leads to.
struct ManifestVerdict {
  enum Next { Success, Retry, Stop };
  Next next = Stop;
  std::string error;      // when not Success
  CallManifest manifest;  // when Success
};

// Judges one reply: 4xx stops; another status but 200 is tried again; for 200 the envelope
// decides. `statusLine` is the code and reason as received ("404 Not Found").
ManifestVerdict judgeManifestReply(int status, std::string_view statusLine, std::string_view body);

// ---- Import tracks -----------------------------------------------------------------------

struct FaixaImportada {
  std::string id;
  CallTrack track;
  std::string caminho;  // absolute path of the file once it is on disk
  std::string motivo;   // why the track is missing
};

// A file-name-safe token: lower-cased, every character other than a-z, 0-9, "-" and "_" turned
// into one "-" (each byte of invalid UTF-8 too), "-" trimmed from both ends; "faixa" when
// nothing is left.
std::string sanitizarNome(std::string_view s);

// The ids of the tracks, in order: "<role or participant>-<kind>", reduced with sanitizarNome.
// The n-th track of one base text gets "-n" appended; a candidate that another track already
// holds takes the next free number, so ids never repeat.
std::vector<std::string> trackIds(const std::vector<CallTrack>& tracks);

// The absolute path of a usable local track file, or "": a regular, non-empty file whose real
// path lies inside the workspace `root`. A relative path is taken inside the workspace as the
// workspace path resolver takes it; an absolute one must already lie inside.
std::string resolverCaminhoLocal(const std::string& root, std::string_view path);

// The import tracks of a manifest, in order: local tracks get their file (or the reason
// "a faixa local do host não está no disco"), complete uploads are left to be downloaded, the
// others are missing with their reason.
std::vector<FaixaImportada> prepararFaixas(const CallManifest& m, const std::string& root);

// The job's percentage once n of N downloads have ended: 5 + 75n/N in whole numbers.
int pctDownload(int n, int total);

}  // namespace zm
