// The AI providers behind one interface, the settings file in the workspace, and everything
// about the local Claude Code CLI: where it is, its version, its login, and opening its login.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/ai_config.h"
#include "assistant/cli_process.h"
#include "base/error.h"
#include "base/http.h"

namespace zm {

class AiProvider {
 public:
  virtual ~AiProvider() = default;
  // Whether the provider can be used on this machine now.
  virtual bool available() const = 0;
  virtual const std::string& id() const = 0;
  virtual const std::string& label() const = 0;
  // In display order; the first is the default.
  virtual const std::vector<AiModel>& models() const = 0;
  // A new running assistant process for `model`.
  virtual Result<std::shared_ptr<AiProc>> start(const std::string& model) const = 0;
};

// The table, in order: claude-code, codex, anthropic-api.
const std::vector<const AiProvider*>& aiProviders();
// The first provider whose id equals `id` byte for byte, or nullptr.
const AiProvider* aiProviderByID(std::string_view id);

// The effective settings, read anew from `<root>/ai.json` on every call; never fails.
AiConfig loadAIConfig();
// Writes `<root>/ai.json` through the atomic write (mode 0644).
Result<> saveAIConfig(const AiConfig& c);

// The CLI to use: the configured path when it names a regular executable file, else the tool
// lookup for "claude"; "" when there is none.
std::string claudeBin();
// The CLI's version line (its "--version" output, trimmed), or "" when it fails or takes more
// than 5 s.
std::string claudeVersion(const std::string& exe);
// The CLI status record, with "ok": true, for `pathToTest` (may be empty: the configured CLI).
Json claudeStatus(std::string_view pathToTest);
// Starts the platform's login for the CLI at `exe` without waiting for it: on macOS the
// Terminal through "osascript", elsewhere "osascript" only when one is installed. The error is
// the start's.
Result<> openLoginTerminal(const std::string& exe);

// /api/ai/providers, /api/ai/config, /api/ai/status and /api/ai/login (POST only by the route).
void handleAIProviders(http::Request& req, http::Response& res);
void handleAIConfigHTTP(http::Request& req, http::Response& res);
void handleAIStatus(http::Request& req, http::Response& res);
void handleAILogin(http::Request& req, http::Response& res);

}  // namespace zm
