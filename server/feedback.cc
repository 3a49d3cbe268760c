/*
 * Forwards user feedback from the front end to an external feedback service. handleFeedback
 * validates the JSON body and builds the outgoing payload with feedbackPayload. It posts that to
 * feedbackBaseURL() + "/feedback" through one shared client with a 10-second total limit. The
 * service's status, or a transport failure, becomes the reply.
 */
#include "server/feedback.h"

#include <cstdlib>
#include <optional>

#include "base/http_client.h"
#include "base/http_json.h"
#include "base/text.h"

namespace zm {

namespace {

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

http::Client& feedbackClient() {
  // Created on first use and never destroyed, so one client serves the whole process and no
  // destructor runs at exit.
  static http::Client* client = new http::Client(http::ClientOptions{.total = std::chrono::seconds(10)});
  return *client;
}

}  // namespace

std::string feedbackBaseURL() {
  std::string base = trimSpace(env("ZV_LICENSE_URL"));
  if (base.empty()) return "http://127.0.0.1:8787";
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Json feedbackPayload(const FeedbackRequest& r) {
  std::string message = trimSpace(r.message);
  // The cut is by bytes: at most 4000 bytes of the trimmed message are kept.
  if (message.size() > 4000) message.resize(4000);
  return json::jmap({
      {"appVer", env("ZV_APP_VERSION")},
      {"ctx", trimSpace(r.ctx)},
      {"email", trimSpace(r.email)},
      {"machineId", env("ZV_MACHINE_ID")},
      {"message", message},
      {"platform", "darwin"},
  });
}

void handleFeedback(http::Request& req, http::Response& res) {
  std::optional<Json> body = readJSONBody(req);
  if (!body) return writeFailure(res, "JSON inválido.");
  FeedbackRequest r;
  json::Fields f(*body);
  f.str("message", r.message).str("email", r.email).str("ctx", r.ctx);
  if (!f.ok()) return writeFailure(res, "JSON inválido.");
  if (trimSpace(r.message).empty()) return writeFailure(res, "Feedback vazio.");

  std::optional<std::string> payload = json::encode(feedbackPayload(r));
  if (!payload) return writeFailure(res, "JSON inválido.");
  http::ClientRequest out;
  out.method = "POST";
  out.url = feedbackBaseURL() + "/feedback";
  out.headers = {{"Content-Type", "application/json"}};
  out.body = *payload;
  // The service's reply body is never read: its status decides, as soon as the head arrives,
  // so a slow or broken body can turn neither an accepted nor a refused feedback into an outage.
  out.onHead = [](int, const http::Headers&) { return false; };
  Result<http::ClientResponse> reply = feedbackClient().send(out);
  if (!reply) return writeFailure(res, "Servidor de feedback fora do ar — tente mais tarde.");
  // Any status of 300 or above, redirects included, is reported as a refusal with the service's
  // status line.
  if (reply->status >= 300) return writeFailure(res, "O servidor recusou o feedback (" + reply->statusLine + ").");
  writeJSON(res, json::jmap({{"ok", true}}));
}

}  // namespace zm
