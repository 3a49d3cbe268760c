#include "app/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "base/file_server.h"
#include "base/files.h"
#include "core/workspace.h"

namespace zm {

std::string absPath(const std::string& p, const std::string& cwd) {
  return cleanSlashPath((!p.empty() && p[0] == '/') ? p : cwd + "/" + p);
}

namespace {
bool present(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}
}  // namespace

std::string chooseRoot(const std::string& flagRoot, const std::string& exePath, const std::string& cwd) {
  std::string r;
  if (!flagRoot.empty()) {
    r = absPath(flagRoot, cwd.empty() ? "/" : cwd);
  } else if (!exePath.empty()) {
    std::string exe = absPath(exePath, cwd.empty() ? "/" : cwd);
    size_t slash = exe.rfind('/');
    r = slash == 0 ? "/" : exe.substr(0, slash);
  } else {
    r = cwd;
  }
  if (!present(r + "/web") && !cwd.empty() && present(cwd + "/web")) r = cwd;
  return r;
}

http::Handler noStore(http::Handler h) {
  return [h = std::move(h)](http::Request& req, http::Response& res) {
    res.headers().set("Cache-Control", "no-store");
    h(req, res);
  };
}

void serveIndex(http::Request& req, http::Response& res) {
  if (req.path != "/") {
    http::notFound(res);
    return;
  }
  res.headers().set("Cache-Control", "no-store");
  std::string index = root() + "/web/index.html";
  // A missing index (or a folder by that name) is the 404 of "/"; any other failure (access
  // denied, ...) is left to the file server, which answers it as it answers every file.
  struct stat st;
  if (::stat(index.c_str(), &st) != 0 ? (errno == ENOENT || errno == ENOTDIR) : S_ISDIR(st.st_mode)) {
    http::notFound(res);
    return;
  }
  http::serveFile(req, res, index, false);
}

}  // namespace zm
