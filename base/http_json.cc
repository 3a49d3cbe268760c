#include "base/http_json.h"

#include <string>
#include <utility>

namespace zm {

void writeJSONStatus(http::Response& res, int status, const Json& v) {
  res.headers().set("Content-Type", "application/json; charset=utf-8");
  std::optional<std::string> text = json::encode(v);
  if (!text) {
    res.send(status, "");
    return;
  }
  text->push_back('\n');
  res.send(status, *text);
}

void writeJSON(http::Response& res, const Json& v) { writeJSONStatus(res, 200, v); }

Json failureReply(std::string message, ReplyMembers extra) {
  Json reply = json::jmap(extra);
  json::putSorted(reply, "message", std::move(message));
  json::putSorted(reply, "ok", false);
  return reply;
}

void writeFailure(http::Response& res, std::string message, ReplyMembers extra) {
  writeJSON(res, failureReply(std::move(message), extra));
}

std::optional<Json> readJSONBody(http::Request& req, std::string* raw) {
  std::string own;
  std::string& body = raw ? *raw : own;
  if (!req.readBody(body)) {
    req.dropBody(body);
    return std::nullopt;
  }
  std::optional<Json> value = json::parseFirst(body);
  // The text is no longer needed once decoded: the next large body may come in while this
  // request's handler runs (a chat answer runs for minutes). A caller that keeps the raw bytes
  // keeps their share with them, until the request ends.
  if (!raw) req.dropBody(body);
  return value;
}

}  // namespace zm
