/*
 * Keeps the fixed provider table and converts AI settings between file text, request bodies and
 * the effective record, filling in defaults and falling back to known providers and models. It
 * also vets a CLI path from the settings and refuses model ids that begin like options. It quotes
 * the CLI path into a Terminal script for logging in, and reads who is logged in from the
 * environment or the home directory's account file. Nothing here opens the settings file or starts
 * a process: callers pass in text, paths and environment values.
 */
#include "assistant/ai_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/text.h"

namespace zm {

const std::vector<AiProviderInfo>& aiProviderInfos() {
  // Built once on first call and returned by reference, so the pointers that aiProviderInfo hands
  // out stay valid for the whole run. Every entry has at least one model, which effectiveAIConfig
  // relies on when it takes front().
  static const std::vector<AiProviderInfo> table = {
      {"claude-code",
       "Claude Code (local)",
       {{"sonnet", "Sonnet (equilíbrio)"}, {"opus", "Opus (máxima qualidade)"}, {"haiku", "Haiku (mais rápido)"}}},
      {"codex", "Codex (em breve)", {{"gpt-5-codex", "GPT-5 Codex"}}},
      {"anthropic-api",
       "API Anthropic (em breve)",
       {{"claude-sonnet-5", "Sonnet 5"}, {"claude-opus-4-8", "Opus 4.8"}, {"claude-haiku-4-5-20251001", "Haiku 4.5"}}},
  };
  return table;
}

const AiProviderInfo* aiProviderInfo(std::string_view id) {
  for (const AiProviderInfo& p : aiProviderInfos())
    if (p.id == id) return &p;
  return nullptr;
}

bool aiProviderHasModel(const AiProviderInfo& p, std::string_view model) {
  for (const AiModel& m : p.models)
    if (m.id == model) return true;
  return false;
}

namespace {

std::optional<AiConfig> decodeConfig(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  AiConfig c;
  json::Fields f(v);
  f.str("provider", c.provider).str("model", c.model).str("claudePath", c.claudePath);
  // A listed field of the wrong type fails the whole record, e.g. a numeric claudePath. The caller
  // then falls back to all defaults rather than mixing good and bad fields.
  if (!f.ok()) return std::nullopt;
  return c;
}

}  // namespace

AiConfig effectiveAIConfig(const std::optional<std::string>& fileText) {
  AiConfig out{"claude-code", "sonnet", ""};
  std::optional<AiConfig> file;
  if (fileText) {
    // parseWhole refuses bytes after the value, so such text also ends in the defaults.
    if (std::optional<Json> v = json::parseWhole(*fileText)) file = decodeConfig(*v);
  }
  if (file) {
    if (aiProviderInfo(file->provider)) out.provider = file->provider;
    if (!file->model.empty()) out.model = file->model;
    out.claudePath = trimSpace(file->claudePath);
  }
  // out.provider is either the default or a provider already found in the table above, so p is
  // never null here.
  const AiProviderInfo* p = aiProviderInfo(out.provider);
  // A model unknown to the chosen provider gives way to that provider's first model: provider
  // codex with model sonnet ends as gpt-5-codex.
  if (!aiProviderHasModel(*p, out.model)) out.model = p->models.front().id;
  return out;
}

Json aiConfigJson(const AiConfig& c) {
  Json j = Json::object();
  j["provider"] = c.provider;
  j["model"] = c.model;
  if (!c.claudePath.empty()) j["claudePath"] = c.claudePath;
  return j;
}

std::string encodeAIConfig(const AiConfig& c) { return json::encode(aiConfigJson(c), 1).value_or("{}"); }

std::optional<AiConfig> decodeAIConfigBody(std::string_view body) {
  // Unlike the file text, a body only has to start with a value; bytes after it are ignored.
  std::optional<Json> v = json::parseFirst(body);
  if (!v) return std::nullopt;
  // A bare null reads as the empty record, as for every request body.
  if (v->is_null()) return AiConfig{};
  return decodeConfig(*v);
}

std::string usableCliPath(std::string_view path) {
  std::string p = trimSpace(path);
  if (p.empty()) return "";
  struct stat st;
  // stat follows symbolic links, so a link to an executable passes, while a dangling link or a
  // folder fails here.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  if (::access(p.c_str(), X_OK) != 0) return "";
  return p;
}

bool modelLooksLikeOption(std::string_view model) { return !model.empty() && model.front() == '-'; }

std::string quoteShell(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Each quote closes the quoted word, adds a backslash-escaped quote and reopens it: it's
    // becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string loginTerminalScript(std::string_view exe) {
  std::string cmd;
  // Escaping is one pass over the already shell-quoted text. A backslash added by the loop is
  // never escaped again, and no backslash in the path can leave a following quote unescaped.
  for (char c : quoteShell(exe)) {
    if (c == '\\')
      cmd += "\\\\";
    else if (c == '"')
      cmd += "\\\"";
    else
      cmd += c;
  }
  return "tell application \"Terminal\"\nactivate\ndo script \"" + cmd + "\"\nend tell";
}

AiLoginInfo claudeLoginInfo(const char* apiKeyEnv, const char* home) {
  // A non-empty key wins before home is looked at, so it counts even when home is null.
  if (apiKeyEnv && *apiKeyEnv) return {true, "API key (ambiente)"};
  if (!home || !*home) return {};
  Result<std::string> text = readWholeFile(std::string(home) + "/.claude.json");
  if (!text) return {};
  std::optional<Json> v = json::parseWhole(*text);
  if (!v) return {};
  // The account file is the CLI's own: its keys are matched as records match them, and an
  // account of the wrong shape reads as no account.
  json::Fields top(*v);
  const Json* acc = top.member("oauthAccount");
  if (!top.ok() || !acc) return {};
  std::string account;
  json::Fields inner(*acc);
  inner.str("emailAddress", account);
  if (!inner.ok()) return {};
  // An address that is present but empty counts as not logged in, the same as a missing one.
  if (account.empty()) return {};
  return {true, account};
}

}  // namespace zm
