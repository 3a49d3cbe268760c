// JSON replies and JSON request bodies.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "base/http.h"
#include "base/json_text.h"

namespace zm {

// Status 200, Content-Type "application/json; charset=utf-8", the value and a newline. A value
// that cannot be encoded leaves the body empty (still 200).
void writeJSON(http::Response& res, const Json& v);
// The same with an explicit status.
void writeJSONStatus(http::Response& res, int status, const Json& v);

// Members a failure reply carries besides "message" and "ok" (such as {"ready", false}).
using ReplyMembers = std::initializer_list<std::pair<std::string, Json>>;

// The failure reply {"message": message, "ok": false}, with the `extra` members among them in
// key order, as every reply's keys are.
Json failureReply(std::string message, ReplyMembers extra = {});
// Writes the failure reply (status 200).
void writeFailure(http::Response& res, std::string message, ReplyMembers extra = {});

// Reads the request body under its route's cap (Request::readBody) and parses its first JSON
// value. nullopt when the body cannot be read or holds no complete value within the cap.
// Without `raw`, the body's text and its share of the body allowance are given up before it
// returns; with `raw`, the body's bytes are kept there (for a member to be stored exactly as
// sent), and their share with them until the request ends.
std::optional<Json> readJSONBody(http::Request& req, std::string* raw = nullptr);

}  // namespace zm
