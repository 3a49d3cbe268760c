#include "share/share.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <utility>

#include "base/files.h"
#include "base/http_json.h"
#include "base/log.h"
#include "base/text.h"
#include "core/output_formats.h"
#include "core/probe.h"
#include "core/upload_store.h"
#include "core/workspace.h"

namespace zm {

namespace {

constexpr size_t kErrorTailBytes = 200;

std::atomic<int64_t> gStallLimitMs{60000};

std::string httpStatusText(int status) {
  char buf[32];
  snprintf(buf, sizeof buf, "HTTP %d", status);
  return buf;
}

bool is2xx(int status) { return status >= 200 && status <= 299; }

// Sends r and keeps at most kShareReplyCap bytes of the reply body. A longer body is cut there
// and the rest of it is never read: the connection is dropped instead.
// A storage that stops reading mid-part would otherwise hold the upload forever: the client has
// no overall limit, as a part may take as long as it needs while it moves.
Result<http::ClientResponse> sendCapped(http::ClientRequest& r, const ShareStop& stop = nullptr) {
  r.maxBody = static_cast<int64_t>(kShareReplyCap);
  r.stallLimit = std::chrono::milliseconds(gStallLimitMs.load());
  if (stop) r.keepGoing = [&stop] { return !stop(); };
  return shareHTTP().send(r);
}

std::string compact(const Json& v) { return json::encode(v).value_or(""); }

std::string sharePath(const SharePublishReq& req, const ShareCriado& share, std::string_view suffix) {
  return req.roomServer + "/api/shares/" + escapeSegment(share.id) + std::string(suffix);
}

struct ReadOutcome {
  size_t n = 0;
  bool eof = false;
  int err = 0;
};

// Reads until buf is full, the file ends or a read fails; short reads are not the end.
ReadOutcome readFull(int fd, char* buf, size_t cap) {
  ReadOutcome out;
  while (out.n < cap) {
    ssize_t r = ::read(fd, buf + out.n, cap - out.n);
    if (r > 0) {
      out.n += static_cast<size_t>(r);
    } else if (r == 0) {
      out.eof = true;
      break;
    } else if (errno != EINTR) {
      out.err = errno;
      break;
    }
  }
  return out;
}


}  // namespace

RetryPause& shareRetryPause() {
  // Detached upload workers may outlive main.
  static RetryPause* pause = new RetryPause([](int failed) { return std::chrono::milliseconds(2000 * failed); });
  return *pause;
}

bool decodeSharePublishReq(const Json& v, SharePublishReq& out) {
  SharePublishReq r;
  json::Fields f(v);
  f.str("path", r.path)
      .str("title", r.title)
      .str("roomServer", r.roomServer)
      .str("machineId", r.machineId)
      .i64("durationMs", r.durationMs)
      .i64("width", r.width)
      .i64("height", r.height);
  if (!f.ok()) return false;
  out = std::move(r);
  return true;
}

std::string trimRoomServer(std::string_view s) {
  std::string out = trimSpace(s);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string shareContentType(std::string_view path) {
  const OutputFormat* f = outputFormatByExt(fileExt(baseName(path)));
  return std::string((f ? *f : outputFormat(OutputKind::MP4)).shareType);
}

std::string shareTitle(std::string_view title, std::string_view path) {
  std::string t = trimSpace(title);
  if (!t.empty()) return t;
  std::string base = baseName(path);
  base.resize(base.size() - fileExt(base).size());
  return base;
}

std::string escapeSegment(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  bool dotsOnly = s == "." || s == "..";
  std::string out;
  for (unsigned char c : s) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    bool keep = alnum || c == '-' || c == '_' || c == '~' || (c == '.' && !dotsOnly);
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<ShareCriado> readShareCriado(int status, std::string_view body) {
  // A reply that does not decode counts as an empty one: fields a partial read might have
  // filled are not trusted.
  ShareCriado c;
  if (std::optional<Json> v = json::parseFirst(body)) {
    ShareCriado got;
    json::Fields f(*v);
    f.boolean("ok", got.ok)
        .str("id", got.id)
        .str("uploadToken", got.uploadToken)
        .str("shareUrl", got.shareUrl)
        .str("message", got.message)
        .str("error", got.error);
    if (f.ok()) c = std::move(got);
  }
  if (!c.ok) {
    std::string text = !c.message.empty() ? c.message : !c.error.empty() ? c.error : httpStatusText(status);
    if (text == "rate_limited") text = "muitos vídeos publicados nesta hora; tente mais tarde";
    else if (text == "r2_nao_configurado") text = "o servidor de compartilhamento está sem armazenamento configurado";
    return fail(std::move(text));
  }
  if (c.id.empty() || c.uploadToken.empty()) return fail("resposta sem id/token");
  return c;
}

http::ClientOptions shareClientOptions() {
  http::ClientOptions o;
  o.total = std::chrono::milliseconds(0);
  o.headerWait = std::chrono::seconds(60);
  o.idleKeep = std::chrono::seconds(90);
  return o;
}

http::Client& shareHTTP() {
  // Never destroyed: detached upload workers may still use it while the process exits.
  static http::Client* client = new http::Client(shareClientOptions());
  return *client;
}

Result<ShareCriado> criarShare(const SharePublishReq& req, const std::string& title,
                               const std::string& contentType, const ShareStop& stop) {
  http::ClientRequest r;
  r.method = "POST";
  r.url = req.roomServer + "/api/shares";
  r.headers = {{"Content-Type", "application/json"}};
  // A machine id holding CR, LF or NUL is refused by the client before anything is sent.
  if (!req.machineId.empty()) r.headers.emplace_back("X-Machine-Id", req.machineId);
  r.body = compact(json::jmap({{"contentType", contentType}, {"title", title}}));
  Result<http::ClientResponse> reply = sendCapped(r, stop);
  if (!reply) return std::unexpected(reply.error());
  return readShareCriado(reply->status, reply->body);
}

Result<ShareReply> shareAPI(const SharePublishReq& req, const ShareCriado& share, std::string_view suffix,
                            const Json* body, const ShareStop& stop) {
  http::ClientRequest r;
  r.method = "POST";
  r.url = sharePath(req, share, suffix);
  // A token holding CR, LF or NUL is refused by the client: the call fails, and the error names
  // the header, never its value.
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + share.uploadToken}};
  if (body) r.body = compact(*body);
  Result<http::ClientResponse> reply = sendCapped(r, stop);
  if (!reply) return std::unexpected(reply.error());
  if (!is2xx(reply->status))
    return fail(httpStatusText(reply->status) + ": " + tail(reply->body, kErrorTailBytes));
  return ShareReply{reply->status, std::move(reply->body)};
}

Result<std::string> presignParteShare(const SharePublishReq& req, const ShareCriado& share, int n,
                                      const ShareStop& stop) {
  Json body = json::jmap({{"partNumber", n}});
  Result<ShareReply> reply = shareAPI(req, share, "/presign", &body, stop);
  if (!reply) return std::unexpected(reply.error());
  bool ok = false;
  std::string url;
  std::optional<Json> v = json::parseFirst(reply->body);
  if (!v) return fail("presign inválido");
  json::Fields f(*v);
  f.boolean("ok", ok).str("url", url);
  if (!f.ok() || !ok || url.empty()) return fail("presign inválido");
  return url;
}

Result<std::string> putParteShare(const std::string& url, std::string& part, const ShareStop& stop) {
  http::ClientRequest r;
  r.method = "PUT";
  r.url = url;
  r.body = std::move(part);
  Result<http::ClientResponse> reply = sendCapped(r, stop);
  part = std::move(r.body);
  if (!reply) return std::unexpected(reply.error());
  if (!is2xx(reply->status)) return fail("PUT parte: " + httpStatusText(reply->status));
  std::string etag = reply->headers.get("ETag");
  size_t a = etag.find_first_not_of('"');
  if (a == std::string::npos) return fail("parte sem ETag");
  size_t b = etag.find_last_not_of('"');
  return etag.substr(a, b - a + 1);
}

Result<> confirmarParteShare(const SharePublishReq& req, const ShareCriado& share, int n,
                             const std::string& etag, int64_t size, const ShareStop& stop) {
  Json body = json::jmap({{"etag", etag}, {"partNumber", n}, {"size", size}});
  Result<ShareReply> reply = shareAPI(req, share, "/complete-part", &body, stop);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Result<> completarShare(const SharePublishReq& req, const ShareCriado& share, const std::string& title,
                        int64_t durationMs, int64_t width, int64_t height, const ShareStop& stop) {
  Json body = json::jmap({{"durationMs", durationMs}, {"height", height}, {"title", title}, {"width", width}});
  Result<ShareReply> reply = shareAPI(req, share, "/complete", &body, stop);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Result<> enviarParteShare(const SharePublishReq& req, const ShareCriado& share, int n, std::string& part,
                          const ShareStop& stop) {
  // A cancel may land between two calls, or after a call that finished anyway: every step
  // looks again before the next one starts.
  auto stopped = [&] { return stop && stop(); };
  const Error canceled{"operação cancelada"};
  Error last;
  for (int attempt = 1; attempt <= kShareAttempts; ++attempt) {
    if (!shareRetryPause().beforeAttempt(attempt, stop)) return std::unexpected(canceled);
    // A presigned URL may have expired while the previous attempt failed: always ask anew.
    Result<std::string> url = presignParteShare(req, share, n, stop);
    if (stopped()) return std::unexpected(canceled);
    if (!url) {
      last = url.error();
      continue;
    }
    Result<std::string> etag = putParteShare(*url, part, stop);
    if (stopped()) return std::unexpected(canceled);
    if (!etag) {
      last = etag.error();
      continue;
    }
    Result<> confirmed = confirmarParteShare(req, share, n, *etag, static_cast<int64_t>(part.size()), stop);
    if (!confirmed) {
      if (stopped()) return std::unexpected(canceled);
      last = confirmed.error();
      continue;
    }
    return {};
  }
  return std::unexpected(last);
}

JobOutcome subirShare(Job& job, const SharePublishReq& req, const ShareCriado& share, const std::string& abs,
                      const std::string& rel, int64_t size, const std::string& title) {
  Fd file(::open(abs.c_str(), O_RDONLY | O_CLOEXEC));
  const int fd = file.get();
  if (fd < 0) return {"", "Não consegui abrir o vídeo: " + osErrorText("open " + abs, errno)};

  std::string part;
  int n = 1;
  int64_t sent = 0;
  for (;;) {
    if (job.isCanceled()) return {"", ""};
    part.resize(kSharePartSize);
    ReadOutcome got = readFull(fd, part.data(), part.size());
    part.resize(got.n);
    if (got.n == 0) {
      if (got.eof) break;
      return {"", "Falha ao ler o vídeo: " + osErrorText("read " + abs, got.err)};
    }
    Result<> ok = enviarParteShare(req, share, n, part, [&job] { return job.isCanceled(); });
    if (!ok) {
      if (job.isCanceled()) return {"", ""};
      return {"", "Falha ao enviar o vídeo: " + ok.error().text};
    }
    sent += static_cast<int64_t>(got.n);
    if (size > 0) {
      // A file that grew since the request can pass its announced size; the percent stops at 100.
      double pct = 97.0 * static_cast<double>(sent) / static_cast<double>(size);
      job.setPct(static_cast<int>(std::min(pct, 100.0)));
    }
    if (got.eof) break;
    ++n;
  }

  // A cancel that came while the last part was out leaves the share incomplete, as one that
  // comes between parts does.
  if (job.isCanceled()) return {"", ""};
  job.setPhase("finishing");
  job.setPct(98);
  int64_t durationMs = req.durationMs, width = req.width, height = req.height;
  if (durationMs == 0 || width == 0) {
    if (Result<VideoProbe> probe = sondarVideo(abs, MediaRole::Published)) {
      if (durationMs == 0) durationMs = probe->durMs;
      if (width == 0) {
        width = probe->w;
        height = probe->h;
      }
    }
  }
  Result<> done = completarShare(req, share, title, durationMs, width, height, [&job] { return job.isCanceled(); });
  if (!done && job.isCanceled()) return {"", ""};
  if (!done) return {"", "Não consegui publicar o vídeo: " + done.error().text};
  // The id comes from the service and the path from the client: neither may split the log line.
  logf("[share] publicado %s (%s, %.1f MB)", cleanLogText(share.id).c_str(), cleanLogText(rel).c_str(),
       static_cast<double>(size) / 1048576.0);
  return {share.shareUrl, ""};
}

void handleSharePublish(http::Request& req, http::Response& res) {
  std::optional<Json> body = readJSONBody(req);
  SharePublishReq r;
  if (!body || !decodeSharePublishReq(*body, r)) return writeFailure(res, "corpo inválido");
  r.roomServer = trimRoomServer(r.roomServer);
  if (r.roomServer.empty()) return writeFailure(res, "Servidor de compartilhamento não configurado.");
  WorkspacePath wp = safeRel(r.path);
  if (!wp.ok) return writeFailure(res, "caminho inválido");
  struct stat st;
  if (::stat(wp.abs.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return writeFailure(res, "arquivo não encontrado");
  int64_t size = static_cast<int64_t>(st.st_size);
  if (size > kShareMaxFileSize) return writeFailure(res, "vídeo maior que o limite de compartilhamento (4 GB)");

  std::string contentType = shareContentType(wp.abs);
  std::string title = shareTitle(r.title, wp.abs);
  // Nobody would take the link of a client that left: the creation stops with it.
  Result<ShareCriado> share = criarShare(r, title, contentType, [&req] { return req.clientGone(); });
  if (!share) return writeFailure(res, "Não consegui criar o link: " + share.error().text);

  const std::string link = share->shareUrl;
  std::shared_ptr<Job> job = startJob(
      JobStart{.prefix = "share-",
               .title = title,
               .doc = "",
               .startError = "Falha ao enviar o vídeo: ",
               .prepare =
                   [&link](Job& j) {
                     j.setLink(link);
                     j.setPhase("uploading");
                   }},
      [r, s = *share, abs = wp.abs, rel = wp.rel, size, title](Job& j) {
        return subirShare(j, r, s, abs, rel, size, title);
      });
  writeJSON(res, json::jmap({{"id", share->id}, {"jobId", job->id()}, {"ok", true}, {"shareUrl", share->shareUrl}}));
}

void handleShareJobs(http::Request&, http::Response& res) {
  writeJSON(res, json::jmap({{"jobs", snapshotJobsComPrefixo("share-")}}));
}

void setShareStallLimitForTesting(std::chrono::milliseconds limit) { gStallLimitMs.store(limit.count()); }

}  // namespace zm
