// Chat sessions: one kept CLI process per session id, so a conversation goes on from turn to
// turn, and the janitor that ends sessions left idle.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "assistant/cli_process.h"
#include "base/error.h"

namespace zm {

// One session. `turn` makes the turns of a session run one after another; every other field
// belongs to the table's lock and is reached only through AiSessions.
struct AiSession {
  std::mutex turn;

 private:
  friend class AiSessions;
  std::shared_ptr<AiProc> proc;
  std::string provider;
  std::string model;
  std::chrono::steady_clock::time_point lastUse;
  bool detached = false;  // closed or expired: no longer in the table
};

class AiSessions {
 public:
  using Clock = std::chrono::steady_clock;
  // Sessions idle for longer than this are ended by a sweep.
  static constexpr std::chrono::seconds kIdleLimit{600};

  // The session `id`, created when missing. When it was started for another provider or model,
  // its process is ended and the new pair recorded. Its last use becomes `now`.
  std::shared_ptr<AiSession> sessionFor(const std::string& id, const std::string& provider, const std::string& model,
                                        Clock::time_point now);
  // Ends the session's process and forgets the session; an unknown id changes nothing.
  void close(const std::string& id);
  // Ends and forgets every session whose last use lies more than kIdleLimit before `now`.
  // Returns how many went.
  size_t sweep(Clock::time_point now);

  std::shared_ptr<AiProc> proc(AiSession& s);
  // Stores a freshly started process. A session closed meanwhile keeps it only until the
  // turn ends (see endTurn).
  void setProc(AiSession& s, std::shared_ptr<AiProc> p);
  // Forgets the session's process when it is still `p` (another turn may have replaced it).
  void clearProcIf(AiSession& s, const AiProc* p);
  void touch(AiSession& s, Clock::time_point now);
  // At the end of a turn: a session that was closed or expired while the turn ran has its
  // process ended, so no process outlives its session.
  void endTurn(AiSession& s);

  size_t size();

  // Sweeps every `every` on a background thread for as long as the process lives (the first
  // sweep after one period). Fails when the system gives no thread.
  Result<> startJanitor(std::chrono::milliseconds every = std::chrono::seconds(60));

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<AiSession>> table_;
};

// The process-wide session table.
AiSessions& aiSessions();

}  // namespace zm
