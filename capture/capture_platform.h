// What recording capture does differently per operating system: when the kernel starts writing
// back, and which hardware H.264 encoders a preview proxy tries before libx264.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct stat;

namespace zm {

// The modification time of a stat record in nanoseconds since the epoch.
int64_t mtimeNs(const struct stat& st);

// Asks the kernel to start writing fd's bytes [off, off+len) back now, without waiting, so a
// later flush has less left to do. A hint only: does nothing where unsupported.
void startWriteback(int fd, int64_t off, int64_t len);

// The encoder argument lists to try, in order, before the software encoder: the platform's
// hardware encoders (macOS: h264_videotoolbox; Linux: none).
std::vector<std::vector<std::string>> proxyHardwareEncoders();

}  // namespace zm
