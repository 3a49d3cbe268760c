/*
 * Drives TurnTexts with literal events, and checks the friendly-error mapping and the stream-line
 * encoders against exact texts. One TurnTexts runs through the whole event sequence, so each step
 * sees what earlier ones built; each result case gets a fresh one.
 */
#include "assistant/chat_turn.h"

#include <gtest/gtest.h>

namespace zm {
namespace {

using Step = TurnTexts::Step;

// The parse is dereferenced unchecked, so every literal here must be one valid JSON value.
Json ev(const char* text) { return *json::parseWhole(text); }

TEST(ChatTurn, EventsBuildPartialsAndTheAnswer) {
  struct Want {
    const char* event;
    Step::Kind kind;
    const char* text;
  };
  // Deltas accumulate; the complete message replaces what was shown; an empty result falls
  // back to the assistant text; events of other kinds or shapes change nothing.
  const Want steps[] = {
      {R"({"type":"system"})", Step::None, ""},
      {R"({"type":7})", Step::None, ""},
      {R"({"event":{"delta":{"text":"x"}}})", Step::None, ""},
      {R"({"type":"stream_event","event":{"delta":{"text":"Olá"}}})", Step::Partial, "Olá"},
      {R"({"type":"stream_event","event":{"delta":{"text":""}}})", Step::None, ""},
      {R"({"type":"stream_event","event":{"delta":"x"}})", Step::None, ""},
      {R"({"type":"stream_event","event":{"delta":{"text":", mundo"}}})", Step::Partial, "Olá, mundo"},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"Olá, "},{"type":"tool_use"},)"
       R"("x",{"type":"text","text":"mundo"}]}})",
       Step::Partial, "Olá, mundo"},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read"}]}})", Step::Partial,
       "Olá, mundo"},
      {R"({"type":"assistant"})", Step::Partial, "Olá, mundo"},
      {R"({"type":"result","result":"","is_error":false})", Step::Response, "Olá, mundo"},
  };
  // Trace: Olá, then , mundo, gives Olá, mundo. The two-block message sets that same text, a
  // tool-only message and a bare assistant event keep it, and the empty result returns it as the
  // answer.
  TurnTexts t;
  for (const Want& w : steps) {
    Step s = t.onEvent(ev(w.event));
    EXPECT_EQ(s.kind, w.kind) << w.event;
    // The text is checked only for steps that carry one.
    if (w.kind != Step::None) {
      EXPECT_EQ(s.text, w.text) << w.event;
    }
  }
}

TEST(ChatTurn, ResultEndings) {
  struct Case {
    const char* event;
    Step::Kind kind;
    std::string text;
  };
  const std::string login =
      "O Claude Code não está logado nesta máquina. Abra Configurações › IA e clique em \"Fazer login\".";
  // An is_error given as a string leaves a response. A numeric result reads as empty, and with no
  // assistant text the answer is empty too. A login-like error text becomes the fixed login
  // message.
  const Case cases[] = {
      {R"({"type":"result","result":"pronto"})", Step::Response, "pronto"},
      {R"({"type":"result","result":"pronto","is_error":"true"})", Step::Response, "pronto"},
      {R"({"type":"result","result":"boom","is_error":true})", Step::Error, "boom"},
      {R"({"type":"result","is_error":true})", Step::Error, "a IA devolveu erro"},
      {R"({"type":"result","result":"Please run /login","is_error":true})", Step::Error, login},
      {R"({"type":"result","result":5})", Step::Response, ""},
  };
  for (const Case& c : cases) {
    TurnTexts t;
    Step s = t.onEvent(ev(c.event));
    EXPECT_EQ(s.kind, c.kind) << c.event;
    EXPECT_EQ(s.text, c.text) << c.event;
  }
}

TEST(ChatTurn, FriendlyErrors) {
  const std::string login =
      "O Claude Code não está logado nesta máquina. Abra Configurações › IA e clique em \"Fazer login\".";
  // Each text contains one hint in some mix of cases, so all map to the login message.
  for (const char* t : {"Please run /LOGIN", "Invalid API key", "NOT LOGGED IN", "Authentication failed", "OAuth token expired"})
    EXPECT_EQ(aiFriendlyErr(t), login) << t;
  // Texts near a hint without containing one, the empty text and the fixed closing text pass
  // unchanged.
  for (const char* t : {"model not found", "", "log in please", "a IA encerrou sem resposta"})
    EXPECT_EQ(aiFriendlyErr(t), t) << t;
}

TEST(ChatTurn, StreamLines) {
  // Angle brackets and the ampersand are written as unicode escapes.
  EXPECT_EQ(partialLine("a<b>&"), "{\"text\":\"a\\u003cb\\u003e\\u0026\",\"type\":\"partial\"}\n");
  EXPECT_EQ(responseLine("fim"), "{\"text\":\"fim\",\"type\":\"response\"}\n");
  EXPECT_EQ(errorLine("timeout na IA"), "{\"message\":\"timeout na IA\",\"type\":\"error\"}\n");
  // A tail cut inside a character still makes valid JSON.
  EXPECT_EQ(errorLine("\xa7x"), "{\"message\":\"\\ufffdx\",\"type\":\"error\"}\n");
  // The user line wraps the text as the only text block of a user message; its quote and angle
  // bracket are escaped.
  EXPECT_EQ(aiUserMessageLine("oi \"<"),
            "{\"message\":{\"content\":[{\"text\":\"oi \\\"\\u003c\",\"type\":\"text\"}],\"role\":\"user\"},"
            "\"type\":\"user\"}\n");
}

}  // namespace
}  // namespace zm
