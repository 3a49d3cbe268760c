// Test fixtures for archives: a reader of the raw central directory (to check header fields
// byte by byte, independently of any zip library) and libzip helpers to read entries back.
// Header-only, for unit and integration tests.
#pragma once

#include <zip.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zm::testing {

inline uint64_t rdLE(std::string_view b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(at + static_cast<size_t>(i)));
  return v;
}

struct RawEntry {
  uint16_t madeBy = 0, needed = 0, flags = 0, method = 0, dosTime = 0, dosDate = 0;
  uint32_t crc = 0, csize32 = 0, usize32 = 0, external = 0, offset32 = 0;
  std::string name;
  std::map<uint16_t, std::string> extras;  // central extra fields by id
  uint64_t csize = 0, usize = 0, offset = 0;  // zip64 values applied
  // From the entry's local header.
  uint16_t localFlags = 0, localNeeded = 0;
  std::map<uint16_t, std::string> localExtras;
};

struct RawArchive {
  bool ok = false;
  std::string error;
  bool zip64End = false;
  uint64_t count = 0;
  std::vector<RawEntry> entries;
};

inline std::map<uint16_t, std::string> parseExtras(std::string_view x) {
  std::map<uint16_t, std::string> out;
  size_t i = 0;
  while (i + 4 <= x.size()) {
    auto id = static_cast<uint16_t>(rdLE(x, i, 2));
    auto len = static_cast<size_t>(rdLE(x, i + 2, 2));
    if (i + 4 + len > x.size()) break;
    out[id] = std::string(x.substr(i + 4, len));
    i += 4 + len;
  }
  return out;
}

// Parses the end records and the central directory of a whole archive held in memory (or of
// its tail: `base` is the archive offset of tail[0]; local headers before it are not read).
inline RawArchive readRawArchive(std::string_view tail, uint64_t base = 0) {
  RawArchive a;
  size_t eocd = tail.rfind(std::string_view("PK\x05\x06", 4));
  if (eocd == std::string_view::npos || eocd + 22 > tail.size()) {
    a.error = "no end record";
    return a;
  }
  uint64_t count = rdLE(tail, eocd + 10, 2);
  uint64_t cdOff = rdLE(tail, eocd + 16, 4);
  if (eocd >= 20 && rdLE(tail, eocd - 20, 4) == 0x07064b50) {
    uint64_t z64 = rdLE(tail, eocd - 20 + 8, 8) - base;
    if (rdLE(tail, z64, 4) != 0x06064b50) {
      a.error = "bad zip64 end record";
      return a;
    }
    a.zip64End = true;
    count = rdLE(tail, z64 + 32, 8);
    cdOff = rdLE(tail, z64 + 48, 8);
  }
  a.count = count;
  size_t p = static_cast<size_t>(cdOff - base);
  for (uint64_t k = 0; k < count; ++k) {
    if (rdLE(tail, p, 4) != 0x02014b50) {
      a.error = "bad central entry";
      return a;
    }
    RawEntry e;
    e.madeBy = static_cast<uint16_t>(rdLE(tail, p + 4, 2));
    e.needed = static_cast<uint16_t>(rdLE(tail, p + 6, 2));
    e.flags = static_cast<uint16_t>(rdLE(tail, p + 8, 2));
    e.method = static_cast<uint16_t>(rdLE(tail, p + 10, 2));
    e.dosTime = static_cast<uint16_t>(rdLE(tail, p + 12, 2));
    e.dosDate = static_cast<uint16_t>(rdLE(tail, p + 14, 2));
    e.crc = static_cast<uint32_t>(rdLE(tail, p + 16, 4));
    e.csize32 = static_cast<uint32_t>(rdLE(tail, p + 20, 4));
    e.usize32 = static_cast<uint32_t>(rdLE(tail, p + 24, 4));
    size_t nlen = rdLE(tail, p + 28, 2), xlen = rdLE(tail, p + 30, 2), clen = rdLE(tail, p + 32, 2);
    e.external = static_cast<uint32_t>(rdLE(tail, p + 38, 4));
    e.offset32 = static_cast<uint32_t>(rdLE(tail, p + 42, 4));
    e.name = std::string(tail.substr(p + 46, nlen));
    e.extras = parseExtras(tail.substr(p + 46 + nlen, xlen));
    e.usize = e.usize32;
    e.csize = e.csize32;
    e.offset = e.offset32;
    if (auto it = e.extras.find(1); it != e.extras.end()) {
      size_t q = 0;
      if (e.usize32 == 0xFFFFFFFF) e.usize = rdLE(it->second, q, 8), q += 8;
      if (e.csize32 == 0xFFFFFFFF) e.csize = rdLE(it->second, q, 8), q += 8;
      if (e.offset32 == 0xFFFFFFFF) e.offset = rdLE(it->second, q, 8), q += 8;
    }
    if (e.offset >= base) {
      size_t l = static_cast<size_t>(e.offset - base);
      if (rdLE(tail, l, 4) == 0x04034b50) {
        e.localNeeded = static_cast<uint16_t>(rdLE(tail, l + 4, 2));
        e.localFlags = static_cast<uint16_t>(rdLE(tail, l + 6, 2));
        size_t ln = rdLE(tail, l + 26, 2), lx = rdLE(tail, l + 28, 2);
        e.localExtras = parseExtras(tail.substr(l + 30 + ln, lx));
      }
    }
    a.entries.push_back(std::move(e));
    p += 46 + nlen + xlen + clen;
  }
  a.ok = true;
  return a;
}

// One entry as libzip reads it back.
struct ReadEntry {
  std::string name;
  std::string data;
  std::string error;  // libzip's text when the entry could not be read (a CRC error...)
  uint8_t opsys = 0;
  uint32_t external = 0;
};

// Every entry of an archive held in memory, read with libzip (which checks each CRC-32);
// nullopt when libzip cannot open it.
inline std::optional<std::vector<ReadEntry>> readWithLibzip(const std::string& archive) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &ze);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze) : nullptr;
  zip_error_fini(&ze);
  if (!za) {
    if (src) zip_source_free(src);
    return std::nullopt;
  }
  std::vector<ReadEntry> out;
  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    ReadEntry e;
    auto idx = static_cast<zip_uint64_t>(i);
    e.name = zip_get_name(za, idx, ZIP_FL_ENC_RAW);
    zip_file_get_external_attributes(za, idx, 0, &e.opsys, &e.external);
    zip_file_t* zf = zip_fopen_index(za, idx, 0);
    if (!zf) {
      e.error = zip_strerror(za);
    } else {
      char buf[65536];
      for (;;) {
        zip_int64_t k = zip_fread(zf, buf, sizeof buf);
        if (k < 0) {
          e.error = zip_file_strerror(zf);
          break;
        }
        if (k == 0) break;
        e.data.append(buf, static_cast<size_t>(k));
      }
      zip_fclose(zf);
    }
    out.push_back(std::move(e));
  }
  zip_discard(za);
  return out;
}

}  // namespace zm::testing
