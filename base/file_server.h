// Static file serving: content type by extension else sniffed, Content-Length, Last-Modified,
// conditional requests by modification time, byte ranges (one, several as multipart/byteranges,
// 416), HEAD, folder index and listing, and the redirects of a standard file server. Files are
// sent from disk (sendfile), never read whole into memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "base/http.h"

namespace zm::http {

// A file server over folder `dir`: the request path, after `stripPrefix` is removed, names a
// file under `dir` (".." never leaves it). Folders answer with index.html or a listing; a
// folder path without "/" and a file path with one are redirected; ".../index.html" is
// redirected to "./". Missing: 404 "404 page not found"; not readable: 403 "403 Forbidden";
// any other failure: 500 "500 Internal Server Error".
Handler fileServer(std::string dir, std::string stripPrefix);

// Serves the file or folder at absolute `path` as the file server would for the request's
// path, with the same redirects (`redirects` false: no index.html and folder redirects, as
// a plain single-file serve does).
void serveFile(Request& req, Response& res, const std::string& path, bool redirects = true);

// Serves the file at absolute `path` (no redirects) whose bytes came from clients, bundles or
// fetched pages rather than from the front end: a reply that a browser would run as a page
// (HTML, SVG, XML) carries "Content-Security-Policy: sandbox", so it never runs with the back
// end's origin, and every reply other than media and pictures carries
// "X-Content-Type-Options: nosniff". Media and pictures are served as serveFile serves them.
void serveWorkspaceFile(Request& req, Response& res, const std::string& path);

// Serves already-open content: `name` picks the content type by extension when the response
// has no Content-Type yet, else the first 512 bytes are sniffed. Handles ranges, conditional
// requests and HEAD. `mtime` 0 means unknown (no Last-Modified, no conditionals). `workspace`:
// the bytes are guarded as serveWorkspaceFile guards them.
void serveContent(Request& req, Response& res, std::string_view name, int fd, time_t mtime,
                  int64_t size, bool workspace = false);

// True for a content type that a browser opens as a document able to run script: HTML, SVG,
// and XML (which may pull in XSLT or XHTML).
bool isActiveDocumentType(std::string_view contentType);

// Content type for a file name's extension ("" when unknown).
std::string typeByExtension(std::string_view name);
// Content type sniffed from a file's first bytes (at most 512 are looked at).
std::string sniffContentType(std::string_view head);

}  // namespace zm::http
