/*
 * Interprets one turn of the CLI's stream-JSON events and shapes the chat stream's lines. runTurn
 * sends the prompt, then reads events until a result, closed output or the deadline. Each event
 * goes through a TurnTexts, which keeps the growing streamed text and the text of complete
 * assistant messages. The step it returns decides whether the turn goes on with a partial or ends.
 * Error texts from results and from the closed process's error output pass through aiFriendlyErr,
 * and each stream line is one JSON object ending in a line feed.
 */
#include "assistant/chat_turn.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"

namespace zm {

namespace {

// The member `key` of an object, or nullptr (events are key-value maps: keys match exactly).
const Json* memberOf(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The text of member `key` when it is a JSON string, else "".
std::string textOf(const Json& obj, const char* key) {
  const Json* v = memberOf(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// If encoding fails, the line is an empty object, so the stream still carries valid JSON.
std::string line(Json v) { return json::encode(v).value_or("{}") + "\n"; }

}  // namespace

TurnTexts::Step TurnTexts::onEvent(const Json& ev) {
  const Json* type = memberOf(ev, "type");
  if (!type || !type->is_string()) return {};
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "stream_event") {
    const Json* event = memberOf(ev, "event");
    const Json* delta = event ? memberOf(*event, "delta") : nullptr;
    // A delta that is not an object, or whose text is missing, empty or not a string, changes
    // nothing.
    if (!delta || !delta->is_object()) return {};
    std::string piece = textOf(*delta, "text");
    if (piece.empty()) return {};
    shown_ += piece;
    return {Step::Partial, shown_};
  }
  if (t == "assistant") {
    const Json* message = memberOf(ev, "message");
    const Json* content = message ? memberOf(*message, "content") : nullptr;
    if (content && content->is_array()) {
      for (const Json& item : *content) {
        if (!item.is_object() || textOf(item, "type") != "text") continue;
        assistant_ += textOf(item, "text");
      }
    }
    // A complete message replaces what the deltas built. After deltas Olá and , mundo, a message
    // with text blocks Olá, and mundo shows Olá, mundo again, not doubled. A message without text
    // blocks still returns a Partial with the unchanged text.
    shown_ = assistant_;
    return {Step::Partial, shown_};
  }
  if (t == "result") {
    std::string result = textOf(ev, "result");
    const Json* isError = memberOf(ev, "is_error");
    // Only a JSON true counts; the string "true" leaves the result a response.
    if (isError && isError->is_boolean() && isError->get<bool>())
      return {Step::Error, aiFriendlyErr(result.empty() ? "a IA devolveu erro" : result)};
    // An empty result falls back to the complete-message text, not to the streamed deltas.
    return {Step::Response, result.empty() ? assistant_ : result};
  }
  return {};
}

std::string aiFriendlyErr(std::string_view text) {
  std::string low = lowerAscii(text);
  // Matched as substrings of the lowercased text: Please run /LOGIN hits /login, while log in
  // please hits none.
  for (const char* hint : {"/login", "invalid api key", "not logged in", "authentication", "oauth"}) {
    if (low.find(hint) != std::string::npos)
      return "O Claude Code não está logado nesta máquina. Abra Configurações › IA e clique em \"Fazer login\".";
  }
  return std::string(text);
}

TurnEnd runTurn(AiProc& proc, std::string_view prompt, AiProc::Clock::time_point deadline,
                const std::function<void(const std::string&)>& onPartial, const std::function<void()>& onEvent) {
  if (auto sent = proc.send(prompt, deadline); !sent) {
    // A send that ran out of time ends like a turn that timed out while waiting.
    if (sent.error().timedOut) return {TurnEnd::Timeout, ""};
    return {TurnEnd::SendFailed, sent.error().text};
  }
  TurnTexts texts;
  for (;;) {
    AiProc::Next n = proc.next(deadline);
    if (n.kind == AiProc::Next::Timeout) return {TurnEnd::Timeout, ""};
    if (n.kind == AiProc::Next::Closed) {
      // The trimmed end of the process's error output becomes the message. When there is none, a
      // fixed text is used, and either one may become the login message.
      std::string tail = trimSpace(proc.errorTail(400));
      return {TurnEnd::OutputEnded, aiFriendlyErr(tail.empty() ? "a IA encerrou sem resposta" : tail)};
    }
    // Runs before the event is interpreted, so even the event that ends the turn counts as
    // activity.
    if (onEvent) onEvent();
    TurnTexts::Step step = texts.onEvent(n.event);
    switch (step.kind) {
      case TurnTexts::Step::Partial:
        if (onPartial) onPartial(step.text);
        break;
      case TurnTexts::Step::Response:
        return {TurnEnd::Response, std::move(step.text)};
      case TurnTexts::Step::Error:
        return {TurnEnd::ResultError, std::move(step.text)};
      case TurnTexts::Step::None:
        break;
    }
  }
}

std::string partialLine(std::string_view text) {
  return line(json::jmap({{"text", std::string(text)}, {"type", "partial"}}));
}

std::string responseLine(std::string_view text) {
  return line(json::jmap({{"text", std::string(text)}, {"type", "response"}}));
}

std::string errorLine(std::string_view message) {
  return line(json::jmap({{"message", std::string(message)}, {"type", "error"}}));
}

}  // namespace zm
