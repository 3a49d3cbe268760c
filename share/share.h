// Share publishing: a rendered video of the workspace goes to the room server's share service.
// The share is created while the publish request waits, so the front end gets the public link at
// once; the file then travels in 8 MiB parts through presigned upload URLs in a background
// "share-" job of the job registry, which the front end follows and may cancel.
//
// Share-service protocol (every path appended to the trimmed room server; bodies are compact JSON
// objects with keys in byte order):
//   create   POST /api/shares                  {"contentType","title"}  (X-Machine-Id when given)
//   presign  POST /api/shares/<id>/presign       {"partNumber"}          -> {"ok","url"}
//   upload   PUT  <presigned url>                the part's bytes        -> ETag header
//   confirm  POST /api/shares/<id>/complete-part {"etag","partNumber","size"}
//   complete POST /api/shares/<id>/complete      {"durationMs","height","title","width"}
// Every call after the creation carries "Authorization: Bearer <upload token>". The share id is
// percent-encoded as one path segment, so a hostile id cannot steer the token to another path.
// The upload token is a secret: it never reaches a log line or a job error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/json_text.h"
#include "core/jobs.h"
#include "core/retry_pause.h"

namespace zm {

// Largest file accepted (exactly this size is).
constexpr int64_t kShareMaxFileSize = int64_t{4} << 30;
// Part size; the last part may be shorter.
constexpr size_t kSharePartSize = size_t{8} << 20;
// Attempts per part.
constexpr int kShareAttempts = 5;
// Every reply body is read up to this many bytes; the rest is never read.
constexpr size_t kShareReplyCap = size_t{1} << 20;

// The body of /api/share/publish, as decoded (roomServer trimmed by the handler).
struct SharePublishReq {
  std::string path;
  std::string title;
  std::string roomServer;
  std::string machineId;
  int64_t durationMs = 0;
  int64_t width = 0;
  int64_t height = 0;
};

// The share service's reply to a creation.
struct ShareCriado {
  bool ok = false;
  std::string id;
  std::string uploadToken;
  std::string shareUrl;
  std::string message;
  std::string error;
};

// Decodes a publish body; false when it is unreadable (wrong types included).
bool decodeSharePublishReq(const Json& v, SharePublishReq& out);

// The room server's base URL: white space around it removed, then every trailing "/".
std::string trimRoomServer(std::string_view s);

// The share type of the output format whose extension the file's extension is in any case
// (core/output_formats.h), else that of the MP4.
std::string shareContentType(std::string_view path);

// The share's title: `title` trimmed, or the file's base name without its extension when
// nothing is left.
std::string shareTitle(std::string_view title, std::string_view path);

// `s` percent-encoded as one URL path segment: every byte outside A-Z a-z 0-9 "-" "." "_" "~"
// is escaped, and so are the dots of "." and "..".
std::string escapeSegment(std::string_view s);

// Reads a creation reply (status and body, the body already capped) into the created share, or
// the failure text: the reply's "message", else its "error", else "HTTP <status>", with the two
// service codes translated; "resposta sem id/token" when "ok" is true but the id or token is
// empty. The status is not looked at when the reply is good.
Result<ShareCriado> readShareCriado(int status, std::string_view body);

// The one client of this feature: 60 s for a reply's header once the request is out, idle
// connections kept 90 s, no overall limit (a part may take as long as it needs); but a call
// during which no byte moves for 60 s fails as a broken connection does.
http::ClientOptions shareClientOptions();
http::Client& shareHTTP();

// Tells a call in flight to stop (the job was canceled, the client that waits for it left);
// null: never.
using ShareStop = std::function<bool()>;

// Creates the share. The error is the failure text of readShareCriado, or the transport's text.
// `stop` ends the call in flight.
Result<ShareCriado> criarShare(const SharePublishReq& req, const std::string& title,
                               const std::string& contentType, const ShareStop& stop = nullptr);

struct ShareReply {
  int status = 0;
  std::string body;  // at most kShareReplyCap bytes
};
// POST to /api/shares/<id><suffix> with the bearer token. `body` null sends an empty body.
// Errors: the transport's text, or "HTTP <status>: <last 200 bytes of the reply>" for a status
// outside 200..299.
Result<ShareReply> shareAPI(const SharePublishReq& req, const ShareCriado& share, std::string_view suffix,
                            const Json* body, const ShareStop& stop = nullptr);

// A fresh upload URL for part n; "presign inválido" when the reply has no usable URL.
Result<std::string> presignParteShare(const SharePublishReq& req, const ShareCriado& share, int n,
                                      const ShareStop& stop = nullptr);

// PUTs the part to the presigned URL and returns its ETag without surrounding double quotes.
// Errors: the transport's text, "PUT parte: HTTP <status>", "parte sem ETag". `part` is moved
// into the request and back, so its bytes are never copied; it holds the same bytes afterwards.
Result<std::string> putParteShare(const std::string& url, std::string& part, const ShareStop& stop = nullptr);

Result<> confirmarParteShare(const SharePublishReq& req, const ShareCriado& share, int n,
                             const std::string& etag, int64_t size, const ShareStop& stop = nullptr);

Result<> completarShare(const SharePublishReq& req, const ShareCriado& share, const std::string& title,
                        int64_t durationMs, int64_t width, int64_t height, const ShareStop& stop = nullptr);

// Sends part n: up to kShareAttempts attempts of presign, upload and confirmation, each starting
// from a fresh presign, with pauses of 2, 4, 6 and 8 s before attempts 2 to 5. Returns the last
// attempt's error. `stop` ends the call in flight and every later attempt, the pauses between
// them included.
Result<> enviarParteShare(const SharePublishReq& req, const ShareCriado& share, int n, std::string& part,
                          const ShareStop& stop = nullptr);

// The upload worker. Reads `abs` part after part (one 8 MiB buffer for the whole upload),
// checks the cancel before each part and stops the call in flight when it comes (the completion
// included), moves the job through "uploading" percentages (97 × sent ÷ size), "finishing" at
// 98, fills a missing duration or width from a probe, completes the share once and ends with
// the share URL as the job's file. Failures end it with "Não consegui abrir o
// vídeo: ", "Falha ao ler o vídeo: ", "Falha ao enviar o vídeo: " or "Não consegui publicar o
// vídeo: " and the underlying text; a cancel ends it with no text. The share service is never
// told of a failure or cancel. Run by runJob, which finishes the job with the outcome.
JobOutcome subirShare(Job& job, const SharePublishReq& req, const ShareCriado& share, const std::string& abs,
                      const std::string& rel, int64_t size, const std::string& title);

// /api/share/publish (register behind postOnly): {"id","jobId","ok":true,"shareUrl"} once the
// share exists and its upload has started, else {"message","ok":false}. The creation stops when
// the client that waits for it leaves.
void handleSharePublish(http::Request& req, http::Response& res);

// /api/share/jobs, any method: {"jobs": snapshots of the "share-" jobs, newest first}.
void handleShareJobs(http::Request& req, http::Response& res);

// The pause before each retry of a part: 2 s per failed attempt of that part.
RetryPause& shareRetryPause();

// Tests only: how long a call may move no byte before it fails (60 s by default).
void setShareStallLimitForTesting(std::chrono::milliseconds limit);

}  // namespace zm
