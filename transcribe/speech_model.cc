/*
 * Finds and checks ggml speech model files. findWhisperModelIn scans the folders in the order
 * given and keeps names of the form "ggml-*.bin" that lack "for-tests". It picks the largest such
 * file, and the first one found wins a tie. checkGgmlModel accepts a file only when it is larger
 * than kMinModelBytes and begins with the expected four magic bytes.
 */
#include "transcribe/speech_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace zm {

namespace {

bool modelName(std::string_view name) {
  // 9 is the length of "ggml-" plus ".bin", so "ggml-.bin" is the shortest name accepted.
  return name.size() >= 9 && name.starts_with("ggml-") && name.ends_with(".bin");
}

// The matching entry names of one folder in byte order; none when it cannot be listed.
std::vector<std::string> modelEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  // A missing or unreadable folder simply contributes no names.
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (modelName(name) && name.find("for-tests") == std::string_view::npos) names.emplace_back(name);
  }
  ::closedir(d);
  // Sorting makes ties within a folder resolve the same way whatever order readdir returns.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<std::string> whisperModelFolders(const std::string& root) {
  return {root + "/.whisper", "/opt/homebrew/share/whisper-cpp", "/usr/local/share/whisper-cpp"};
}

// A negative entrySize is clamped to 0.
int64_t fileSize(const std::string& path) { return std::max<int64_t>(entrySize(path), 0); }

std::string findWhisperModelIn(const std::vector<std::string>& folders) {
  std::string best;
  // Starts at -1 so even a zero-size file beats having no candidate.
  int64_t bestSize = -1;
  for (const std::string& folder : folders) {
    for (const std::string& name : modelEntries(folder)) {
      std::string path = folder + "/" + name;
      int64_t size = fileSize(path);
      // Strictly larger only: the first candidate of a size, in search order, keeps its place.
      if (size > bestSize) {
        best = std::move(path);
        bestSize = size;
      }
    }
  }
  return best;
}

Result<> checkGgmlModel(const std::string& path) {
  constexpr std::string_view kNotAModel = "o arquivo baixado não é um modelo de fala ggml";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A file that cannot be opened reports the OS error rather than "not a model".
  if (fd.get() < 0) return fail(osErrorText("open " + path, errno));
  struct stat st;
  char magic[4] = {};
  // Checked in order and stopping at the first miss. The size must be strictly greater than
  // kMinModelBytes, so a file of exactly that size is refused.
  bool ok = ::fstat(fd.get(), &st) == 0 && st.st_size > kMinModelBytes && ::pread(fd.get(), magic, 4, 0) == 4 &&
            std::memcmp(magic, "lmgg", 4) == 0;
  if (!ok) return fail(std::string(kNotAModel));
  return {};
}

}  // namespace zm
