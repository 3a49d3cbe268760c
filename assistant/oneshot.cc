/*
 * HTTP handlers that send one prompt to an AI provider's CLI process and turn its answer into a
 * JSON reply. readPlanRequest decodes the body and takes the provider and model from the saved
 * settings when the body leaves them empty. aiOneShot starts a fresh process, runs one turn under
 * a deadline and kills the process on return. The step-script handler extracts and validates a
 * step list, and the suggestions handler keeps at most three ideas. The analyse handler first
 * reads the site's text and login state, then adds suggestions without letting their failure fail
 * the reply.
 */
#include "assistant/oneshot.h"

#include "assistant/chat.h"
#include "assistant/chat_turn.h"
#include "assistant/prompts.h"
#include "assistant/providers.h"
#include "assistant/site_text.h"
#include "base/http_json.h"
#include "base/log.h"
#include "base/text.h"

namespace zm {

namespace {

// The request's text fields (goal and snapshot only where the endpoint has them), with the
// settings' provider and model in place of empty ones; nullopt when the body does not decode.
struct PlanRequest {
  std::string url, goal, snapshot, provider, model;
};
// The settings file is loaded only when provider or model is empty, and only those empty fields
// are replaced.
std::optional<PlanRequest> readPlanRequest(http::Request& req, bool withGoal, bool withSnapshot) {
  std::optional<Json> v = readJSONBody(req);
  if (!v) return std::nullopt;
  PlanRequest r;
  json::Fields f(*v);
  // The reads are chained, and f.ok() is checked once after every field has been read.
  f.str("url", r.url).str("provider", r.provider).str("model", r.model);
  if (withGoal) f.str("goal", r.goal);
  if (withSnapshot) f.str("snapshot", r.snapshot);
  if (!f.ok()) return std::nullopt;
  if (r.provider.empty() || r.model.empty()) {
    AiConfig cfg = loadAIConfig();
    if (r.provider.empty()) r.provider = cfg.provider;
    if (r.model.empty()) r.model = cfg.model;
  }
  return r;
}

}  // namespace

Result<std::string> aiOneShot(const std::string& provider, const std::string& model, const std::string& prompt) {
  const AiProvider* p = aiProviderByID(provider);
  // Fails for an unknown id as well as for a provider that is not available on this machine.
  if (!p || !p->available()) return fail("provedor de IA indisponível nesta máquina");
  // The CLI would take such a model for one of its options.
  if (modelLooksLikeOption(model)) return fail(std::string(kModelRefused));
  Result<std::shared_ptr<AiProc>> started = p->start(model);
  if (!started) return std::unexpected(started.error());
  std::shared_ptr<AiProc> proc = *started;
  // Kills the process on every return path, including timeouts and error endings.
  struct Ender {
    AiProc& p;
    ~Ender() { p.kill(); }
  } ender{*proc};
  // The turn's deadline is now plus kAiTurnDeadline; the last argument is null.
  TurnEnd end = runTurn(*proc, prompt, AiProc::Clock::now() + kAiTurnDeadline, nullptr);
  switch (end.kind) {
    case TurnEnd::Response:
      return end.text;
    case TurnEnd::Timeout:
      return fail("timeout na IA");
    // Any other ending becomes an error carrying the turn's text.
    default:
      return fail(end.text);
  }
}

void handleAIRoteiro(http::Request& req, http::Response& res) {
  std::optional<PlanRequest> r = readPlanRequest(req, true, true);
  // A body that fails to decode also lands here, because then r is empty.
  if (!r || trimSpace(r->goal).empty()) {
    writeFailure(res, "informe ao menos o objetivo (goal)");
    return;
  }
  Result<std::string> answer = aiOneShot(r->provider, r->model, roteiroSystemPrompt(r->url, r->goal, r->snapshot));
  if (!answer) {
    writeFailure(res, answer.error().text);
    return;
  }
  // The model may wrap the object in prose, so only the first balanced object is kept.
  std::string object = extractJSON(*answer);
  if (object.empty()) {
    // The last 500 characters of the raw answer go back with the error.
    writeJSON(res, json::jmap({{"message", "a IA não devolveu JSON"}, {"ok", false}, {"resposta", tail(*answer, 500)}}));
    return;
  }
  std::optional<Json> steps = roteiroSteps(object);
  if (!steps) {
    writeJSON(res, json::jmap({{"message", "roteiro inválido"}, {"ok", false}, {"resposta", tail(object, 500)}}));
    return;
  }
  // The URL goes through cleanLogText before it is logged.
  logf("[ai] roteiro: %zu passo(s) para %s", steps->size(), cleanLogText(r->url).c_str());
  writeJSON(res, json::jmap({{"ok", true}, {"roteiro", json::jmap({{"passos", std::move(*steps)}, {"url", r->url}})}}));
}

void handleAISugestoes(http::Request& req, http::Response& res) {
  std::optional<PlanRequest> r = readPlanRequest(req, false, true);
  if (!r) {
    writeFailure(res, "corpo inválido");
    return;
  }
  Result<std::string> answer = aiOneShot(r->provider, r->model, sugestoesSystemPrompt(r->url, r->snapshot));
  if (!answer) {
    writeFailure(res, answer.error().text);
    return;
  }
  // If no object is found, extractJSON gives "", sugestoesOf gives an empty list, and the reply is
  // "sem sugestões".
  std::vector<std::string> list = sugestoesOf(extractJSON(*answer));
  if (list.empty()) {
    writeFailure(res, "sem sugestões");
    return;
  }
  writeJSON(res, json::jmap({{"ok", true}, {"sugestoes", list}}));
}

void handleAIAnalisar(http::Request& req, http::Response& res) {
  std::optional<PlanRequest> r = readPlanRequest(req, false, false);
  // A missing body gives "", so it gets the same failure as a blank URL.
  std::string url = r ? trimSpace(r->url) : "";
  if (url.empty()) {
    writeFailure(res, "informe a url");
    return;
  }
  // The URL checked is the URL read: " https://x.com" would otherwise fail as a bad scheme.
  Result<SiteReading> site = fetchSiteText(url);
  if (!site) {
    writeFailure(res, "não consegui abrir o site: " + site.error().text);
    return;
  }
  std::vector<std::string> list;
  // The suggestions are a bonus: any failure here leaves the list empty and the reply ok.
  if (Result<std::string> answer = aiOneShot(r->provider, r->model, sugestoesSystemPrompt(r->url, site->text)))
    list = sugestoesOf(extractJSON(*answer));
  logf("[ai] analisar %s → login=%s sugestoes=%zu", cleanLogText(r->url).c_str(), site->login.needed ? "true" : "false",
       list.size());
  // finalURL, motivo and precisaLogin come from the site reading, whether or not suggestions were
  // found.
  writeJSON(res, json::jmap({{"finalURL", site->finalURL},
                             {"motivo", site->login.reason},
                             {"ok", true},
                             {"precisaLogin", site->login.needed},
                             {"sugestoes", Json(list)}}));
}

}  // namespace zm
