// Small file-system and path helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zm {

// Lexical cleaning of a slash-separated path: no "." segments, no doubled or final "/", each
// ".." removes the segment before it; a rooted path never climbs above "/", a relative one
// keeps its leading ".."; the empty path is ".".
std::string cleanSlashPath(std::string_view p);

// The whole content of a file.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace zm
