#include "core/media_input.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "core/output_formats.h"

namespace zm {

namespace {

// Whether a file of output format `f` may stand in `role`: a recording track is a WebM or an
// MP4, a video to publish is any output a render makes, and no output is a picture.
bool inRole(const OutputFormat& f, MediaRole role) {
  switch (role) {
    case MediaRole::Recording:
      return f.kind == OutputKind::WebM || f.kind == OutputKind::MP4;
    case MediaRole::Picture:
      return false;
    case MediaRole::Published:
      return true;
  }
  return false;
}

// Demuxer names as ffmpeg lists them (`ffmpeg -demuxers`); a demuxer whose name lists several
// ("matroska,webm", "mov,mp4,m4a,...") passes when any one of them is here.
std::string whitelist(MediaRole role) {
  if (role == MediaRole::Picture) return "png_pipe,jpeg_pipe";
  std::string list;
  for (const OutputFormat& f : outputFormats()) {
    if (!inRole(f, role)) continue;
    if (!list.empty()) list += ',';
    list += f.demuxers;
  }
  return list;
}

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
  if (role == MediaRole::Picture) {
    constexpr HeadMark kPng{0, "\x89PNG\r\n\x1a\n"};
    constexpr HeadMark kJpeg{0, "\xff\xd8\xff"};
    return hasHeadMark(head, kPng) || hasHeadMark(head, kJpeg);
  }
  for (const OutputFormat& f : outputFormats()) {
    if (inRole(f, role) && hasOutputHead(f, head)) return true;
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

NamedMedia checkNamedMedia(const std::string& path, MediaRole role) {
  struct stat named;
  if (path.empty() || path.find('\0') != std::string::npos || ::lstat(path.c_str(), &named) != 0)
    return NamedMedia::kMissing;
  if (!S_ISREG(named.st_mode)) return NamedMedia::kNotRegular;
  if (named.st_size <= 0) return NamedMedia::kEmpty;
  // O_NONBLOCK: a pipe swapped in after the lstat must not hang the open.
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (f.get() < 0) return errno == ELOOP ? NamedMedia::kNotRegular : NamedMedia::kUnreadable;
  struct stat opened;
  if (::fstat(f.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino)
    return NamedMedia::kNotRegular;
  return fdHasMediaSignature(f.get(), role) ? NamedMedia::kMedia : NamedMedia::kOtherContent;
}

bool isMP4Head(std::string_view head) { return hasOutputHead(outputFormat(OutputKind::MP4), head); }

}  // namespace zm
