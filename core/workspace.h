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
WorkspacePath safeRel(std::string_view p);
// The same against an explicit root (for tests and callers that hold their own).
WorkspacePath safeRelIn(const std::string& base, std::string_view p);

}  // namespace zm
