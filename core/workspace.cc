#include "core/workspace.h"

#include "base/files.h"
#include "base/text.h"
#include "core/layout.h"
#include "core/work_files.h"

namespace zm {

namespace {
std::string& rootStorage() {
  static std::string r;
  return r;
}
}  // namespace

const std::string& root() { return rootStorage(); }
void setRoot(std::string dir) { rootStorage() = std::move(dir); }

WorkspacePath safeRelIn(const std::string& base, std::string_view p) {
  std::string s(p);
  for (char& c : s)
    if (c == '\\') c = '/';
  std::string cleaned = cleanSlashPath("/" + s);
  WorkspacePath out;
  std::string rel = cleaned.substr(1);
  // Work names are the server's own: a client that could name one could have its file swept
  // as a leftover, or write into a file a writer is still filling.
  for (size_t at = 0; at <= rel.size();) {
    size_t end = rel.find('/', at);
    if (end == std::string::npos) end = rel.size();
    if (isReservedName(std::string_view(rel).substr(at, end - at))) return out;
    at = end + 1;
  }
  std::string abs = rel.empty() ? base : (base == "/" ? "/" + rel : base + "/" + rel);
  if (abs == base || abs.compare(0, base.size() + 1, base + "/") == 0 ||
      (base == "/" && abs.size() > 1)) {
    out.abs = abs;
    out.rel = rel;
    out.ok = true;
  }
  return out;
}

WorkspacePath safeRel(std::string_view p) { return safeRelIn(root(), p); }

WorkspacePath clientPath(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return WorkspacePath{};
  return safeRel(p);
}

bool inToolFolder(std::string_view rel) {
  std::string_view first = rel.substr(0, rel.find('/'));
  for (std::string_view tool : {layout::kFFmpegDir, layout::kWhisperDir, layout::kFontsDir}) {
    if (equalFoldAscii(first, tool)) return true;
  }
  return false;
}

}  // namespace zm
