#include "bundle/zip_writer.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/text.h"

namespace zm {

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;

constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kVersion = 20;       // deflate, data descriptors
constexpr uint16_t kVersionZip64 = 45;  // zip64 records
constexpr uint16_t kCreatorUnix = 3;
constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kExtraTime = 0x5455;
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;

// Compressible data goes through zlib's default level: the same trade of size for time that
// regular zip tools make by default.
constexpr int kDeflateLevel = 6;
// Input is judged in stretches of this size: large enough that a level switch (which ends a
// deflate block) costs nothing measurable, small enough to follow a file whose kind of content
// changes (an MP4's index beside its media data).
constexpr size_t kStretch = size_t{1} << 20;
// Stretches shorter than this are compressed without probing; they are too small for the
// choice to matter.
constexpr size_t kProbeMin = size_t{64} << 10;
// The probe deflates this many slices of this many bytes, spread over the stretch.
constexpr size_t kProbeSlices = 4;
constexpr size_t kProbeSlice = size_t{2} << 10;
// A stretch whose sample does not shrink below this share of its size (in thousandths) is
// stored: compressing it would gain under 1 % at a large cost in time.
constexpr uint64_t kStorePerMille = 990;

void le16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void le64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// True when `s` holds bytes outside ASCII and all of it is valid UTF-8: the names that carry
// the language-encoding flag.
bool needsUtf8Flag(std::string_view s) {
  bool high = false;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t len = utf8CharAt(s, i, cp);
    if (len == 0) return false;
    high = high || len > 1;
    i += len;
  }
  return high;
}

uint32_t clampTime32(int64_t t) {
  t = std::clamp<int64_t>(t, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  return static_cast<uint32_t>(static_cast<int32_t>(t));
}

}  // namespace

void dosDateTime(int64_t unixSeconds, uint16_t& dosDate, uint16_t& dosTime) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (!gmtime_r(&t, &tm) || tm.tm_year < 80) {
    dosDate = (1 << 5) | 1;  // 1980-01-01 00:00:00
    dosTime = 0;
    return;
  }
  if (tm.tm_year > 207) {
    dosDate = static_cast<uint16_t>((127 << 9) | (12 << 5) | 31);  // 2107-12-31 23:59:58
    dosTime = static_cast<uint16_t>((23 << 11) | (59 << 5) | 29);
    return;
  }
  dosDate = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  dosTime = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

ZipWriter::ZipWriter(Sink sink, size_t bufferSize) : sink_(std::move(sink)), buf_(std::max<size_t>(bufferSize, 1024)) {}

ZipWriter::~ZipWriter() {
  if (zInit_) deflateEnd(&z_);
  if (probeInit_) deflateEnd(&probe_);
}

Result<> ZipWriter::failSink() {
  broken_ = true;
  return fail("a conexão com o cliente caiu");
}

Result<> ZipWriter::flushBuffer() {
  if (broken_) return failSink();
  if (used_ == 0) return {};
  bool ok = sink_(buf_.data(), used_);
  used_ = 0;
  if (!ok) return failSink();
  return {};
}

Result<> ZipWriter::put(std::string_view bytes) {
  while (!bytes.empty()) {
    if (used_ == buf_.size()) {
      if (Result<> r = flushBuffer(); !r) return r;
    }
    size_t k = std::min(bytes.size(), buf_.size() - used_);
    memcpy(buf_.data() + used_, bytes.data(), k);
    used_ += k;
    offset_ += k;
    bytes.remove_prefix(k);
  }
  return {};
}

Result<> ZipWriter::deflateInput(const char* data, size_t n, int flush) {
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z_.avail_in = static_cast<uInt>(n);
  for (;;) {
    if (used_ == buf_.size()) {
      if (Result<> r = flushBuffer(); !r) return r;
    }
    size_t room = buf_.size() - used_;
    z_.next_out = reinterpret_cast<Bytef*>(buf_.data() + used_);
    z_.avail_out = static_cast<uInt>(room);
    int rc = deflate(&z_, flush);
    size_t made = room - z_.avail_out;
    used_ += made;
    offset_ += made;
    outBytes_ += made;
    if (rc == Z_STREAM_ERROR) return fail("deflate: estado inválido");
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return {};
      continue;
    }
    if (z_.avail_in == 0 && z_.avail_out != 0) return {};
  }
}

Result<> ZipWriter::setLevel(int level) {
  if (level == level_) return {};
  // Everything taken so far leaves under the old level first; deflateParams wants the room.
  if (Result<> r = deflateInput(nullptr, 0, Z_BLOCK); !r) return r;
  for (int tries = 0;; ++tries) {
    if (used_ == buf_.size()) {
      if (Result<> r = flushBuffer(); !r) return r;
    }
    size_t room = buf_.size() - used_;
    z_.next_out = reinterpret_cast<Bytef*>(buf_.data() + used_);
    z_.avail_out = static_cast<uInt>(room);
    int rc = deflateParams(&z_, level, Z_DEFAULT_STRATEGY);
    size_t made = room - z_.avail_out;
    used_ += made;
    offset_ += made;
    outBytes_ += made;
    if (rc == Z_OK) break;
    if (rc != Z_BUF_ERROR || tries >= 64) return fail("deflate: troca de nível falhou");
    if (Result<> r = flushBuffer(); !r) return r;
  }
  level_ = level;
  return {};
}

int ZipWriter::chooseLevel(const char* data, size_t n) {
  if (n < kProbeMin) return kDeflateLevel;
  if (!probeInit_) {
    if (deflateInit2(&probe_, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return kDeflateLevel;
    probeInit_ = true;
  } else {
    deflateReset(&probe_);
  }
  char sample[kProbeSlices * kProbeSlice];
  size_t step = (n - kProbeSlice) / (kProbeSlices - 1);
  for (size_t i = 0; i < kProbeSlices; ++i) memcpy(sample + i * kProbeSlice, data + i * step, kProbeSlice);
  char out[sizeof sample + 256];
  probe_.next_in = reinterpret_cast<Bytef*>(sample);
  probe_.avail_in = sizeof sample;
  probe_.next_out = reinterpret_cast<Bytef*>(out);
  probe_.avail_out = sizeof out;
  int rc = deflate(&probe_, Z_FINISH);
  // An output that overflows the scratch space did not shrink either.
  uint64_t made = rc == Z_STREAM_END ? probe_.total_out : sizeof out;
  return made * 1000 >= sizeof sample * kStorePerMille ? 0 : kDeflateLevel;
}

Result<> ZipWriter::begin(const ZipEntryInfo& info) {
  if (closed_) return fail("zip: arquivo já fechado");
  if (open_) return fail("zip: entrada anterior ainda aberta");
  if (broken_) return failSink();
  if (info.name.size() > kMax16) return fail("zip: nome de entrada longo demais");
  if (!zInit_) {
    if (deflateInit2(&z_, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return fail("deflate: não foi possível iniciar");
    }
    zInit_ = true;
    level_ = kDeflateLevel;
  } else {
    deflateReset(&z_);
  }

  cur_ = CentralEntry{};
  cur_.name = info.name;
  cur_.flags = kFlagDescriptor | (needsUtf8Flag(info.name) ? kFlagUtf8 : 0);
  cur_.hasTime = info.hasTime;
  cur_.mtime = info.mtime;
  if (info.hasTime) dosDateTime(info.mtime, cur_.dosDate, cur_.dosTime);
  cur_.hasMode = info.hasMode;
  cur_.mode = info.mode;
  cur_.offset = offset_;
  // Deflate's worst case adds a few bytes per 16 KiB; a margin of 1/1024 covers it.
  uint64_t hint = info.sizeHint < 0 ? kMax32 : static_cast<uint64_t>(info.sizeHint);
  cur_.zip64 = hint + hint / 1024 + 1024 >= kMax32;

  std::string h;
  le32(h, kLocalSig);
  le16(h, cur_.zip64 ? kVersionZip64 : kVersion);
  le16(h, cur_.flags);
  le16(h, kMethodDeflate);
  le16(h, cur_.dosTime);
  le16(h, cur_.dosDate);
  le32(h, 0);                          // CRC-32: in the data descriptor
  le32(h, cur_.zip64 ? kMax32 : 0);    // compressed size: in the data descriptor
  le32(h, cur_.zip64 ? kMax32 : 0);    // uncompressed size: in the data descriptor
  le16(h, static_cast<uint16_t>(info.name.size()));
  uint16_t extra = (cur_.zip64 ? 20 : 0) + (cur_.hasTime ? 9 : 0);
  le16(h, extra);
  h += info.name;
  if (cur_.zip64) {
    le16(h, kExtraZip64);
    le16(h, 16);
    le64(h, 0);
    le64(h, 0);
  }
  if (cur_.hasTime) {
    le16(h, kExtraTime);
    le16(h, 5);
    h.push_back(1);  // modification time present
    le32(h, clampTime32(cur_.mtime));
  }
  if (Result<> r = put(h); !r) return r;
  open_ = true;
  crc_ = 0;
  inBytes_ = 0;
  outBytes_ = 0;
  return {};
}

Result<> ZipWriter::write(std::string_view data) {
  if (!open_) return fail("zip: nenhuma entrada aberta");
  if (broken_) return failSink();
  while (!data.empty()) {
    size_t n = std::min(data.size(), kStretch);
    if (Result<> r = setLevel(chooseLevel(data.data(), n)); !r) return r;
    crc_ = static_cast<uint32_t>(crc32_z(crc_, reinterpret_cast<const Bytef*>(data.data()), n));
    inBytes_ += n;
    if (Result<> r = deflateInput(data.data(), n, Z_NO_FLUSH); !r) return r;
    data.remove_prefix(n);
  }
  return {};
}

Result<> ZipWriter::end(bool damaged) {
  if (!open_) return fail("zip: nenhuma entrada aberta");
  open_ = false;
  if (Result<> r = deflateInput(nullptr, 0, Z_FINISH); !r) return r;
  cur_.crc = damaged ? ~crc_ : crc_;
  cur_.usize = inBytes_;
  cur_.csize = outBytes_;
  if (!cur_.zip64 && (cur_.usize >= kMax32 || cur_.csize >= kMax32)) {
    // The local header promised 32-bit sizes; no reader could find the entry's end.
    broken_ = true;
    return fail("zip: entrada maior que o tamanho anunciado");
  }
  std::string d;
  le32(d, kDescriptorSig);
  le32(d, cur_.crc);
  if (cur_.zip64) {
    le64(d, cur_.csize);
    le64(d, cur_.usize);
  } else {
    le32(d, static_cast<uint32_t>(cur_.csize));
    le32(d, static_cast<uint32_t>(cur_.usize));
  }
  if (Result<> r = put(d); !r) return r;
  entries_.push_back(std::move(cur_));
  return {};
}

Result<> ZipWriter::add(const ZipEntryInfo& info, std::string_view data) {
  ZipEntryInfo sized = info;
  sized.sizeHint = static_cast<int64_t>(data.size());
  if (Result<> r = begin(sized); !r) return r;
  Result<> w = write(data);
  Result<> e = end(!w);
  if (!w) return w;
  return e;
}

Result<> ZipWriter::close() {
  if (closed_) return {};
  if (open_) (void)end(true);
  closed_ = true;
  if (broken_) return failSink();

  uint64_t cdStart = offset_;
  for (const CentralEntry& e : entries_) {
    bool bigU = e.zip64 || e.usize >= kMax32;
    bool bigC = e.zip64 || e.csize >= kMax32;
    bool bigO = e.offset >= kMax32;
    uint16_t z64len = static_cast<uint16_t>((bigU ? 8 : 0) + (bigC ? 8 : 0) + (bigO ? 8 : 0));
    bool z64 = z64len > 0;
    uint16_t version = z64 ? kVersionZip64 : kVersion;
    std::string c;
    le32(c, kCentralSig);
    le16(c, static_cast<uint16_t>((e.hasMode ? kCreatorUnix << 8 : 0) | version));
    le16(c, version);
    le16(c, e.flags);
    le16(c, kMethodDeflate);
    le16(c, e.dosTime);
    le16(c, e.dosDate);
    le32(c, e.crc);
    le32(c, bigC ? kMax32 : static_cast<uint32_t>(e.csize));
    le32(c, bigU ? kMax32 : static_cast<uint32_t>(e.usize));
    le16(c, static_cast<uint16_t>(e.name.size()));
    le16(c, static_cast<uint16_t>((z64 ? 4 + z64len : 0) + (e.hasTime ? 9 : 0)));
    le16(c, 0);  // comment
    le16(c, 0);  // disk
    le16(c, 0);  // internal attributes
    uint32_t external = 0;
    if (e.hasMode) {
      external = (e.mode & 0xFFFF) << 16;
      if (!(e.mode & 0200)) external |= 0x01;  // MS-DOS read-only
    }
    le32(c, external);
    le32(c, bigO ? kMax32 : static_cast<uint32_t>(e.offset));
    c += e.name;
    if (z64) {
      le16(c, kExtraZip64);
      le16(c, z64len);
      if (bigU) le64(c, e.usize);
      if (bigC) le64(c, e.csize);
      if (bigO) le64(c, e.offset);
    }
    if (e.hasTime) {
      le16(c, kExtraTime);
      le16(c, 5);
      c.push_back(1);
      le32(c, clampTime32(e.mtime));
    }
    if (Result<> r = put(c); !r) return r;
  }
  uint64_t cdSize = offset_ - cdStart;
  uint64_t count = entries_.size();

  std::string t;
  if (count >= kMax16 || cdStart >= kMax32 || cdSize >= kMax32) {
    uint64_t z64End = offset_;
    le32(t, kZip64EndSig);
    le64(t, 44);  // size of the rest of this record
    le16(t, static_cast<uint16_t>((kCreatorUnix << 8) | kVersionZip64));
    le16(t, kVersionZip64);
    le32(t, 0);  // this disk
    le32(t, 0);  // disk of the central directory
    le64(t, count);
    le64(t, count);
    le64(t, cdSize);
    le64(t, cdStart);
    le32(t, kZip64LocatorSig);
    le32(t, 0);
    le64(t, z64End);
    le32(t, 1);  // disks in all
  }
  le32(t, kEndSig);
  le16(t, 0);
  le16(t, 0);
  le16(t, static_cast<uint16_t>(std::min<uint64_t>(count, kMax16)));
  le16(t, static_cast<uint16_t>(std::min<uint64_t>(count, kMax16)));
  le32(t, static_cast<uint32_t>(std::min<uint64_t>(cdSize, kMax32)));
  le32(t, static_cast<uint32_t>(std::min<uint64_t>(cdStart, kMax32)));
  le16(t, 0);  // comment
  if (Result<> r = put(t); !r) return r;
  return flushBuffer();
}

}  // namespace zm
