// Single prompts on a fresh CLI process: planning a recorded website demonstration (a step
// script), proposing recording goals for a page, and reading a site to do the same.
#pragma once

#include <string>

#include "base/error.h"
#include "base/http.h"

namespace zm {

// Runs `prompt` on a new process of the provider, ended when this returns. The answer is the
// result text, or the assistant's text when the result is empty.
Result<std::string> aiOneShot(const std::string& provider, const std::string& model, const std::string& prompt);

void handleAIRoteiro(http::Request& req, http::Response& res);
void handleAISugestoes(http::Request& req, http::Response& res);
void handleAIAnalisar(http::Request& req, http::Response& res);

}  // namespace zm
