// Forwarding the user's feedback to the feedback service ("<base>/feedback").
#pragma once

#include <string>
#include <string_view>

#include "base/http.h"
#include "base/json_text.h"

namespace zm {

struct FeedbackRequest {
  std::string message;
  std::string email;
  std::string ctx;
};

// The service's base URL: ZV_LICENSE_URL (read at each call) trimmed and without trailing "/",
// or http://127.0.0.1:8787 when that is empty.
std::string feedbackBaseURL();

// What the service receives, a map: "appVer" (ZV_APP_VERSION), "ctx" and "email" (trimmed),
// "machineId" (ZV_MACHINE_ID), "message" (trimmed, cut to its first 4000 bytes; a character the
// cut splits is written as U+FFFD), "platform" "darwin".
Json feedbackPayload(const FeedbackRequest& r);

// /api/feedback (register behind postElse404): body {"message","email","ctx"} read up to 65536
// bytes, posted to the service within 10 s for the whole exchange. {"ok":true}, or "ok" false
// with "JSON inválido.", "Feedback vazio.", "Servidor de feedback fora do ar — tente mais tarde."
// or "O servidor recusou o feedback (<status line>).".
void handleFeedback(http::Request& req, http::Response& res);

}  // namespace zm
