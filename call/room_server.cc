#include "call/room_server.h"

#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/http.h"
#include "base/http_client.h"

namespace zm {

namespace {

std::mutex gPauseMu;
std::function<void(std::chrono::seconds)> gPause;  // guarded by gPauseMu

// Whether the URL can make a request at all (a scheme the client cannot speak is a failed
// attempt, not a malformed URL).
Result<> urlBemFormada(const std::string& url) {
  if (Result<http::ParsedUrl> u = http::parseUrl(url); !u) return fail("parse \"" + url + "\": " + u.error().text);
  return {};
}

}  // namespace

http::Client& callHTTP() {
  static http::Client client(http::ClientOptions{
      .total = std::chrono::milliseconds(0),
      .headerWait = std::chrono::seconds(30),
      .idleKeep = std::chrono::seconds(90),
      .followRedirects = true,
      .maxRedirects = 10,
  });
  return client;
}

void pausaEntreTentativas(int feitas) {
  std::function<void(std::chrono::seconds)> pause;
  {
    std::lock_guard<std::mutex> lock(gPauseMu);
    pause = gPause;
  }
  if (pause) {
    pause(backoff(feitas));
  } else {
    std::this_thread::sleep_for(backoff(feitas));
  }
}

void setCallPauseForTesting(std::function<void(std::chrono::seconds)> pause) {
  std::lock_guard<std::mutex> lock(gPauseMu);
  gPause = std::move(pause);
}

Result<CallManifest> buscarManifestFinal(const CallImportReq& req, const std::string& rec) {
  const std::string url = urlManifestFinal(req.roomServer, rec);
  if (Result<> ok = urlBemFormada(url); !ok) return fail(ok.error().text);
  std::string erro;
  for (int feitas = 0; feitas < kTentativas; feitas++) {
    if (feitas > 0) pausaEntreTentativas(feitas);
    http::ClientRequest r;
    r.url = url;
    // A machine id holding CR, LF or NUL is refused by the client, as a failed attempt.
    if (!req.machineId.empty()) r.headers.emplace_back("X-Machine-Id", req.machineId);
    std::string body;
    bool cortado = false;
    int headStatus = 0;
    r.onHead = [&](int status, const http::Headers&) {
      headStatus = status;
      return true;
    };
    r.onBody = [&](const char* data, size_t n) {
      size_t room = kManifestCap - body.size();
      if (n > room) {
        body.append(data, room);
        cortado = true;
        return false;
      }
      body.append(data, n);
      return true;
    };
    Result<http::ClientResponse> resp = callHTTP().send(r);
    if (!resp && !cortado) {
      erro = resp.error().text;
      continue;
    }
    // A body cut at the cap is no JSON: judged as it is, it reads as unreadable.
    int status = resp ? resp->status : headStatus;
    std::string line = resp ? resp->statusLine : std::to_string(status) + " " + http::statusText(status);
    DesfechoManifest d = avaliarRespostaManifest(status, line, body);
    if (d.proximo == DesfechoManifest::Sucesso) return std::move(d.manifest);
    erro = d.erro;
    if (d.proximo == DesfechoManifest::Parar) break;
  }
  return fail(erro);
}

}  // namespace zm
