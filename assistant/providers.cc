/*
 * A registry of AI providers plus the HTTP endpoints for AI settings, Claude Code status and
 * login. The registry is a static table of three providers. Claude Code is available when its CLI
 * binary can be found, while the other two are never available and refuse to start with a fixed
 * message. Settings live in a file under root(): they are read on each call and written
 * atomically. claudeBin prefers a usable configured path over a lookup of "claude". The handlers
 * list providers, read or save the settings, report install and login state, and open a login
 * terminal through osascript.
 */
#include "assistant/providers.h"

#include <stdlib.h>


#include "base/files.h"
#include "base/http_json.h"
#include "base/process.h"
#include "base/text.h"
#include "base/thread.h"
#include "core/file_write.h"
#include "core/layout.h"
#include "core/tool_run.h"
#include "core/workspace.h"

namespace zm {

namespace {

std::string settingsPath() { return root() + "/" + std::string(layout::kAiSettingsFile); }

// Id, label and models come from the fixed table of ai_config.
class TableProvider : public AiProvider {
 public:
  // info_ refers into ai_config's table, so the id must be in that table and the table must
  // outlive the provider.
  explicit TableProvider(std::string_view id) : info_(*aiProviderInfo(id)) {}
  const std::string& id() const override { return info_.id; }
  const std::string& label() const override { return info_.label; }
  const std::vector<AiModel>& models() const override { return info_.models; }

 private:
  const AiProviderInfo& info_;
};

class ClaudeCodeProvider : public TableProvider {
 public:
  ClaudeCodeProvider() : TableProvider("claude-code") {}
  // Recomputed on each call, so the settings file is reread and the binary looked up again every
  // time.
  bool available() const override { return !claudeBin().empty(); }
  Result<std::shared_ptr<AiProc>> start(const std::string& model) const override {
    std::string exe = claudeBin();
    if (exe.empty()) return fail("Claude Code não encontrado nesta máquina — configure em Configurações › IA");
    // The command is built from the binary, the model and root().
    return AiProc::start(claudeCommand(exe, model, root()));
  }
};

class PlaceholderProvider : public TableProvider {
 public:
  PlaceholderProvider(std::string_view id, std::string refusal) : TableProvider(id), refusal_(std::move(refusal)) {}
  bool available() const override { return false; }
  Result<std::shared_ptr<AiProc>> start(const std::string&) const override { return fail(refusal_); }

 private:
  std::string refusal_;
};

}  // namespace

const std::vector<const AiProvider*>& aiProviders() {
  // Function-local statics are built once, on first use, and live for the whole program, so the
  // returned pointers stay valid. The table's order is the order of the provider list.
  static const ClaudeCodeProvider claude;
  static const PlaceholderProvider codex("codex", "o provedor Codex ainda não foi habilitado");
  static const PlaceholderProvider api("anthropic-api", "o provedor API Anthropic ainda não foi habilitado");
  static const std::vector<const AiProvider*> table = {&claude, &codex, &api};
  return table;
}

// Linear search over the three providers; returns nullptr for an unknown id.
const AiProvider* aiProviderByID(std::string_view id) {
  for (const AiProvider* p : aiProviders())
    if (p->id() == id) return p;
  return nullptr;
}

AiConfig loadAIConfig() {
  Result<std::string> text = readWholeFile(settingsPath());
  // A missing or unreadable settings file gives nullopt, leaving effectiveAIConfig to supply
  // values.
  return effectiveAIConfig(text ? std::optional<std::string>(*text) : std::nullopt);
}

Result<> saveAIConfig(const AiConfig& c) { return writeFileAtomic(settingsPath(), encodeAIConfig(c), 0644); }

std::string claudeBin() {
  // The configured path is used only when usableCliPath accepts it; otherwise "claude" is looked
  // up by name.
  std::string configured = usableCliPath(loadAIConfig().claudePath);
  if (!configured.empty()) return configured;
  return lookBin("claude");
}

std::string claudeVersion(const std::string& exe) {
  ToolRun run;
  run.cmd.program = exe;
  run.cmd.args = {"--version"};
  // Output lines are joined with line feeds; a run error or a 5 s timeout gives "", which callers
  // treat as no answer.
  run.deadline = std::chrono::seconds(5);
  std::string out;
  run.onOut = [&out](std::string_view line) {
    out.append(line);
    out.push_back('\n');
  };
  ProgressRun r = runTool(run);
  if (r.error) return "";
  return trimSpace(out);
}

Json claudeStatus(std::string_view pathToTest) {
  bool installed = false, loggedIn = false;
  std::string exe, version, account, message;
  // The lambda captures by reference, so each return reports the values set up to that point.
  auto record = [&] {
    return json::jmap({{"account", account},
                       {"installed", installed},
                       {"loggedIn", loggedIn},
                       {"message", message},
                       {"ok", true},
                       {"path", exe},
                       {"version", version}});
  };
  // An explicit path is tested on its own; if it is not usable the report shows installed false
  // and names the path problem.
  if (!pathToTest.empty()) {
    exe = usableCliPath(pathToTest);
    if (exe.empty()) {
      message = "arquivo não encontrado nesse caminho";
      return record();
    }
  } else {
    exe = claudeBin();
  }
  installed = !exe.empty();
  if (!installed) {
    message = "Claude Code não encontrado — instale com: npm install -g @anthropic-ai/claude-code";
    return record();
  }
  version = claudeVersion(exe);
  if (version.empty()) message = "o binário não respondeu ao --version — confira o caminho";
  // Login state comes from the environment's API key and home directory, either of which may be
  // unset.
  AiLoginInfo login = claudeLoginInfo(getenv("ANTHROPIC_API_KEY"), getenv("HOME"));
  loggedIn = login.loggedIn;
  account = login.account;
  // Runs only when the version answered, so the --version message is kept when both problems
  // occur.
  if (!version.empty() && !loggedIn) message = "Claude Code instalado, mas sem login — clique em \"Fazer login\"";
  return record();
}

Result<> openLoginTerminal(const std::string& exe) {
  Command cmd;
  cmd.program = "osascript";
  cmd.args = {"-e", loginTerminalScript(exe)};
  auto started = Child::start(cmd, StdioPlan{Stdio::Null, Stdio::Null, Stdio::Null});
  if (!started) return std::unexpected(started.error());
  // Nobody waits for the login: the process is only collected when it ends. Without a thread
  // to do that, the login is ended at once rather than left as a zombie.
  std::shared_ptr<Child> child = std::move(*started);
  // The detached thread owns a copy of the shared pointer, so the Child stays alive until it has
  // been waited for.
  return startDetached([child] { child->wait(); });
}

void handleAIProviders(http::Request&, http::Response& res) {
  Json list = Json::array();
  for (const AiProvider* p : aiProviders()) {
    // The operations are asked in this order: id, label, availability, models.
    std::string id = p->id(), label = p->label();
    bool available = p->available();
    Json models = Json::array();
    for (const AiModel& m : p->models()) {
      Json jm = Json::object();
      jm["id"] = m.id;
      jm["label"] = m.label;
      models.push_back(std::move(jm));
    }
    // Keys are given in sorted order, matching how replies are written elsewhere.
    list.push_back(json::jmap({{"available", available}, {"id", id}, {"label", label}, {"models", std::move(models)}}));
  }
  writeJSON(res, json::jmap({{"config", aiConfigJson(loadAIConfig())}, {"ok", true}, {"providers", std::move(list)}}));
}

void handleAIConfigHTTP(http::Request& req, http::Response& res) {
  if (req.method == "GET") {
    writeJSON(res, json::jmap({{"config", aiConfigJson(loadAIConfig())}, {"ok", true}}));
    return;
  }
  std::string body;
  std::optional<AiConfig> c;
  // A failure to read the body and a body that does not decode both give "corpo inválido".
  if (req.readBody(body)) c = decodeAIConfigBody(body);
  if (!c) return writeFailure(res, "corpo inválido");
  const AiProviderInfo* p = aiProviderInfo(c->provider);
  if (!p) return writeFailure(res, "provedor desconhecido");
  if (!aiProviderHasModel(*p, c->model)) return writeFailure(res, "modelo desconhecido pro provedor");
  // The path is trimmed before it is checked and saved, and an empty path passes, leaving
  // claudeBin to search by name.
  c->claudePath = trimSpace(c->claudePath);
  if (!c->claudePath.empty() && usableCliPath(c->claudePath).empty())
    return writeFailure(res, "o caminho informado não aponta pra um arquivo — confira e salve de novo");
  if (Result<> w = saveAIConfig(*c); !w) return writeFailure(res, w.error().text);
  writeJSON(res, json::jmap({{"config", aiConfigJson(*c)}, {"ok", true}}));
}

void handleAIStatus(http::Request& req, http::Response& res) {
  // An empty or blank query reports on the configured or looked-up binary instead of a given path.
  writeJSON(res, claudeStatus(trimSpace(req.query("path"))));
}

void handleAILogin(http::Request&, http::Response& res) {
  std::string exe = claudeBin();
  if (exe.empty()) {
    writeFailure(res, "Claude Code não encontrado — instale-o ou informe o caminho do binário.");
    return;
  }
  if (Result<> r = openLoginTerminal(exe); !r) {
    writeFailure(res, "não consegui abrir o terminal: " + r.error().text);
    return;
  }
  writeJSON(res, json::jmap({{"ok", true}}));
}

}  // namespace zm
