#include "core/work_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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
#include "base/text.h"
#include "core/layout.h"

namespace zm {

namespace {

constexpr std::string_view kTempPrefix = ".zm-tmp-";
constexpr std::string_view kOutPrefix = ".zm-out-";
constexpr std::string_view kPartPrefix = ".zm-part-";
constexpr std::string_view kStorePrefix = ".zm-store-";
constexpr std::string_view kImportPrefix = ".zm-import-";
// The XXXXXX that mkstemp and mkdtemp fill in.
constexpr size_t kUniqueChars = 6;

// Longest file name element on the file systems we run on.
constexpr size_t kNameMax = 255;

// "<folder part of path><prefix><last element of path>", the element cut to fit kNameMax: the
// extension stays last and a hash of the whole element keeps cut names apart.
std::string sibling(std::string_view path, std::string_view prefix) {
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string out(dir);
  out += prefix;
  if (prefix.size() + name.size() <= kNameMax) return out + std::string(name);
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  char hash[18];
  std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(h));
  std::string_view ext;
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0 && name.size() - dot <= 16) ext = name.substr(dot);
  size_t keep = kNameMax - prefix.size() - (sizeof hash - 1) - ext.size();
  // Cut at a character's first byte, so the name stays valid UTF-8 when it was.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  out += name.substr(0, keep);
  out += hash;
  out += ext;
  return out;
}

// True for `prefix` followed by at least one byte (exactly `exact` bytes when it is not 0).
bool shaped(std::string_view name, std::string_view prefix, size_t exact) {
  if (!name.starts_with(prefix)) return false;
  size_t rest = name.size() - prefix.size();
  return exact == 0 ? rest > 0 : rest == exact;
}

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

bool isReservedName(std::string_view name) {
  return name.size() >= kWorkMarker.size() && equalFoldAscii(name.substr(0, kWorkMarker.size()), kWorkMarker);
}

std::string tempBeside(std::string_view dst) { return sibling(dst, kTempPrefix); }

std::string storeTemplate(std::string_view dir) {
  return std::string(dir) + "/" + std::string(kStorePrefix) + "XXXXXX";
}

std::string toolOutputName(std::string_view out) { return sibling(out, kOutPrefix); }

std::string partName(std::string_view target) { return sibling(target, kPartPrefix); }

std::string importFolderTemplate(std::string_view dir) {
  return std::string(dir) + "/" + std::string(kImportPrefix) + "XXXXXX";
}

WorkName workNameOf(std::string_view name) {
  if (shaped(name, kImportPrefix, kUniqueChars)) return WorkName::ImportFolder;
  if (shaped(name, kPartPrefix, 0)) return WorkName::Resumable;
  if (shaped(name, kTempPrefix, 0) || shaped(name, kOutPrefix, 0) || shaped(name, kStorePrefix, kUniqueChars))
    return WorkName::Scratch;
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

WorkspaceHold holdWorkspace(const std::string& root) {
  const std::string path = root + "/" + std::string(kWorkspaceLockFile);
  // O_CLOEXEC: a tool started by this server must not keep the lock alive after the server died.
  Fd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (lock.get() < 0) return {WorkspaceHold::Unlockable, osErrorText("open " + path, errno)};
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err != EWOULDBLOCK) return {WorkspaceHold::Unlockable, osErrorText("flock " + path, err)};
    char buf[32] = {};
    ssize_t n = ::pread(lock.get(), buf, sizeof buf - 1, 0);
    lock.reset();
    std::string pid = trimSpace(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
    bool digits = !pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos;
    return {WorkspaceHold::HeldElsewhere, digits ? pid : ""};
  }
  // Held from here on: the descriptor stays open for the life of the process.
  int fd = lock.release();
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return {WorkspaceHold::Held, ""};
}

}  // namespace zm
