/*
 * HTTP handlers for the front end's document area, all working inside the workspace root. Client
 * paths go through clientPath, or recordingsDocument for recordings, and are refused when not
 * usable; writes also refuse the tool folders that inToolFolder matches. Replies are JSON from
 * writeJSON or writeFailure, except /files/, which serves the file's bytes. buildTree walks
 * folders recursively for /api/tree.
 */
#include "server/documents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/file_server.h"
#include "base/http_json.h"
#include "base/text.h"
#include "core/file_write.h"
#include "core/layout.h"
#include "core/recordings_index.h"
#include "core/workspace.h"

namespace zm {

namespace {

// Fields read from a save or create body; dir is parsed but changes nothing.
struct PathBody {
  std::string path;
  std::string content;
  bool dir = false;
};

}  // namespace

std::string filesPathDecode(std::string_view once) {
  std::string out;
  size_t i = 0;
  for (;;) {
    size_t j = once.find('/', i);
    std::string_view seg = once.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    std::string dec;
    // One bad segment returns the whole input undecoded, so a path is never half decoded:
    // "ok%41/bad%G1/x" comes back as is.
    if (!http::pathDecode(seg, dec)) return std::string(once);
    out += dec;
    if (j == std::string_view::npos) break;
    out.push_back('/');
    i = j + 1;
  }
  return out;
}

std::string attachmentDisposition(std::string_view name) {
  std::string out = "attachment; filename=\"";
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u == 0x7f) {
      out.push_back('_');
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

void handleFiles(http::Request& req, http::Response& res) {
  static const std::string prefix = "/files/";
  std::string once = req.path.size() >= prefix.size() ? req.path.substr(prefix.size()) : "";
  WorkspacePath wp = clientPath(filesPathDecode(once));
  if (!wp.ok) return http::notFound(res);
  struct stat st;
  // Existence is checked before the index.html redirect, so a missing index.html gets 404 rather
  // than a redirect.
  if (::stat(wp.abs.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return http::notFound(res);
  std::string_view p = req.path;
  // 11 is the length of "/index.html". An existing index.html is redirected to "./" with its query
  // kept instead of being served.
  if (p.size() >= 11 && p.substr(p.size() - 11) == "/index.html") {
    std::string to = "./";
    if (!req.rawQuery.empty()) to += "?" + req.rawQuery;
    return http::redirect(res, to);
  }
  // Only the exact value "1" adds the header; the name is the base name of the cleaned absolute
  // path.
  if (req.query("download") == "1") res.headers().set("Content-Disposition", attachmentDisposition(baseName(wp.abs)));
  http::serveWorkspaceFile(req, res, wp.abs);
}

void handleSave(http::Request& req, http::Response& res) {
  std::optional<Json> body = readJSONBody(req);
  PathBody b;
  bool readable = false;
  if (body) {
    json::Fields f(*body);
    f.str("path", b.path).str("content", b.content);
    readable = f.ok();
  }
  if (!readable || b.path.empty()) return writeFailure(res, "corpo inválido");
  WorkspacePath wp = clientPath(b.path);
  // The root itself is no file: writing it would put its temporary file beside the workspace.
  if (!wp.ok || wp.rel.empty() || inToolFolder(wp.rel)) return writeFailure(res, "caminho inválido");
  (void)makeDirs(parentOf(wp.abs));  // a failure shows up as the write's error
  auto w = writeFileAtomic(wp.abs, b.content, 0644);
  if (!w) return writeFailure(res, w.error().text);
  writeJSON(res, json::jmap({{"ok", true}}));
}

void handleCreate(http::Request& req, http::Response& res) {
  std::optional<Json> body = readJSONBody(req);
  PathBody b;
  bool readable = false;
  if (body) {
    json::Fields f(*body);
    // "dir" is read for its type only: the endpoint always makes a folder.
    f.str("path", b.path).boolean("dir", b.dir);
    readable = f.ok();
  }
  if (!readable || b.path.empty()) return writeFailure(res, "corpo inválido");
  WorkspacePath wp = clientPath(b.path);
  if (!wp.ok || inToolFolder(wp.rel)) return writeFailure(res, "caminho inválido");
  auto made = makeDirs(wp.abs);
  if (!made) return writeFailure(res, made.error().text);
  // The reply's path is the cleaned relative path, e.g. "x/../y//z/" gives "y/z"; creating an
  // existing folder also answers ok, as the tests show.
  writeJSON(res, json::jmap({{"ok", true}, {"path", wp.rel}}));
}

Json buildTree(const std::string& absDir, const std::string& relDir, int depth) {
  Json nodes = Json::array();
  // The root call has depth 0, so folders down to depth 6 are read and listed: seven levels at
  // most, the seventh without children.
  if (depth > 6) return nodes;
  DIR* d = ::opendir(absDir.c_str());
  if (!d) return nodes;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.') continue;  // also "." and ".."
    if (name == layout::kWebDir || name == layout::kPluginsDir || name == "node_modules") continue;
    bool isDir = e->d_type == DT_DIR;
    // DT_UNKNOWN falls back to lstat, which does not follow links, so a link never counts as a
    // folder either way.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::lstat((absDir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) names.push_back(std::move(name));
  }
  ::closedir(d);
  // Plain byte order: "Web" sorts before "docs".
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = relDir.empty() ? name : relDir + "/" + name;
    Json node = Json::object();
    node["name"] = name;
    node["path"] = path;
    node["dir"] = true;
    Json children = buildTree(absDir + "/" + name, path, depth + 1);
    if (!children.empty()) node["children"] = std::move(children);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

void handleTree(http::Request&, http::Response& res) {
  Json nodes = buildTree(root(), "", 0);
  writeJSON(res, json::jmap({{"nodes", nodes.empty() ? Json(nullptr) : std::move(nodes)}}));
}

void handleSearchMock(http::Request&, http::Response& res) {
  writeJSON(res, json::jmap({{"items", Json::array()}}));
}

void handleRecordings(http::Request& req, http::Response& res) {
  if (req.method == "GET") {
    Json none = json::jmap({{"recordings", Json::array()}});
    auto doc = recordingsDocument(req.query("path"));
    // A missing document path or an unreadable index gives an empty list rather than an error.
    if (!doc) return writeJSON(res, none);
    std::optional<Json> idx = readRecordingsIndex(*doc);
    if (!idx) return writeJSON(res, none);
    return writeJSON(res, json::asAny(*idx));
  }

  Json no = json::jmap({{"ok", false}});
  std::optional<Json> body = readJSONBody(req);
  if (!body) return writeJSON(res, no);
  std::string path;
  Json list;
  json::Fields f(*body);
  f.str("path", path).any("recordings", list);
  // An absent "recordings" leaves list null, which is accepted and written as null; an object or a
  // string is refused.
  if (!f.ok() || !(list.is_null() || list.is_array()) || path.empty()) return writeJSON(res, no);
  auto doc = recordingsDocument(path);
  if (!doc) return writeJSON(res, no);
  writeJSON(res, json::jmap({{"ok", replaceRecordingsIndex(*doc, list).has_value()}}));
}

}  // namespace zm
