// Debugging aids for the front end: the self-test flags and the playback statistics log.
#pragma once

#include <string>
#include <string_view>

#include "base/http.h"

namespace zm {

// /api/debug/selftest: {"proj","run"}. "run": ZV_SELFTEST is not empty, or the workspace file
// ".zv-selftest" can be read; "proj": the file's trimmed text when not empty, else
// ZV_SELFTEST_PROJ.
void handleDebugSelftest(http::Request& req, http::Response& res);

// /api/debug/playstat: the body (at most 4096 bytes) is one free-text report, trimmed, logged as
// "[playstat] <text>" and appended as one line to ".playstat.log" in the workspace. Always 204.
void handleDebugPlaystat(http::Request& req, http::Response& res);

// text made into one line: every control character (C0, DEL, and the C1 range U+0080..U+009F,
// which some viewers take as a line end) becomes a space.
std::string oneLine(std::string_view text);

}  // namespace zm
