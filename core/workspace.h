// The workspace root and the resolution of client paths inside it.
#pragma once

#include <string>
#include <string_view>

namespace zm {

// The workspace root: an absolute folder fixed at start-up, never changed afterwards.
const std::string& root();
void setRoot(std::string dir);

struct WorkspacePath {
  std::string abs;  // absolute path under the root ("" when refused)
  std::string rel;  // cleaned relative path with "/" separators ("" for the root itself)
  bool ok = false;
};

// Resolves a client path against the root: backslashes count as "/", the path is cleaned as if
// it began at the root (".." never climbs above it), an empty path means the root itself.
// Refused when an element of the cleaned path is reserved for the server's work files
// (isReservedName, core/work_files.h: it begins with ".zm-" in any letter case).
WorkspacePath safeRel(std::string_view p);
// The same against an explicit root (for tests and callers that hold their own).
WorkspacePath safeRelIn(const std::string& base, std::string_view p);
// safeRel for a path that a client sent: refused when it holds a NUL byte, which the system
// calls would take as the end of a shorter path.
WorkspacePath clientPath(std::string_view p);

// True when a cleaned workspace-relative path (WorkspacePath::rel) is one of the folders whose
// files the server runs or loads (".vexa-ffmpeg", ".whisper", ".vexa-fonts") or lies inside
// one. Letter case is ignored, as the file systems of the target platform ignore it. Client
// writes must not land there: a saved document could otherwise replace the ffmpeg we run.
bool inToolFolder(std::string_view rel);

}  // namespace zm
