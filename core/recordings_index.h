// The recordings index of a document: "<document>.recordings.json" beside it, the list of
// rendered videos linked to that document ({"recordings": [...]}). The documents area reads and
// replaces it; a finished render appends to it.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_text.h"
#include "core/workspace.h"

namespace zm {

// The document that a client path names, when it may have an index: refused for an empty path,
// a path outside the workspace, the root itself (its index would lie beside the workspace) and
// paths in a tool folder, where clients never place files.
std::optional<WorkspacePath> recordingsDocument(std::string_view docPath);

// The document's index decoded as a JSON object, or nullopt (missing, unreadable, invalid, not
// an object).
std::optional<Json> readRecordingsIndex(const WorkspacePath& doc);

// Writes {"recordings": list} (null stays null) as the document's index: two-space indented,
// mode 0644, through an atomic write. No folder is created.
Result<> replaceRecordingsIndex(const WorkspacePath& doc, const Json& list);

// Appends entry to the recordings index of the document at workspace path docPath. Failures
// are silent (a refused path or the workspace root itself, a missing folder, a failed write).
// Appends and replaces of one index are serialised, so concurrent renders never drop each
// other's entries; any top-level key other than "recordings" is dropped by the rewrite.
void appendRecordingToDoc(const std::string& docPath, const Json& entry);

// The entry a render appends: {"createdAt": at as RFC 3339 UTC, "file": file, "seconds":
// seconds truncated toward zero}.
Json renderRecordingEntry(const std::string& file, double seconds, std::time_t at);

}  // namespace zm
