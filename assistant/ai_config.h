// The AI settings (`ai.json`), the fixed provider descriptions, and the rules about which
// Claude Code executable may be run. Everything here works on values: reading the file, finding
// the workspace and starting processes happen in the callers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"

namespace zm {

struct AiModel {
  std::string id;
  std::string label;
};

// The content of `ai.json`; an empty claudePath means "look the CLI up".
struct AiConfig {
  std::string provider;
  std::string model;
  std::string claudePath;
};

// What the provider table says of each provider, in table order; the first model is the
// provider's default.
struct AiProviderInfo {
  std::string id;
  std::string label;
  std::vector<AiModel> models;
};
const std::vector<AiProviderInfo>& aiProviderInfos();
// The first provider whose id equals `id` byte for byte, or nullptr.
const AiProviderInfo* aiProviderInfo(std::string_view id);
bool aiProviderHasModel(const AiProviderInfo& p, std::string_view model);

// The effective settings from the file's text (nullopt: no file or unreadable). A text that is
// not one object fitting the record gives the defaults as a whole (claude-code, sonnet, no
// path); an unknown provider falls back to claude-code, an unknown model to the provider's first.
AiConfig effectiveAIConfig(const std::optional<std::string>& fileText);

// The record as JSON, fields in order, "claudePath" left out when empty.
Json aiConfigJson(const AiConfig& c);
// The file text: indented one space per level, no final newline.
std::string encodeAIConfig(const AiConfig& c);
// A save request's body decoded into the record (keys matched as records are); nullopt when
// it is no JSON value or does not fit.
std::optional<AiConfig> decodeAIConfigBody(std::string_view body);

// The trimmed path when it names a regular file that this process may execute (symbolic links
// followed); "" otherwise. Folders, plain non-executable files and missing entries all count
// as "no CLI here", so a path from a request can never make us run an arbitrary file.
std::string usableCliPath(std::string_view path);

// A model id that the CLI would read as one of its own options.
bool modelLooksLikeOption(std::string_view model);
// The failure a request with such a model gets.
inline constexpr std::string_view kModelRefused = "modelo inválido";

// `s` as one single-quoted POSIX shell word.
std::string quoteShell(std::string_view s);
// The AppleScript that opens Terminal running the CLI at `exe` (four lines, no final newline).
// Backslashes are doubled before double quotes are escaped, so no path can end the string.
std::string loginTerminalScript(std::string_view exe);

// Who is logged in to the CLI: an API key in the environment counts, else the account e-mail of
// `<home>/.claude.json`. Empty home: not logged in.
struct AiLoginInfo {
  bool loggedIn = false;
  std::string account;
};
AiLoginInfo claudeLoginInfo(const char* apiKeyEnv, const char* home);

}  // namespace zm
