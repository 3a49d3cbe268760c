#include "assistant/assistant_routes.h"

#include "assistant/chat.h"
#include "assistant/marca.h"
#include "assistant/oneshot.h"
#include "assistant/providers.h"

namespace zm {

void registerAssistantRoutes(http::Router& router) {
  router.handle("/api/claude/attach", handleAIAttach);
  router.handle("/api/ai/providers", handleAIProviders);
  router.handle("/api/ai/config", handleAIConfigHTTP);
  router.handle("/api/ai/status", handleAIStatus);
  router.handle("/api/ai/login", http::postOnly(handleAILogin));
  router.handle("/api/ai/send", handleAISend);
  router.handle("/api/ai/roteiro", handleAIRoteiro);
  router.handle("/api/ai/sugestoes", handleAISugestoes);
  router.handle("/api/ai/analisar", handleAIAnalisar);
  router.handle("/api/ai/close", handleAIClose);
  router.handle("/api/tema/marca", handleTemaMarca);
}

}  // namespace zm
