/*
 * Serves the assistant chat. A send request is decoded, filled from the saved settings, and
 * answered as a stream of JSON lines while one turn runs on the session's kept CLI process; that
 * process is started when the session has none. The session's turn mutex keeps turns of one
 * session from overlapping. How a turn ends decides whether the process is killed, dropped from
 * the session, or kept for the next turn. Closing drops a session by name, and attaching stores
 * uploaded files in the workspace's attachment folder and reports where each one went.
 */
#include "assistant/chat.h"

#include <algorithm>

#include "assistant/chat_turn.h"
#include "assistant/providers.h"
#include "assistant/sessions.h"
#include "base/files.h"
#include "base/http_json.h"
#include "base/log.h"
#include "base/multipart.h"
#include "core/layout.h"
#include "core/upload_store.h"
#include "core/workspace.h"

namespace zm {

namespace {

// Byte budget handed to the multipart parser for the whole attach request.
constexpr int64_t kAttachBudget = 64 * 1024 * 1024;

}  // namespace

void handleAISend(http::Request& req, http::Response& res) {
  std::string session, provider, model, prompt;
  bool readable = false;
  if (std::optional<Json> v = readJSONBody(req)) {
    json::Fields f(*v);
    f.str("session", session).str("provider", provider).str("model", model).str("prompt", prompt);
    readable = f.ok();
  }
  // A body that is not JSON of the expected shape, or that has no prompt, fails before any header
  // is written, as an ordinary failure reply.
  if (!readable || prompt.empty()) {
    writeFailure(res, "corpo inválido");
    return;
  }
  AiConfig cfg = loadAIConfig();
  if (provider.empty()) provider = cfg.provider;
  if (model.empty()) model = cfg.model;
  // Requests without a session all share the one named anon.
  if (session.empty()) session = "anon";

  res.headers().set("Content-Type", "application/x-ndjson; charset=utf-8");
  res.headers().set("Cache-Control", "no-store");
  // Status 200 and an unknown length go out before the provider is checked. Every later failure
  // therefore reaches the client as an error line inside the stream, never as an HTTP status.
  res.writeHead(200, -1);
  // A client that went away does not end the turn: its lines are dropped.
  auto send = [&res](const std::string& line) { res.write(line); };

  const AiProvider* p = aiProviderByID(provider);
  if (!p || !p->available()) {
    send(errorLine("provedor de IA indisponível nesta máquina"));
    return;
  }
  // The CLI would take such a model for one of its options.
  if (modelLooksLikeOption(model)) {
    send(errorLine(kModelRefused));
    return;
  }

  AiSessions& table = aiSessions();
  std::shared_ptr<AiSession> s = table.sessionFor(session, provider, model, AiSessions::Clock::now());
  // Held until the function returns, so a second request on the same session waits for this turn
  // to end instead of writing to the same process.
  std::lock_guard<std::mutex> turn(s->turn);
  std::shared_ptr<AiProc> proc = table.proc(*s);
  // The process is kept across turns. Only when the session has none, on its first turn or after a
  // failure unlinked it, is a new one started with this request's model.
  if (!proc) {
    Result<std::shared_ptr<AiProc>> started = p->start(model);
    if (!started) {
      send(errorLine(started.error().text));
      return;
    }
    proc = *started;
    table.setProc(*s, proc);
  }

  TurnEnd end = runTurn(
      *proc, prompt, AiProc::Clock::now() + kAiTurnDeadline, [&](const std::string& text) { send(partialLine(text)); },
      [&] { table.touch(*s, AiSessions::Clock::now()); });
  switch (end.kind) {
    case TurnEnd::Response:
      send(responseLine(end.text));
      break;
    // A result marked as an error leaves the process linked, so the next turn reuses it.
    case TurnEnd::ResultError:
      send(errorLine(end.text));
      break;
    case TurnEnd::SendFailed:
      // After a failed write or a passed deadline, the process's state is unknown, so it is killed
      // and unlinked. clearProcIf unlinks it only if the session still holds this same process.
      proc->kill();
      table.clearProcIf(*s, proc.get());
      send(errorLine("falha ao falar com a IA: " + end.text));
      break;
    case TurnEnd::Timeout:
      proc->kill();
      table.clearProcIf(*s, proc.get());
      send(errorLine("timeout na IA"));
      break;
    case TurnEnd::OutputEnded:
      // The output has already ended, so the process is only unlinked, not killed.
      table.clearProcIf(*s, proc.get());
      send(errorLine(end.text));
      break;
  }
  table.endTurn(*s);
}

void handleAIClose(http::Request& req, http::Response& res) {
  std::string session;
  if (std::optional<Json> v = readJSONBody(req)) json::Fields(*v).str("session", session);
  if (!session.empty()) aiSessions().close(session);
  res.writeHead(204, 0);
}

void handleAIAttach(http::Request& req, http::Response& res) {
  Result<http::Form> form = http::parseMultipart(req, kAttachBudget);
  if (!form) {
    writeFailure(res, "upload inválido");
    return;
  }
  std::string dir = root() + "/" + std::string(layout::kAiAttachDir);
  if (Result<> made = makeDirs(dir, 0755); !made) {
    writeFailure(res, made.error().text);
    return;
  }
  Json files = Json::array();
  for (const http::FilePart* part : form->files("files")) {
    // name keeps the client's base name for the reply. element is the name with backslashes turned
    // into slashes and cut down again, and only it goes into the stored file's name.
    std::string name = baseName(part->filename);
    std::string element = name;
    std::replace(element.begin(), element.end(), '\\', '/');
    element = baseName(element);
    // A name holding NUL cannot name a file: such a part is skipped like any failed create.
    if (element.find('\0') != std::string::npos) continue;
    // The nanosecond prefix, joined by a dash, keeps two uploads with the same name apart on disk.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    // Only a file stored whole is listed: one cut short (a full disk) is no attachment.
    Result<StoredFile> stored =
        storeUpload(dir, "", std::to_string(ns.count()) + "-" + element, StoreSource::part(*part), true);
    if (!stored) continue;
    files.push_back(json::jmap({{"name", name}, {"path", dir + "/" + stored->name}}));
  }
  // Also reached when the form has no files parts at all.
  if (files.empty()) {
    writeFailure(res, "nenhum arquivo salvo");
    return;
  }
  logf("[ai] attach: %zu arquivo(s) em %s", files.size(), dir.c_str());
  writeJSON(res, json::jmap({{"files", std::move(files)}, {"ok", true}}));
}

}  // namespace zm
