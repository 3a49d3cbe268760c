// The token guard wrapped around the whole router.
#pragma once

#include <string>

#include "base/http.h"

namespace zm {

// With a token: every request must carry exactly that token in "X-ZM-Auth" (compared in constant
// time) or gets 403 "forbidden". Without a token the API would be open to any web page the user
// visits, so requests must then come from this machine's own origin: a Host other than
// 127.0.0.1 / localhost / [::1] (with a port of digits, or none), an Origin other than
// http://<those>:<port>, a Sec-Fetch-Site other than same-origin / none, or any of the three
// given more than once get the same 403. Logs the guard's start-up line.
http::Handler authGuard(http::Handler next, const std::string& token, int port);

// Byte strings equal, in time that depends only on their length.
bool constantTimeEqual(const std::string& a, const std::string& b);

// The no-token check alone (exposed for tests): true when the request may pass.
bool sameMachineRequest(const http::Request& req, int port);

}  // namespace zm
