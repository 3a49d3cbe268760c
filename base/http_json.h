// JSON replies and JSON request bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/http.h"
#include "base/json_text.h"

namespace zm {

// Status 200, Content-Type "application/json; charset=utf-8", the value and a newline. A value
// that cannot be encoded leaves the body empty (still 200).
void writeJSON(http::Response& res, const Json& v);
// The same with an explicit status.
void writeJSONStatus(http::Response& res, int status, const Json& v);

// The failure reply {"message": message, "ok": false}.
Json failureReply(std::string message);
// Writes the failure reply (status 200).
void writeFailure(http::Response& res, std::string message);

// Reads the request body under its route's cap (Request::readBody) and parses its first JSON
// value. nullopt when the body cannot be read or holds no complete value within the cap.
std::optional<Json> readJSONBody(http::Request& req);

}  // namespace zm
