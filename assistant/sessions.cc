/*
 * Keeps one mutex-guarded map from session id to a shared AiSession. sessionFor creates or reuses
 * an entry. close and sweep kill an entry's process, mark it detached and drop it from the map,
 * while a turn that still holds the shared pointer can go on. That turn reaches proc and lastUse
 * only through the accessors, which take the same lock the janitor thread's sweep takes. endTurn
 * then kills any process stored into a detached session.
 */
#include "assistant/sessions.h"

#include <thread>
#include <vector>

#include "base/thread.h"

namespace zm {

std::shared_ptr<AiSession> AiSessions::sessionFor(const std::string& id, const std::string& provider,
                                                  const std::string& model, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  // operator[] inserts an empty pointer for a new id, so one lookup serves both creating and
  // reusing.
  std::shared_ptr<AiSession>& s = table_[id];
  if (!s) {
    s = std::make_shared<AiSession>();
    s->provider = provider;
    s->model = model;
  } else if (s->provider != provider || s->model != model) {
    // Switching, say, from "sonnet" to "opus" kills and drops the process, so the next turn has to
    // start one for the new model.
    if (s->proc) s->proc->kill();
    s->proc.reset();
    s->provider = provider;
    s->model = model;
  }
  s->lastUse = now;
  return s;
}

void AiSessions::close(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = table_.find(id);
  if (it == table_.end()) return;
  AiSession& s = *it->second;
  if (s.proc) s.proc->kill();
  s.proc.reset();
  // A turn may still hold this session and store a new process into it; the flag lets endTurn kill
  // that process.
  s.detached = true;
  table_.erase(it);
}

size_t AiSessions::sweep(Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t gone = 0;
  for (auto it = table_.begin(); it != table_.end();) {
    AiSession& s = *it->second;
    // Strictly greater: idle exactly 600 s stays, 605 s goes.
    if (now - s.lastUse > kIdleLimit) {
      if (s.proc) s.proc->kill();
      s.proc.reset();
      s.detached = true;
      it = table_.erase(it);
      ++gone;
    } else {
      ++it;
    }
  }
  return gone;
}

std::shared_ptr<AiProc> AiSessions::proc(AiSession& s) {
  std::lock_guard<std::mutex> lock(mu_);
  return s.proc;
}

void AiSessions::setProc(AiSession& s, std::shared_ptr<AiProc> p) {
  std::lock_guard<std::mutex> lock(mu_);
  s.proc = std::move(p);
}

void AiSessions::clearProcIf(AiSession& s, const AiProc* p) {
  std::lock_guard<std::mutex> lock(mu_);
  // Pointer comparison, so a turn whose process ended does not drop a newer one that another turn
  // stored.
  if (s.proc.get() == p) s.proc.reset();
}

void AiSessions::touch(AiSession& s, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  s.lastUse = now;
}

void AiSessions::endTurn(AiSession& s) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!s.detached || !s.proc) return;
  s.proc->kill();
  s.proc.reset();
}

size_t AiSessions::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return table_.size();
}

Result<> AiSessions::startJanitor(std::chrono::milliseconds every) {
  // The lambda holds `this` for ever, so the table must never be destroyed once the janitor runs.
  return startDetached([this, every] {
    for (;;) {
      std::this_thread::sleep_for(every);
      sweep(Clock::now());
    }
  });
}

AiSessions& aiSessions() {
  static AiSessions* table = new AiSessions();  // lives as long as the process and its janitor
  return *table;
}

}  // namespace zm
