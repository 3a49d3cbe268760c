#include "server/ffmpeg_manager.h"

#include <sys/stat.h>

#include <string>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_json.h"
#include "base/thread.h"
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

}  // namespace

void downloadFFmpeg(const std::string& sourceURL) {
  DownloadProgress& dl = ffmpegDl();
  if (!makeDirs(ffmpegDir())) return dl.finish("Não consegui criar a pasta .vexa-ffmpeg.");
  DownloadSpec spec;
  spec.url = sourceURL;
  spec.target = ffmpegManaged();
  spec.mode = 0755;
  spec.checkLength = true;
  spec.progress = &dl;
  if (Result<> r = downloadToPart(downloadClient(), spec); !r) return dl.finish(failureMessage(r.error()));
  (void)::chmod(spec.target.c_str(), 0755);  // the copy counts as ready either way
  dl.finish("");
}

// ---- endpoints ----

void handleFFmpegStatus(http::Request&, http::Response& res) {
  DownloadProgress::State s = ffmpegDl().get();
  bool ready = !findFFmpeg().empty();
  writeJSON(res, json::jmap({
                     {"available", !ffmpegURL().empty()},
                     {"done", s.done},
                     {"downloading", s.running},
                     {"error", s.err},
                     {"ready", ready},
                     {"total", s.total},
                 }));
}

void serveFFmpegDownload(http::Request&, http::Response& res, const std::string& sourceURL) {
  if (!findFFmpeg().empty()) return writeJSON(res, json::jmap({{"ok", true}, {"ready", true}}));
  if (sourceURL.empty()) {
    return writeJSON(res, json::jmap({{"message", "Sem build de ffmpeg para esta plataforma — instale o ffmpeg manualmente."},
                                      {"ok", false}}));
  }
  if (ffmpegDl().begin()) {
    if (Result<> started = startDetached([sourceURL] { downloadFFmpeg(sourceURL); }); !started) {
      // Nobody would ever end this download: end it here, so a retry can start one.
      std::string msg = "Não consegui iniciar o download: " + started.error().text;
      ffmpegDl().finish(msg);
      return writeJSON(res, json::jmap({{"message", msg}, {"ok", false}}));
    }
  }
  writeJSON(res, json::jmap({{"downloading", true}, {"ok", true}}));
}

void handleFFmpegDownload(http::Request& req, http::Response& res) { serveFFmpegDownload(req, res, ffmpegURL()); }

}  // namespace zm
