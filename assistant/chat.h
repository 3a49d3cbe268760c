// The assistant's chat over HTTP: one streamed turn per request on the session's kept CLI
// process, closing sessions, and files attached for the assistant to read.
#pragma once

#include <chrono>

#include "base/http.h"

namespace zm {

// How long one turn may take, from sending the prompt to its result.
inline constexpr std::chrono::seconds kAiTurnDeadline{240};

// /api/ai/send: {"session","provider","model","prompt"} answered with newline-delimited JSON
// lines, each flushed as soon as the CLI produced what it carries.
void handleAISend(http::Request& req, http::Response& res);
// /api/ai/close: {"session"}; always 204.
void handleAIClose(http::Request& req, http::Response& res);
// /api/claude/attach: the form's "files" stored in `.ai-attach/`.
void handleAIAttach(http::Request& req, http::Response& res);

}  // namespace zm
