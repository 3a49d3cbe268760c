#include "bundle/bundle_http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "base/http_json.h"
#include "base/multipart.h"
#include "bundle/bundle.h"
#include "core/layout.h"
#include "core/workspace.h"

namespace zm {

namespace {

const std::string kProjectsPrefix = std::string(layout::kProjectsDir) + "/";
// A project document is a few hundred KiB at most; past this it is not read for its title.
constexpr int64_t kTitleDocCap = int64_t{16} << 20;

}  // namespace

void handleProjectExport(http::Request& req, http::Response& res) {
  std::string dir = req.query("dir");
  if (!dir.starts_with(kProjectsPrefix)) return http::writeText(res, 400, "dir inválido");
  WorkspacePath wp = safeRel(dir);
  if (!wp.ok) return http::writeText(res, 400, "caminho fora do workspace");
  // Only a folder inside projects/: "projects/.." or "projects/a/../.." would otherwise reach
  // the workspace root and its settings files.
  if (!wp.rel.starts_with(kProjectsPrefix)) return http::writeText(res, 400, "dir inválido");
  struct stat st;
  if (::stat(wp.abs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return http::writeText(res, 404, "projeto não encontrado");
  std::string docPath = wp.abs + "/" + std::string(layout::kProjectFile);
  if (::stat(docPath.c_str(), &st) != 0) return http::writeText(res, 400, "pasta não é um projeto (sem projeto.json)");

  // An unreadable or odd document leaves the title to the folder's name.
  std::string title = bundleTitle(readRegularFile(docPath, kTitleDocCap).value_or(""), baseName(wp.abs));
  res.headers().set("Content-Type", "application/octet-stream");
  res.headers().set("Content-Disposition", "attachment; filename=\"" + slugFromFilename(title) + ".zembo\"");
  res.writeHead(200, -1);
  if (res.isHead()) return;
  ZipWriter zip([&res](const char* data, size_t n) { return res.write(std::string_view(data, n)); });
  writeProjectBundle(wp.abs, zip);
}

void handleProjectImport(http::Request& req, http::Response& res) {
  // The form, and the spilled upload with it, goes away when this handler returns.
  Result<http::Form> form = http::parseMultipart(req, kBundleImportMemory);
  if (!form) return writeFailure(res, "upload inválido");
  const http::FilePart* upload = form->file("bundle");
  if (!upload) return writeFailure(res, "sem arquivo no upload");
  WorkspacePath projects = safeRel(layout::kProjectsDir);
  if (!projects.ok || !safeRel(kProjectsPrefix + slugFromFilename(upload->filename)).ok) {
    return writeFailure(res, "caminho de destino inválido");
  }
  Result<BundleImport> done = importBundle(*upload, projects.abs);
  if (!done) return writeFailure(res, done.error().text);
  std::string rel = kProjectsPrefix + done->slug;
  writeJSON(res, json::jmap({{"dir", rel}, {"ok", true}, {"projeto", rel + "/" + std::string(layout::kProjectFile)}, {"slug", done->slug}}));
}

}  // namespace zm
