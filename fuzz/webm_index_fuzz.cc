// The WebM index reader over any file: it ends after a bounded number of reads, never asks for
// a negative offset, and what it reports is in the bytes: a duration needs a Duration element's
// ID in the file, cues the Cues element's ID. Reading the same bytes in short pieces (as a file
// at its end, or a slow disk, may give them) reports the same.
//
// Seeds (fuzz/corpus/webm_index): the first 4 KiB of tests/fixtures/browser-take/take.webm (a
// recorder's stream: no duration, no cues), and a 0.4 s 32x24 VP8 take written to a pipe
// (`ffmpeg -f lavfi -i testsrc=... -c:v libvpx -f webm pipe:1`) with its stream copy (seek
// head, duration and cues).
#include <algorithm>
#include <cstring>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "render/webm_index.h"

namespace {

zm::WebmIndex readAll(std::string_view bytes, size_t piece, int& reads) {
  return zm::readWebmIndex([&](int64_t offset, char* buf, size_t n) -> ssize_t {
    FUZZ_CHECK(offset >= 0);
    ++reads;
    if (static_cast<uint64_t>(offset) >= bytes.size()) return 0;
    n = std::min({n, piece, bytes.size() - static_cast<size_t>(offset)});
    std::memcpy(buf, bytes.data() + offset, n);
    return static_cast<ssize_t>(n);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  int reads = 0;
  zm::WebmIndex whole = readAll(bytes, bytes.size() + 1, reads);
  FUZZ_CHECK(reads <= 300000);
  if (whole.duration) FUZZ_CHECK(bytes.find(std::string_view("\x44\x89", 2)) != std::string_view::npos);
  if (whole.cues) FUZZ_CHECK(bytes.find(std::string_view("\x1C\x53\xBB\x6B", 4)) != std::string_view::npos);
  // Element headers are read whole or not at all, so short reads can only lose a header that
  // they cut; contents are read until complete. A reader giving 12 bytes at a time sees every
  // header whole.
  int pieceReads = 0;
  zm::WebmIndex pieces = readAll(bytes, 12, pieceReads);
  FUZZ_CHECK(pieces.duration == whole.duration && pieces.cues == whole.cues);
  return 0;
}
