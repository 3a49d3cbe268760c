#include "server/feedback.h"

#include <cstdlib>
#include <optional>

#include "base/http_client.h"
#include "base/http_json.h"

namespace zm {

namespace {

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// Length of the Unicode White_Space character that starts s, else 0.
size_t whiteAtStart(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xC2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    if (d == 0x85 || d == 0xA0) return 2;
  }
  if (s.size() >= 3) {
    unsigned char d = static_cast<unsigned char>(s[1]), e = static_cast<unsigned char>(s[2]);
    if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
    if (c == 0xE2 && d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the White_Space character that ends s, else 0.
size_t whiteAtEnd(std::string_view s) {
  for (size_t k = 1; k <= 3 && k <= s.size(); k++) {
    size_t n = whiteAtStart(s.substr(s.size() - k));
    if (n == k) return k;
  }
  return 0;
}

http::Client& feedbackClient() {
  static http::Client* client = new http::Client(http::ClientOptions{.total = std::chrono::seconds(10)});
  return *client;
}

Json failed(const std::string& message) { return json::jmap({{"message", message}, {"ok", false}}); }

}  // namespace

std::string trimWhite(std::string_view s) {
  while (size_t n = whiteAtStart(s)) s.remove_prefix(n);
  while (size_t n = whiteAtEnd(s)) s.remove_suffix(n);
  return std::string(s);
}

std::string feedbackBaseURL() {
  std::string base = trimWhite(env("ZV_LICENSE_URL"));
  if (base.empty()) return "http://127.0.0.1:8787";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Json feedbackPayload(const FeedbackRequest& r) {
  std::string message = trimWhite(r.message);
  if (message.size() > 4000) message.resize(4000);
  return json::jmap({
      {"appVer", env("ZV_APP_VERSION")},
      {"ctx", trimWhite(r.ctx)},
      {"email", trimWhite(r.email)},
      {"machineId", env("ZV_MACHINE_ID")},
      {"message", message},
      {"platform", "darwin"},
  });
}

void handleFeedback(http::Request& req, http::Response& res) {
  std::optional<Json> body = readJSONBody(req, 65536);
  if (!body) return writeJSON(res, failed("JSON inválido."));
  FeedbackRequest r;
  json::Fields f(*body);
  f.str("message", r.message).str("email", r.email).str("ctx", r.ctx);
  if (!f.ok()) return writeJSON(res, failed("JSON inválido."));
  if (trimWhite(r.message).empty()) return writeJSON(res, failed("Feedback vazio."));

  std::optional<std::string> payload = json::encode(feedbackPayload(r));
  if (!payload) return writeJSON(res, failed("JSON inválido."));
  http::ClientRequest out;
  out.method = "POST";
  out.url = feedbackBaseURL() + "/feedback";
  out.headers = {{"Content-Type", "application/json"}};
  out.body = *payload;
  // The service's reply text is of no use: an accepting answer ends the exchange at its status,
  // so a slow body never turns an accepted feedback into a failure. A refusal is read to its end
  // (discarded) for its status line.
  int accepted = 0;
  out.onHead = [&accepted](int status, const http::Headers&) {
    if (status >= 300) return true;
    accepted = status;
    return false;
  };
  out.onBody = [](const char*, size_t) { return true; };
  Result<http::ClientResponse> reply = feedbackClient().send(out);
  if (accepted > 0) return writeJSON(res, json::jmap({{"ok", true}}));
  if (!reply) return writeJSON(res, failed("Servidor de feedback fora do ar — tente mais tarde."));
  if (reply->status >= 300) return writeJSON(res, failed("O servidor recusou o feedback (" + reply->statusLine + ")."));
  writeJSON(res, json::jmap({{"ok", true}}));
}

}  // namespace zm
