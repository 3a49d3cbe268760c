/*
 * Keeps a downloaded ffmpeg in the workspace. One process-wide DownloadProgress record tracks the
 * single download, and fetchFFmpeg runs it through downloadToPart, turning each error kind into a
 * message for the front end. The download endpoint answers at once when an ffmpeg is found or
 * there is no source; otherwise it hands fetchFFmpeg to startManagedDownload on ffmpegDl().
 * downloadFFmpeg runs the same work on the calling thread and ends the record itself. The status
 * endpoint merges the record with whether a source exists and whether an ffmpeg is found.
 */
#include "server/ffmpeg_manager.h"

#include <sys/stat.h>

#include <string>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_json.h"
#include "core/layout.h"
#include "core/media_tool.h"
#include "core/workspace.h"

namespace zm {

DownloadProgress& ffmpegDl() {
  static DownloadProgress* p = new DownloadProgress();  // a download may outlive main
  return *p;
}

std::string ffmpegDir() { return root() + "/" + std::string(layout::kFFmpegDir); }
std::string ffmpegManaged() { return ffmpegDir() + "/ffmpeg"; }

std::string ffmpegURL() {
#if defined(__APPLE__) && defined(__aarch64__)
  // Only macOS on arm64 has a source; elsewhere the empty string makes the download endpoint
  // refuse and makes status report available false.
  return "https://github.com/eugeneware/ffmpeg-static/releases/download/b6.0/ffmpeg-darwin-arm64";
#else
  return "";
#endif
}

// ---- the download ----

namespace {

http::Client& downloadClient() {
  // No time limit: a static ffmpeg build is large and the link may be slow.
  static http::Client* client = new http::Client(http::ClientOptions{});
  return *client;
}

// Connect and HttpStatus append the error text, so a 404 reply reads "Servidor do ffmpeg respondeu
// 404 Not Found"; any kind not listed gets the interrupted message with its text.
std::string failureMessage(const Error& e) {
  switch (e.kind) {
    case ErrorKind::Connect: return "Falha na conexão: " + e.text;
    case ErrorKind::HttpStatus: return "Servidor do ffmpeg respondeu " + e.text;
    case ErrorKind::CreateFile: return "Não consegui gravar o binário do ffmpeg.";
    case ErrorKind::Incomplete: return "Download incompleto — tente de novo.";
    case ErrorKind::Install: return "Não consegui finalizar o binário do ffmpeg.";
    default: return "Download interrompido: " + e.text;
  }
}

// The download, its failure worded for the front end.
Result<> fetchFFmpeg(const std::string& sourceURL) {
  if (!makeDirs(ffmpegDir())) return fail("Não consegui criar a pasta .vexa-ffmpeg.");
  DownloadSpec spec;
  spec.url = sourceURL;
  spec.target = ffmpegManaged();
  spec.mode = 0755;
  spec.checkLength = true;
  spec.progress = &ffmpegDl();
  // checkLength asks downloadToPart to compare the result with a declared Content-Length; the
  // progress record is updated as bytes arrive.
  if (Result<> r = downloadToPart(downloadClient(), spec); !r) return fail(failureMessage(r.error()));
  (void)::chmod(spec.target.c_str(), 0755);  // the copy counts as ready either way
  return {};
}

}  // namespace

void downloadFFmpeg(const std::string& sourceURL) {
  Result<> r = fetchFFmpeg(sourceURL);
  // An empty error string ends the record as a success.
  ffmpegDl().finish(r ? std::string() : r.error().text);
}

// ---- endpoints ----

void handleFFmpegStatus(http::Request&, http::Response& res) {
  // The record supplies done, downloading, error and total, and the lambda adds available and
  // ready to that map.
  writeJSON(res, managedDownloadStatus(ffmpegDl(), [] {
              return json::jmap({{"available", !ffmpegURL().empty()}, {"ready", !findFFmpeg().empty()}});
            }));
}

void serveFFmpegDownload(http::Request&, http::Response& res, const std::string& sourceURL) {
  // Checked before the source, so a found ffmpeg answers ready even on a platform without a build,
  // and the record is left untouched.
  if (!findFFmpeg().empty()) return writeJSON(res, json::jmap({{"ok", true}, {"ready", true}}));
  if (sourceURL.empty()) {
    return writeFailure(res, "Sem build de ffmpeg para esta plataforma — instale o ffmpeg manualmente.");
  }
  // sourceURL is captured by value because the work can outlive this request.
  writeJSON(res, startManagedDownload(ffmpegDl(), [sourceURL] { return fetchFFmpeg(sourceURL); }));
}

void handleFFmpegDownload(http::Request& req, http::Response& res) { serveFFmpegDownload(req, res, ffmpegURL()); }

}  // namespace zm
