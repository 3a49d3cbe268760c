// Opening files that clients wrote with ffmpeg and ffprobe.
//
// Both tools choose a demuxer by content, whatever the file is called: a text playlist or a
// concat list saved as "tela.webm" would make them read the files it names, anywhere on the
// machine, and the encode or probe would hand those bytes back through the workspace. So every
// run on such a file names it through appendMediaInput (ffmpeg) or mediaInputOptions (ffprobe),
// which let the tool open it only as a container of its role and only from the local file
// system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zm {

enum class MediaRole {
  Recording,  // a screen, camera or call track: WebM/Matroska or MP4/MOV
  Picture,    // a still of the render (background, masks, frame): PNG or JPEG
  Published,  // a finished video to publish: any output format (core/output_formats.h)
};

// The input options for a file of `role`, to stand before its "-i" (ffmpeg) or its path
// (ffprobe): "-format_whitelist" <the role's demuxers> "-protocol_whitelist" "file".
std::vector<std::string> mediaInputOptions(MediaRole role);

// Appends one ffmpeg input to `args`: mediaInputOptions(role), then "-i" and `path`.
void appendMediaInput(std::vector<std::string>& args, MediaRole role, const std::string& path);

// The number of leading bytes that hasMediaSignature needs at most.
inline constexpr size_t kMediaSignatureBytes = 12;

// True when `head`, a file's first bytes, begins like a file of `role`: the EBML magic of
// WebM/Matroska or "ftyp" at byte 4 of MP4/MOV; the PNG or JPEG magic; the head of any output
// format.
bool hasMediaSignature(std::string_view head, MediaRole role);

// The same for the file open as `fd`, read from its start (its own position is untouched).
bool fdHasMediaSignature(int fd, MediaRole role);

// What a file path that a client named turned out to be.
enum class NamedMedia {
  kMedia,         // a regular file, not empty, that begins like a file of the role
  kMissing,       // nothing by that name, or a name that cannot be looked at
  kNotRegular,    // a link (wherever it points), a folder, a device, a pipe...
  kEmpty,         // 0 bytes
  kUnreadable,    // cannot be opened for reading
  kOtherContent,  // begins like something else
};

// Looks at the file that `path` names, without following a link in its last part, and reads
// its first bytes to tell whether it is media of `role`. The file read is the one looked at:
// one swapped in between is kNotRegular.
NamedMedia checkNamedMedia(const std::string& path, MediaRole role);

// The first kMediaSignatureBytes bytes of the file open as `fd`, read from its start (its own
// position is untouched); fewer when the file is shorter or cannot be read (a FIFO, a folder).
std::string readMediaHead(int fd);

// True when `head` begins like an MP4/MOV file: "ftyp" at byte 4.
bool isMP4Head(std::string_view head);

}  // namespace zm
