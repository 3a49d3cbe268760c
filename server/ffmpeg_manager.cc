#include "server/ffmpeg_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_json.h"
#include "server/media_tool.h"
#include "server/workspace.h"

namespace zm {

// ---- DownloadProgress ----

DownloadProgress::State DownloadProgress::get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return s_;
}

bool DownloadProgress::begin() {
  std::lock_guard<std::mutex> lock(mu_);
  if (s_.running) return false;
  s_ = State{};
  s_.running = true;
  return true;
}

void DownloadProgress::setTotal(int64_t total) {
  std::lock_guard<std::mutex> lock(mu_);
  s_.total = total;
}

void DownloadProgress::add(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  s_.done += n;
}

void DownloadProgress::finish(std::string err) {
  std::lock_guard<std::mutex> lock(mu_);
  s_.running = false;
  s_.err = std::move(err);
}

DownloadProgress& ffmpegDl() {
  static DownloadProgress* p = new DownloadProgress();  // a download may outlive main
  return *p;
}

std::string ffmpegDir() { return root() + "/.vexa-ffmpeg"; }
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

// The length a reply declares, or -1. A chunked reply declares none, whatever else it says.
int64_t declaredLength(const http::Headers& h) {
  if (h.has("Transfer-Encoding")) return -1;
  std::string v = h.get("Content-Length");
  if (v.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  long long n = strtoll(v.c_str(), &end, 10);
  if (errno != 0 || end == v.c_str() || *end != '\0' || n < 0) return -1;
  return n;
}

http::Client& downloadClient() {
  // No time limit: a static ffmpeg build is large and the link may be slow.
  static http::Client* client = new http::Client(http::ClientOptions{});
  return *client;
}

}  // namespace

void downloadFFmpeg(const std::string& sourceURL) {
  DownloadProgress& dl = ffmpegDl();
  const std::string dir = ffmpegDir();
  const std::string managed = ffmpegManaged();
  const std::string part = managed + ".part";
  int fd = -1;
  auto failWith = [&](std::string msg) {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(part.c_str());  // a missing part file is no error
    dl.finish(std::move(msg));
  };

  if (!makeDirs(dir)) return failWith("Não consegui criar a pasta .vexa-ffmpeg.");

  bool gotHead = false;
  int status = 0;
  int64_t declared = -1;
  std::optional<std::string> ownFailure;  // a failure of ours that aborted the transfer

  http::ClientRequest req;
  req.url = sourceURL;
  req.onHead = [&](int st, const http::Headers& h) {
    gotHead = true;
    status = st;
    if (st != 200) return false;  // the status line makes the message; the body is never read
    declared = declaredLength(h);
    dl.setTotal(declared);
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) {
      ownFailure = "Não consegui gravar o binário do ffmpeg.";
      return false;
    }
    return true;
  };
  req.onBody = [&](const char* data, size_t n) {
    // Written first, counted after: "done" never runs ahead of the bytes on disk.
    if (Result<> w = writeAll(fd, std::string_view(data, n), ""); !w) {
      ownFailure = "Download interrompido: " + w.error().text;
      return false;
    }
    dl.add(static_cast<int64_t>(n));
    return true;
  };

  Result<http::ClientResponse> reply = downloadClient().send(req);
  if (ownFailure) return failWith(*ownFailure);
  if (!reply) {
    if (!gotHead) return failWith("Falha na conexão: " + reply.error().text);
    return failWith("Download interrompido: " + reply.error().text);
  }
  if (reply->status != 200) return failWith("Servidor do ffmpeg respondeu " + reply->statusLine);
  if (fd < 0) return failWith("Não consegui gravar o binário do ffmpeg.");

  int closed = ::close(fd);
  int closeErr = errno;
  fd = -1;
  if (closed != 0) return failWith("Download interrompido: " + std::string(strerror(closeErr)));

  if (declared > 0) {
    struct stat st;
    if (::stat(part.c_str(), &st) != 0 || st.st_size != declared) return failWith("Download incompleto — tente de novo.");
  }
  if (::rename(part.c_str(), managed.c_str()) != 0) return failWith("Não consegui finalizar o binário do ffmpeg.");
  (void)::chmod(managed.c_str(), 0755);  // the copy counts as ready either way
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
  if (ffmpegDl().begin()) std::thread([sourceURL] { downloadFFmpeg(sourceURL); }).detach();
  writeJSON(res, json::jmap({{"downloading", true}, {"ok", true}}));
}

void handleFFmpegDownload(http::Request& req, http::Response& res) { serveFFmpegDownload(req, res, ffmpegURL()); }

}  // namespace zm
