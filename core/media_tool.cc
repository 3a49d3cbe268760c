/*
 * Locates ffmpeg, preferring a managed copy under the workspace root, then the ffprobe beside it,
 * and keeps one process-wide mutex for heavy media passes.
 */
#include "core/media_tool.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/process.h"
#include "core/layout.h"
#include "core/workspace.h"

namespace zm {

std::string findFFmpeg() {
  const char* no = getenv("ZV_NO_FFMPEG");
  if (no && *no) return "";
  std::string managed = root() + "/" + std::string(layout::kFFmpegDir) + "/ffmpeg";
  struct stat st;
  if (::stat(managed.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0) return managed;
  return lookBin("ffmpeg");
}

std::string ffprobeBeside(const std::string& ffmpeg) {
  if (!ffmpeg.empty()) {
    size_t slash = ffmpeg.find_last_of('/');
    // "/usr/bin/ffmpeg" gives "/usr/bin"; "/ffmpeg" gives "/", so the sibling is "/ffprobe"; a
    // bare "ffmpeg" gives ".".
    std::string dir = slash == std::string::npos ? "." : ffmpeg.substr(0, slash == 0 ? 1 : slash);
    std::string sibling = (dir == "/" ? "" : dir) + "/ffprobe";
    struct stat st;
    if (::stat(sibling.c_str(), &st) == 0) return sibling;
  }
  return lookBin("ffprobe");
}

std::mutex& ffmpegRunMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace zm
