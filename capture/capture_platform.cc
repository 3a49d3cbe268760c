/*
 * Hides per-OS differences: which stat field holds the modification time, Linux-only write-back
 * hints, and macOS's VideoToolbox encoder entry.
 */
#include "capture/capture_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zm {

int64_t mtimeNs(const struct stat& st) {
#ifdef __APPLE__
  const struct timespec& t = st.st_mtimespec;
#else
  const struct timespec& t = st.st_mtim;
#endif
  // Seconds are scaled to nanoseconds and the fraction is added. int64 holds this range until
  // about the year 2262.
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void startWriteback(int fd, int64_t off, int64_t len) {
#ifdef __linux__
  // The result is ignored, because this is only a hint.
  sync_file_range(fd, off, len, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)off;
  (void)len;
#endif
}

std::vector<std::vector<std::string>> proxyHardwareEncoders() {
#ifdef __APPLE__
  return {{"-c:v", "h264_videotoolbox", "-b:v", "8M"}};
#else
  // No hardware encoder that works without device-specific arguments: straight to libx264.
  return {};
#endif
}

}  // namespace zm
