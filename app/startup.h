// Start-up decisions that do not need a running server.
#pragma once

#include <string>

#include "base/http.h"

namespace zm {

// The workspace root: the -root folder made absolute (by text), else the executable's folder,
// else the working directory; then, when <root>/web does not exist (anything by that name
// counts) and <cwd>/web does, the working directory. `cwd` "" means it could not be read.
std::string chooseRoot(const std::string& flagRoot, const std::string& exePath, const std::string& cwd);

// Makes p absolute against cwd and cleans it by text ("." and ".." resolved, no final "/").
std::string absPath(const std::string& p, const std::string& cwd);

// Sets "Cache-Control: no-store" on every reply of the wrapped handler.
http::Handler noStore(http::Handler h);

// The "/" handler: exactly "/" serves <root>/web/index.html with no-store; anything else is 404.
void serveIndex(http::Request& req, http::Response& res);

}  // namespace zm
