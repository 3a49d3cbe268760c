#include "render/webm_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "base/files.h"

namespace zm {
namespace {

constexpr uint32_t kEbmlId = 0x1A45DFA3;
constexpr uint32_t kSegmentId = 0x18538067;
constexpr uint32_t kSeekHeadId = 0x114D9B74;
constexpr uint32_t kSeekId = 0x4DBB;
constexpr uint32_t kSeekIdId = 0x53AB;
constexpr uint32_t kSeekPositionId = 0x53AC;
constexpr uint32_t kInfoId = 0x1549A966;
constexpr uint32_t kDurationId = 0x4489;
constexpr uint32_t kCuesId = 0x1C53BB6B;

// Larger seek heads and segment informations are read as if they held nothing: real ones take
// a few hundred bytes.
constexpr int64_t kMaxReadElement = 64 * 1024;
// Top-level elements visited at most: a file with known-size clusters and no seek head is walked
// cluster by cluster, about one per second of an hour's take.
constexpr int kMaxElements = 100000;

struct Element {
  uint32_t id = 0;
  int64_t size = 0;  // -1: unknown (runs to the end of its parent)
  int64_t headerLength = 0;
};

// An EBML variable-length integer at the start of `b`: for an ID the marker bit stays (IDs are
// written that way), for a size it goes. nullopt when malformed or cut short.
std::optional<uint64_t> readVint(std::string_view b, bool keepMarker, int maxLength, int& length, bool* allOnes) {
  if (b.empty()) return std::nullopt;
  auto first = static_cast<uint8_t>(b[0]);
  length = 1;
  uint8_t marker = 0x80;
  while (length <= 8 && (first & marker) == 0) {
    ++length;
    marker >>= 1;
  }
  if (length > maxLength || static_cast<size_t>(length) > b.size()) return std::nullopt;
  uint64_t value = keepMarker ? first : first & (marker - 1);
  for (int i = 1; i < length; ++i) value = value << 8 | static_cast<uint8_t>(b[static_cast<size_t>(i)]);
  if (allOnes) *allOnes = value == (uint64_t{1} << (7 * length)) - 1;
  return value;
}

// The element whose header starts `b`.
std::optional<Element> parseHeader(std::string_view b) {
  int idLength = 0, sizeLength = 0;
  std::optional<uint64_t> id = readVint(b, true, 4, idLength, nullptr);
  if (!id) return std::nullopt;
  bool unknown = false;
  std::optional<uint64_t> size = readVint(b.substr(static_cast<size_t>(idLength)), false, 8, sizeLength, &unknown);
  if (!size) return std::nullopt;
  Element e;
  e.id = static_cast<uint32_t>(*id);
  e.size = unknown ? -1 : static_cast<int64_t>(*size);  // at most 2^56 - 2
  e.headerLength = idLength + sizeLength;
  return e;
}

std::optional<Element> headerAt(const ReadAt& readAt, int64_t offset) {
  char buf[12];
  ssize_t n = readAt(offset, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return parseHeader(std::string_view(buf, static_cast<size_t>(n)));
}

// The content of a known-size element, when it is small enough to read and lies in the file.
std::optional<std::string> contentAt(const ReadAt& readAt, int64_t offset, int64_t size) {
  if (size < 0 || size > kMaxReadElement) return std::nullopt;
  std::string out(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = readAt(offset + static_cast<int64_t>(got), out.data() + got, out.size() - got);
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return out;
}

// Calls f(id, content) for each child of a read element, up to the first malformed one.
template <class F>
void forEachChild(std::string_view content, F&& f) {
  while (!content.empty()) {
    std::optional<Element> e = parseHeader(content);
    if (!e || e->size < 0) return;
    content.remove_prefix(static_cast<size_t>(e->headerLength));
    if (static_cast<uint64_t>(e->size) > content.size()) return;
    f(e->id, content.substr(0, static_cast<size_t>(e->size)));
    content.remove_prefix(static_cast<size_t>(e->size));
  }
}

uint64_t bigEndian(std::string_view b) {
  uint64_t v = 0;
  for (char c : b) v = v << 8 | static_cast<uint8_t>(c);
  return v;
}

bool positiveDuration(std::string_view b) {
  double d;
  if (b.size() == 4) {
    auto bits = static_cast<uint32_t>(bigEndian(b));
    float f;
    std::memcpy(&f, &bits, sizeof f);
    d = f;
  } else if (b.size() == 8) {
    uint64_t bits = bigEndian(b);
    std::memcpy(&d, &bits, sizeof d);
  } else {
    return false;
  }
  return std::isfinite(d) && d > 0;
}

bool infoHasDuration(std::string_view info) {
  bool found = false;
  forEachChild(info, [&](uint32_t id, std::string_view v) { found = found || (id == kDurationId && positiveDuration(v)); });
  return found;
}

// Where the seek head says the cues are, as an offset from the segment's content.
std::optional<uint64_t> cuesPosition(std::string_view seekHead) {
  std::optional<uint64_t> at;
  forEachChild(seekHead, [&](uint32_t id, std::string_view seek) {
    if (id != kSeekId || at) return;
    std::string_view target;
    std::optional<uint64_t> position;
    forEachChild(seek, [&](uint32_t child, std::string_view v) {
      if (child == kSeekIdId) target = v;
      if (child == kSeekPositionId && !v.empty() && v.size() <= 8) position = bigEndian(v);
    });
    if (target == std::string_view("\x1C\x53\xBB\x6B", 4) && position) at = position;
  });
  return at;
}

bool isCues(const std::optional<Element>& e) { return e && e->id == kCuesId && e->size > 0; }

}  // namespace

WebmIndex readWebmIndex(const ReadAt& readAt) {
  WebmIndex found;
  std::optional<Element> ebml = headerAt(readAt, 0);
  if (!ebml || ebml->id != kEbmlId || ebml->size < 0) return found;
  int64_t segmentAt = ebml->headerLength + ebml->size;
  std::optional<Element> segment = headerAt(readAt, segmentAt);
  if (!segment || segment->id != kSegmentId) return found;
  const int64_t content = segmentAt + segment->headerLength;
  const int64_t end = segment->size < 0 ? std::numeric_limits<int64_t>::max() : content + segment->size;

  int64_t pos = content;
  for (int visited = 0; visited < kMaxElements && pos < end && !(found.duration && found.cues); ++visited) {
    std::optional<Element> e = headerAt(readAt, pos);
    if (!e) break;
    int64_t data = pos + e->headerLength;
    if (e->id == kInfoId) {
      if (auto info = contentAt(readAt, data, e->size)) found.duration = found.duration || infoHasDuration(*info);
    } else if (e->id == kSeekHeadId) {
      if (auto head = contentAt(readAt, data, e->size)) {
        std::optional<uint64_t> at = cuesPosition(*head);
        if (at && *at < static_cast<uint64_t>(end - content))
          found.cues = found.cues || isCues(headerAt(readAt, content + static_cast<int64_t>(*at)));
      }
    } else if (e->id == kCuesId) {
      found.cues = found.cues || e->size > 0;
    }
    // An element of unknown size (a live recorder's cluster) can only be crossed by parsing
    // everything inside it: what follows is not looked at.
    if (e->size < 0 || e->size > end - data) break;
    pos = data + e->size;
  }
  return found;
}

WebmIndex webmIndexOfFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return {};
  return readWebmIndex([&](int64_t offset, char* buf, size_t n) -> ssize_t {
    ssize_t k;
    do k = ::pread(fd.get(), buf, n, offset);
    while (k < 0 && errno == EINTR);
    return k;
  });
}

}  // namespace zm
