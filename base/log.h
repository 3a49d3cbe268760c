// The process-wide logger: one line per call on stderr, "YYYY/MM/DD HH:MM:SS text" in local time.
#pragma once

#include <string>
#include <string_view>

namespace zm {

// Writes one log line. The whole line goes out in one write under a lock, so lines of
// different threads never interleave.
void logLine(std::string_view text);

// printf-style form of logLine.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Client-supplied or tool-written text that goes into a log line: line breaks at its end are
// dropped (a tool's last line ends with one, and the log line must not end in a space), then
// CR, LF and every other control character become spaces, so one request can never forge or
// split log lines.
std::string cleanLogText(std::string_view text);

}  // namespace zm
