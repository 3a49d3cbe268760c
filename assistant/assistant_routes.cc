#include "assistant/assistant_routes.h"

#include "assistant/chat.h"
#include "assistant/marca.h"
#include "assistant/oneshot.h"
#include "assistant/providers.h"

namespace zm {

void registerAssistantRoutes(http::Router& router) {
  using http::BodyCap;
  using http::kKiB;
  using http::kMiB;
  router.handle("/api/claude/attach", handleAIAttach);
  router.handle("/api/ai/providers", handleAIProviders);
  // Provider, model and a CLI path, taken whole.
  router.handle("/api/ai/config", handleAIConfigHTTP, BodyCap::refuseOver(64 * kKiB));
  router.handle("/api/ai/status", handleAIStatus);
  router.handle("/api/ai/login", http::postOnly(handleAILogin));
  // The rest read a leading part: a value that does not end within it does not decode.
  router.handle("/api/ai/send", handleAISend, BodyCap::firstBytes(32 * kMiB));
  router.handle("/api/ai/roteiro", handleAIRoteiro, BodyCap::firstBytes(4 * kMiB));
  router.handle("/api/ai/sugestoes", handleAISugestoes, BodyCap::firstBytes(4 * kMiB));
  router.handle("/api/ai/analisar", handleAIAnalisar, BodyCap::firstBytes(1 * kMiB));
  router.handle("/api/ai/close", handleAIClose, BodyCap::firstBytes(4 * kKiB));
  router.handle("/api/tema/marca", handleTemaMarca);
}

}  // namespace zm
