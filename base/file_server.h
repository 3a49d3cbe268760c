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

// Serves already-open content: `name` picks the content type by extension when the response
// has no Content-Type yet, else the first 512 bytes are sniffed. Handles ranges, conditional
// requests and HEAD. `mtime` 0 means unknown (no Last-Modified, no conditionals).
void serveContent(Request& req, Response& res, std::string_view name, int fd, time_t mtime,
                  int64_t size);

// Content type for a file name's extension ("" when unknown).
std::string typeByExtension(std::string_view name);
// Content type sniffed from a file's first bytes (at most 512 are looked at).
std::string sniffContentType(std::string_view head);

}  // namespace zm::http
