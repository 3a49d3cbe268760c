/*
 * Finds ffmpeg (nothing when ZV_NO_FFMPEG is non-empty, else a non-empty file at the root's
 * .vexa-ffmpeg/ffmpeg, else lookBin) and hands out one process-wide mutex.
 */
#include "server/media_tool.h"

#include <sys/stat.h>

#include <cstdlib>

#include "server/workspace.h"

namespace zm {

std::string findFFmpeg() {
  const char* no = getenv("ZV_NO_FFMPEG");
  if (no && *no) return "";
  std::string managed = root() + "/.vexa-ffmpeg/ffmpeg";
  struct stat st;
  if (::stat(managed.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && st.st_size > 0) return managed;
  return lookBin("ffmpeg");
}

std::mutex& ffmpegRunMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace zm
