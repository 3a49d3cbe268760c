// One prompt-and-answer exchange with an assistant CLI: what each stream-JSON event means for
// the texts of the turn, how a turn ends, and the lines the chat stream sends for it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "assistant/cli_process.h"
#include "base/json_text.h"

namespace zm {

// The texts of one turn and what each event makes of them.
class TurnTexts {
 public:
  struct Step {
    enum Kind { None, Partial, Response, Error } kind = None;
    std::string text;  // the partial or final text, or the error message
  };
  // "stream_event" deltas add to the shown text; a complete "assistant" message adds its text
  // blocks to the assistant text, which then becomes the shown text; "result" ends the turn.
  // Anything else changes nothing.
  Step onEvent(const Json& ev);
  const std::string& assistantText() const { return assistant_; }

 private:
  std::string assistant_;
  std::string shown_;
};

// The CLI's login and authentication complaints become one Portuguese message; other texts
// pass unchanged.
std::string aiFriendlyErr(std::string_view text);

// How a turn ended.
struct TurnEnd {
  enum Kind {
    Response,     // text: the answer
    ResultError,  // text: the message (the process may serve further turns)
    SendFailed,   // text: the write's error
    Timeout,      // the deadline passed (while sending or waiting)
    OutputEnded,  // text: the message built from the error output
  } kind = Timeout;
  std::string text;
};

// Sends `prompt` and reads events until the turn ends or `deadline` passes. `onPartial` gets
// every partial text as it comes (may be null); `onEvent` runs for every event received.
TurnEnd runTurn(AiProc& proc, std::string_view prompt, AiProc::Clock::time_point deadline,
                const std::function<void(const std::string&)>& onPartial,
                const std::function<void()>& onEvent = nullptr);

// The chat stream's lines, each one JSON object and a line feed.
std::string partialLine(std::string_view text);
std::string responseLine(std::string_view text);
std::string errorLine(std::string_view message);

}  // namespace zm
