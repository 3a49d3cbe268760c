// A streaming zip writer: entries are compressed with deflate and written front to back into a
// sink (a socket, a pipe), never seeking back, so an archive of any size leaves the process as it
// is built, without a temporary file. Sizes and CRC-32 follow each entry's data in a data
// descriptor; zip64 records appear only where a size, an offset or the entry count needs them.
//
// Compression adapts to the data: each stretch of input is first probed by deflating a small
// sample, and data that would not shrink (video, audio, images: most of a project's bytes) is
// written as stored deflate blocks, which cost a copy and a CRC instead of a search for matches
// that cannot be found. Compressible stretches go through zlib's default level, so text and
// documents are as small as a regular zip tool makes them.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zm {

// What an entry's headers carry besides its name.
struct ZipEntryInfo {
  std::string name;
  // Modification time in Unix seconds; without it the DOS date and time fields are 0 and no
  // extended-timestamp field is written.
  bool hasTime = false;
  int64_t mtime = 0;
  // Unix mode (type and permission bits, as st_mode); without it the entry is marked as made by
  // MS-DOS with external attributes 0.
  bool hasMode = false;
  uint32_t mode = 0;
  // Uncompressed size known in advance, or -1. An entry whose size (or whose compressed size at
  // worst) may reach 4 GiB is written in zip64 form from its local header on; one that is not
  // announced as large must stay below 4 GiB.
  int64_t sizeHint = -1;
};

class ZipWriter {
 public:
  // Receives the archive's bytes in order. Returns false when they could not be delivered; the
  // writer then stops and every later call fails.
  using Sink = std::function<bool(const char* data, size_t n)>;

  // Output is gathered into a buffer of `bufferSize` bytes before each sink call.
  explicit ZipWriter(Sink sink, size_t bufferSize = kDefaultBuffer);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Starts an entry (its local header). An open entry must be ended first.
  Result<> begin(const ZipEntryInfo& info);
  // Adds data to the open entry.
  Result<> write(std::string_view data);
  // Ends the open entry: flushes its compressed data and writes its data descriptor.
  // `damaged`: the entry's content is known to be incomplete (its source failed part-way), so
  // its recorded CRC-32 is made not to match and every reader reports the entry as damaged
  // rather than extracting a silently truncated file.
  Result<> end(bool damaged = false);
  // One whole entry from memory.
  Result<> add(const ZipEntryInfo& info, std::string_view data);
  // Writes the central directory and the end records and hands every remaining byte to the sink.
  // An open entry is ended first (as damaged).
  Result<> close();

  // True once the sink refused bytes.
  bool broken() const { return broken_; }
  // Bytes produced so far (handed to the sink or still buffered).
  uint64_t offset() const { return offset_; }

  static constexpr size_t kDefaultBuffer = size_t{256} << 10;

 private:
  struct CentralEntry {
    std::string name;
    uint16_t flags = 0;
    uint16_t dosTime = 0, dosDate = 0;
    uint32_t crc = 0;
    uint64_t csize = 0, usize = 0, offset = 0;
    bool hasTime = false;
    int64_t mtime = 0;
    bool hasMode = false;
    uint32_t mode = 0;
    bool zip64 = false;  // local header and data descriptor in zip64 form
  };

  Result<> put(std::string_view bytes);
  Result<> flushBuffer();
  Result<> deflateInput(const char* data, size_t n, int flush);
  Result<> setLevel(int level);
  int chooseLevel(const char* data, size_t n);
  Result<> failSink();

  Sink sink_;
  std::vector<char> buf_;
  size_t used_ = 0;
  uint64_t offset_ = 0;
  bool broken_ = false;
  bool closed_ = false;

  z_stream z_{};
  bool zInit_ = false;
  z_stream probe_{};
  bool probeInit_ = false;
  int level_ = -1;

  bool open_ = false;
  CentralEntry cur_;
  uint32_t crc_ = 0;
  uint64_t inBytes_ = 0;
  uint64_t outBytes_ = 0;
  std::vector<CentralEntry> entries_;
};

// The MS-DOS date and time fields of a Unix time, read in UTC; times before 1980 give the
// earliest value the format holds and times after 2107 the latest.
void dosDateTime(int64_t unixSeconds, uint16_t& dosDate, uint16_t& dosTime);

}  // namespace zm
