#include "core/media_input.h"

#include <errno.h>
#include <unistd.h>

namespace zm {

namespace {

// Demuxer names as ffmpeg lists them (`ffmpeg -demuxers`); a demuxer whose name lists several
// ("matroska,webm", "mov,mp4,m4a,...") passes when any one of them is here.
const char* whitelist(MediaRole role) {
  switch (role) {
    case MediaRole::Recording:
      return "matroska,webm,mov,mp4";
    case MediaRole::Picture:
      return "png_pipe,jpeg_pipe";
    case MediaRole::Published:
      return "matroska,webm,mov,mp4,gif";
  }
  return "";
}

bool startsAt(std::string_view head, size_t off, std::string_view sig) {
  return head.size() >= off + sig.size() && head.substr(off, sig.size()) == sig;
}

bool isRecordingHead(std::string_view head) { return startsAt(head, 0, "\x1a\x45\xdf\xa3") || isMP4Head(head); }

}  // namespace

std::vector<std::string> mediaInputOptions(MediaRole role) {
  return {"-format_whitelist", whitelist(role), "-protocol_whitelist", "file"};
}

void appendMediaInput(std::vector<std::string>& args, MediaRole role, const std::string& path) {
  std::vector<std::string> options = mediaInputOptions(role);
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("-i");
  args.push_back(path);
}

bool hasMediaSignature(std::string_view head, MediaRole role) {
  switch (role) {
    case MediaRole::Recording:
      return isRecordingHead(head);
    case MediaRole::Picture:
      return startsAt(head, 0, "\x89PNG\r\n\x1a\n") || startsAt(head, 0, "\xff\xd8\xff");
    case MediaRole::Published:
      return isRecordingHead(head) || startsAt(head, 0, "GIF87a") || startsAt(head, 0, "GIF89a");
  }
  return false;
}

bool fdHasMediaSignature(int fd, MediaRole role) { return hasMediaSignature(readMediaHead(fd), role); }

std::string readMediaHead(int fd) {
  char head[kMediaSignatureBytes];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return std::string(head, got);
}

bool isMP4Head(std::string_view head) { return startsAt(head, 4, "ftyp"); }

}  // namespace zm
