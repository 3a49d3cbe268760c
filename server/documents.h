// The documents area: the front end's view of the workspace as documents and folders. Serves
// workspace files, saves a document's text, creates folders, lists the folder tree, and serves
// each document's recordings index (core/recordings_index.h).
#pragma once

#include <string>
#include <string_view>

#include "base/http.h"
#include "base/json_text.h"

namespace zm {

// /files/<path>: any workspace file, as a static file (ranges, conditionals, HEAD). The path is
// percent-decoded once more than the server does. Missing files, folders and paths outside the
// workspace answer 404; "?download=1" adds an attachment Content-Disposition.
void handleFiles(http::Request& req, http::Response& res);
// /api/save (POST): {"path","content"} written atomically, the folders created as needed.
void handleSave(http::Request& req, http::Response& res);
// /api/create (POST): {"path","dir"}: creates the folder and its parents; answers its clean path.
void handleCreate(http::Request& req, http::Response& res);
// /api/tree: {"nodes": the workspace's folder tree, or null when it lists no folder}.
void handleTree(http::Request& req, http::Response& res);
// /api/search: always {"items": []}.
void handleSearchMock(http::Request& req, http::Response& res);
// /api/recordings: GET ?path= reads a document's recordings index; any other method replaces
// its list with the body's {"path","recordings"}.
void handleRecordings(http::Request& req, http::Response& res);

// The folder tree under absDir (relDir its workspace path, "" for the root): records
// {"name","path","dir":true,"children"} sorted by name bytes, "children" left out when empty.
// Only real folders (no links) whose name neither begins with "." nor is "web", "plugins" or
// "node_modules" are listed; nothing below depth 6 is read. An array, possibly empty.
Json buildTree(const std::string& absDir, const std::string& relDir, int depth);

// The second decoding of a /files/ path: each "/"-separated segment percent-decoded ("+" stays);
// when any segment holds a bad escape, the input is returned unchanged.
std::string filesPathDecode(std::string_view once);

// The Content-Disposition value for downloading a file named name: attachment; filename="...",
// with '"' and '\' backslash-escaped and control characters replaced by '_', so no file name can
// end the quoted text or split the header.
std::string attachmentDisposition(std::string_view name);

}  // namespace zm
