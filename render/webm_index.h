// What a WebM (Matroska) file says about itself at the top of its segment: whether it knows its
// duration and carries seek cues. A browser's recorder writes neither (it streams the file and
// never goes back); the project save's cue remux writes both. Reading this from the file itself
// tells a take that has been through the remux from one that has not, with nothing beside the
// file that could go stale.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zm {

struct WebmIndex {
  bool duration = false;  // the segment information holds a Duration above 0
  bool cues = false;      // a Cues element with content lies in the segment
};

// Reads up to n bytes at `offset` into buf: the count read (short or 0 at the end), -1 on error.
using ReadAt = std::function<ssize_t(int64_t offset, char* buf, size_t n)>;

// Walks the EBML header and the segment's top-level elements (the seek head's entry for the
// cues is followed, so clusters are skipped by their sizes or not visited at all) and reports
// what it found. Any input is safe: malformed, truncated or endless structures end the walk
// with what was found so far, and the walk reads a bounded number of elements.
WebmIndex readWebmIndex(const ReadAt& readAt);

// readWebmIndex of the file at `path`; both false when it cannot be opened.
WebmIndex webmIndexOfFile(const std::string& path);

}  // namespace zm
