// The workspace root and the small shared functions every subsystem uses: workspace path
// resolution, atomic file writes, tool lookup, the output tail.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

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
WorkspacePath safeRel(std::string_view p);
// The same against an explicit root (for tests and callers that hold their own).
WorkspacePath safeRelIn(const std::string& base, std::string_view p);

// True when a cleaned workspace-relative path (WorkspacePath::rel) is one of the folders whose
// files the server runs or loads (".vexa-ffmpeg", ".whisper", ".vexa-fonts") or lies inside
// one. Letter case is ignored, as the file systems of the target platform ignore it. Client
// writes must not land there: a saved document could otherwise replace the ffmpeg we run.
bool inToolFolder(std::string_view rel);

// Writes `data` to "<dst>.tmp", syncs it, and renames it over dst. Writers of one target are
// serialised, so the target always holds one writer's whole content. The folder must exist.
Result<> writeFileAtomic(const std::string& dst, std::string_view data, unsigned mode = 0644);

// Finds a tool: the PATH entries (absolute ones only, an executable non-folder file), then
// /opt/homebrew/bin, /usr/local/bin, /usr/bin (any non-folder entry). "" when not found.
std::string lookBin(std::string_view name);

// The last n bytes of s (a byte cut).
std::string tail(std::string_view s, size_t n);

}  // namespace zm
