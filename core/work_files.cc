#include "core/work_files.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "core/layout.h"

namespace zm {

namespace {

constexpr std::string_view kStorePrefix = ".zm-store-";
constexpr std::string_view kImportPrefix = ".importando-";

// The names in `dir` ("." and ".." left out); empty when it cannot be read.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

// Removes `path`; `logDone` also logs a removal that worked (a failure is always logged).
void removeLogged(const std::string& path, bool folder, std::string_view shown, bool logDone = true) {
  std::error_code ec;
  if (folder) {
    std::filesystem::remove_all(path, ec);
  } else if (::unlink(path.c_str()) != 0) {
    ec = std::error_code(errno, std::generic_category());
  }
  if (ec) {
    logf("[workspace] não consegui remover a sobra de trabalho %s: %s", cleanLogText(shown).c_str(),
         cleanLogText(ec.message()).c_str());
  } else if (logDone) {
    logf("[workspace] sobra de trabalho removida: %s", cleanLogText(shown).c_str());
  }
}

// Removes the work leftovers directly in `dir`; `rel` is how the log shows the folder.
void sweepFolder(const std::string& dir, const std::string& rel) {
  for (const std::string& name : namesIn(dir)) {
    WorkName kind = workNameOf(name);
    if (kind != WorkName::Scratch && kind != WorkName::ImportFolder) continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    // A work folder is only ever a real folder, a work file never one.
    bool folder = S_ISDIR(st.st_mode);
    if (folder != (kind == WorkName::ImportFolder)) continue;
    removeLogged(path, folder, rel.empty() ? name : rel + "/" + name);
  }
}

bool isRealFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The start time of process `pid` in clock ticks since boot (field 22 of /proc/<pid>/stat);
// nullopt when there is no such process or it cannot be read.
std::optional<unsigned long long> processStartTime(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // The command name, in parentheses, may hold spaces and ")"; the fields follow the last ")".
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  unsigned long long start = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), start);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return start;
}

// "zemlo-<pid>-<start>" read back; nullopt for any other name.
std::optional<std::pair<long, unsigned long long>> parseProcessFolder(std::string_view name) {
  if (!name.starts_with(kProcessTempPrefix)) return std::nullopt;
  name.remove_prefix(kProcessTempPrefix.size());
  size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  long pid = 0;
  unsigned long long start = 0;
  auto a = std::from_chars(name.data(), name.data() + dash, pid);
  auto b = std::from_chars(name.data() + dash + 1, name.data() + name.size(), start);
  if (a.ec != std::errc() || a.ptr != name.data() + dash || pid <= 0) return std::nullopt;
  if (b.ec != std::errc() || b.ptr != name.data() + name.size() || dash + 1 == name.size()) return std::nullopt;
  return std::pair{pid, start};
}

}  // namespace

std::string tempBeside(std::string_view dst) { return std::string(dst) + std::string(layout::kTempSuffix); }

std::string storeTemplate(std::string_view dir) {
  return std::string(dir) + "/" + std::string(kStorePrefix) + "XXXXXX";
}

std::string toolOutputName(std::string_view out) {
  size_t slash = out.rfind('/');
  size_t dot = out.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return tempBeside(out);
  return std::string(out.substr(0, dot)) + std::string(layout::kTempSuffix) + std::string(out.substr(dot));
}

std::string partName(std::string_view target) { return std::string(target) + std::string(layout::kPartSuffix); }

std::string importFolderTemplate(std::string_view dir) {
  return std::string(dir) + "/" + std::string(kImportPrefix) + "XXXXXX";
}

WorkName workNameOf(std::string_view name) {
  if (name.starts_with(kImportPrefix)) return WorkName::ImportFolder;
  if (name.ends_with(layout::kPartSuffix)) return WorkName::Resumable;
  if (name.starts_with(kStorePrefix) || name.ends_with(layout::kTempSuffix)) return WorkName::Scratch;
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.substr(0, dot).ends_with(layout::kTempSuffix)) return WorkName::Scratch;
  return WorkName::None;
}

void sweepWorkFiles(const std::string& root) {
  sweepFolder(root, "");
  for (std::string_view top : {layout::kProjectsDir, layout::kRecordingsDir}) {
    std::string dir = root + "/" + std::string(top);
    if (!isRealFolder(dir)) continue;
    sweepFolder(dir, std::string(top));
    for (const std::string& name : namesIn(dir)) {
      std::string sub = dir + "/" + name;
      if (isRealFolder(sub)) sweepFolder(sub, std::string(top) + "/" + name);
    }
  }
}

Result<std::string> makeProcessTempDir(const std::string& tempRoot) {
  long pid = static_cast<long>(::getpid());
  std::optional<unsigned long long> start = processStartTime(pid);
  if (!start) return fail("não consegui ler o início do processo em /proc/" + std::to_string(pid) + "/stat");
  std::string dir =
      tempRoot + "/" + std::string(kProcessTempPrefix) + std::to_string(pid) + "-" + std::to_string(*start);
  if (::mkdir(dir.c_str(), 0700) != 0 && !(errno == EEXIST && isRealFolder(dir)))
    return fail(osErrorText("mkdir " + dir, errno));
  setWorkTempDir(dir);
  return dir;
}

void sweepProcessTempDirs(const std::string& tempRoot) {
  for (const std::string& name : namesIn(tempRoot)) {
    std::optional<std::pair<long, unsigned long long>> owner = parseProcessFolder(name);
    if (!owner) continue;
    std::string path = tempRoot + "/" + name;
    struct stat st;
    // Another user's folder in a shared /tmp is theirs to clean.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    std::optional<unsigned long long> start = processStartTime(owner->first);
    if (start == owner->second) continue;  // its server still runs
    // Without its /proc record, a process that still answers signals counts as alive.
    if (!start && (::kill(static_cast<pid_t>(owner->first), 0) == 0 || errno != ESRCH)) continue;
    // Request scratch of a gone process, like any request's: removed without a word.
    removeLogged(path, true, path, false);
  }
}

}  // namespace zm
