#include "bundle/zip_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "bundle/zip_testing.h"

namespace zm {
namespace {

using testing::RawArchive;
using testing::readRawArchive;
using testing::readWithLibzip;

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::string textBytes(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "{\"track\": " + std::to_string(i % 97) + ", \"kind\": \"camera\"},\n";
  s.resize(n);
  return s;
}

// A writer whose sink appends to a string.
struct Archive {
  std::string bytes;
  ZipWriter zip{[this](const char* d, size_t n) {
    bytes.append(d, n);
    return true;
  }};
};

// Sets TZ for the scope, so a test can tell UTC fields from local ones.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

TEST(DosDateTime, UtcFieldsAndLimits) {
  ScopedTZ tz("BRT3");  // three hours behind UTC, no tz database needed
  struct Case {
    int64_t t;
    uint16_t date, time;
  } cases[] = {
      // 2024-03-05 12:34:56 UTC: seconds are kept in two-second steps.
      {1709642096, static_cast<uint16_t>((44 << 9) | (3 << 5) | 5), static_cast<uint16_t>((12 << 11) | (34 << 5) | 28)},
      {315532800, (1 << 5) | 1, 0},                                  // 1980-01-01 00:00:00, the first value
      {0, (1 << 5) | 1, 0},                                          // before 1980: the first value
      {-86400, (1 << 5) | 1, 0},
      {4354819200, static_cast<uint16_t>((127 << 9) | (12 << 5) | 31), static_cast<uint16_t>((23 << 11) | (59 << 5) | 29)},  // 2108
  };
  for (const Case& c : cases) {
    uint16_t d = 0, t = 0;
    dosDateTime(c.t, d, t);
    EXPECT_EQ(d, c.date) << c.t;
    EXPECT_EQ(t, c.time) << c.t;
  }
}

// Every header field the bundle format fixes, read from the raw bytes, and every entry read back
// by libzip with its CRC checked.
TEST(ZipWriter, HeaderFieldsAndContentRoundTrip) {
  ScopedTZ tz("BRT3");  // three hours behind UTC, no tz database needed
  Archive a;
  std::string random = randomBytes(3 << 20, 1);
  // Text, then media-like data, then text again: the level changes twice inside one entry.
  std::string mixed = textBytes(1 << 20) + randomBytes(2 << 20, 2) + textBytes(1 << 20);
  ASSERT_TRUE(a.zip.add({.name = "zembo.json"}, "{\"v\":1}\n"));
  ASSERT_TRUE(a.zip.add({.name = "projeto.json", .hasTime = true, .mtime = 1709642096, .hasMode = true, .mode = S_IFREG | 0644},
                        textBytes(200000)));
  ASSERT_TRUE(a.zip.add({.name = "tela.webm", .hasTime = true, .mtime = 1709642097, .hasMode = true, .mode = S_IFREG | 0444}, random));
  ASSERT_TRUE(a.zip.add({.name = "mixed.bin", .hasTime = true, .mtime = 1, .hasMode = true, .mode = S_IFREG | 0600}, mixed));
  ASSERT_TRUE(a.zip.add({.name = "vazio", .hasTime = true, .mtime = 1709642096, .hasMode = true, .mode = S_IFREG | 0644}, ""));
  ASSERT_TRUE(a.zip.add({.name = "música ação.mp3", .hasMode = true, .mode = S_IFREG | 0644}, "abc"));
  ASSERT_TRUE(a.zip.add({.name = "latin1-\xe9.txt"}, "x"));
  ASSERT_TRUE(a.zip.close());

  RawArchive raw = readRawArchive(a.bytes);
  ASSERT_TRUE(raw.ok) << raw.error;
  EXPECT_FALSE(raw.zip64End);
  ASSERT_EQ(raw.entries.size(), 7u);

  const auto& man = raw.entries[0];
  EXPECT_EQ(man.name, "zembo.json");
  EXPECT_EQ(man.dosDate, 0);
  EXPECT_EQ(man.dosTime, 0);
  EXPECT_EQ(man.madeBy >> 8, 0) << "no Unix creator without a mode";
  EXPECT_EQ(man.external, 0u);
  EXPECT_EQ(man.extras.count(0x5455), 0u);
  EXPECT_EQ(man.localExtras.count(0x5455), 0u);

  const auto& doc = raw.entries[1];
  EXPECT_EQ(doc.method, 8);
  EXPECT_EQ(doc.flags, 0x0008);
  EXPECT_EQ(doc.localFlags, 0x0008);
  EXPECT_EQ(doc.needed, 20);
  EXPECT_EQ(doc.madeBy >> 8, 3);
  EXPECT_EQ(doc.dosDate, (44 << 9) | (3 << 5) | 5);
  EXPECT_EQ(doc.dosTime, (12 << 11) | (34 << 5) | 28);
  std::string stamp = {1, '\x70', '\x11', '\xe7', '\x65'};  // flags 1, 1709642096 little-endian
  EXPECT_EQ(doc.extras.at(0x5455), stamp);
  EXPECT_EQ(doc.localExtras.at(0x5455), stamp);
  EXPECT_EQ(doc.external, (S_IFREG | 0644u) << 16);
  EXPECT_EQ(doc.extras.count(1), 0u);
  EXPECT_LT(doc.csize, doc.usize / 4) << "text is compressed";

  const auto& tela = raw.entries[2];
  EXPECT_EQ(tela.external, ((S_IFREG | 0444u) << 16) | 1) << "MS-DOS read-only bit for a file the owner cannot write";
  EXPECT_LE(tela.csize, tela.usize + tela.usize / 10000 + 64) << "incompressible data is stored, not inflated";

  const auto& mix = raw.entries[3];
  EXPECT_GT(mix.csize, uint64_t{2} << 20) << "the media stretch is stored";
  EXPECT_LT(mix.csize, (uint64_t{2} << 20) + (uint64_t{1} << 19)) << "the text stretches around it are compressed";

  EXPECT_EQ(raw.entries[5].flags, 0x0808) << "UTF-8 name flag";
  EXPECT_EQ(raw.entries[6].flags, 0x0008) << "a name that is not UTF-8 does not claim to be";

  auto back = readWithLibzip(a.bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 7u);
  std::string want[] = {"{\"v\":1}\n", textBytes(200000), random, mixed, "", "abc", "x"};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ((*back)[i].error, "") << (*back)[i].name;
    EXPECT_TRUE((*back)[i].data == want[i]) << (*back)[i].name;
  }
  EXPECT_EQ((*back)[5].name, "música ação.mp3");
}

TEST(ZipWriter, DamagedEntryFailsItsCrcOnly) {
  Archive a;
  ASSERT_TRUE(a.zip.begin({.name = "cortado.webm", .sizeHint = 100}));
  ASSERT_TRUE(a.zip.write("metade"));
  ASSERT_TRUE(a.zip.end(true));
  ASSERT_TRUE(a.zip.add({.name = "depois.txt"}, "ok"));
  ASSERT_TRUE(a.zip.close());
  auto back = readWithLibzip(a.bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].error, "CRC error");
  EXPECT_EQ((*back)[1].error, "");
  EXPECT_EQ((*back)[1].data, "ok");
}

TEST(ZipWriter, SinkFailureStopsEverything) {
  int calls = 0;
  ZipWriter zip([&](const char*, size_t) { return ++calls < 2; }, 4096);
  ASSERT_TRUE(zip.begin({.name = "a"}));
  Result<> w = zip.write(randomBytes(64 << 10, 3));
  EXPECT_FALSE(w);
  EXPECT_TRUE(zip.broken());
  EXPECT_FALSE(zip.end());
  EXPECT_FALSE(zip.begin({.name = "b"}));
  EXPECT_FALSE(zip.close());
  EXPECT_EQ(calls, 2) << "no byte is offered after the sink refused";
}

TEST(ZipWriter, MisuseIsRefused) {
  Archive a;
  EXPECT_FALSE(a.zip.write("x")) << "no open entry";
  EXPECT_FALSE(a.zip.end());
  ASSERT_TRUE(a.zip.begin({.name = "a"}));
  EXPECT_FALSE(a.zip.begin({.name = "b"})) << "one entry at a time";
  EXPECT_FALSE(a.zip.begin({.name = std::string(70000, 'n')}));
  // Closing with an entry still open ends it as damaged: the archive stays readable.
  ASSERT_TRUE(a.zip.write("partial"));
  ASSERT_TRUE(a.zip.close());
  auto back = readWithLibzip(a.bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].error, "CRC error");
}

// An entry count past 16 bits needs the zip64 end records.
TEST(ZipWriter, ManyEntriesUseZip64EndRecords) {
  Archive a;
  const int n = 70000;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(a.zip.add({.name = std::to_string(i)}, ""));
  ASSERT_TRUE(a.zip.close());
  RawArchive raw = readRawArchive(a.bytes);
  ASSERT_TRUE(raw.ok) << raw.error;
  EXPECT_TRUE(raw.zip64End);
  EXPECT_EQ(raw.count, static_cast<uint64_t>(n));
  auto back = readWithLibzip(a.bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), static_cast<size_t>(n));
  EXPECT_EQ(back->back().name, std::to_string(n - 1));
}

// An entry announced as large carries zip64 sizes from its local header on, whatever it turns
// out to hold.
TEST(ZipWriter, AnnouncedLargeEntryIsZip64Throughout) {
  Archive a;
  ASSERT_TRUE(a.zip.begin({.name = "grande.mp4", .sizeHint = int64_t{5} << 30}));
  ASSERT_TRUE(a.zip.write("pouco"));
  ASSERT_TRUE(a.zip.end());
  ASSERT_TRUE(a.zip.close());
  RawArchive raw = readRawArchive(a.bytes);
  ASSERT_TRUE(raw.ok) << raw.error;
  const auto& e = raw.entries.at(0);
  EXPECT_EQ(e.localNeeded, 45);
  EXPECT_EQ(e.localExtras.count(1), 1u);
  EXPECT_EQ(e.usize32, 0xFFFFFFFFu);
  EXPECT_EQ(e.usize, 5u);
  // Data descriptor with 64-bit sizes right before the central directory.
  size_t desc = a.bytes.rfind(std::string_view("PK\x07\x08", 4));
  ASSERT_NE(desc, std::string::npos);
  EXPECT_EQ(testing::rdLE(a.bytes, desc + 16, 8), 5u);
  auto back = readWithLibzip(a.bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->at(0).data, "pouco");
}

// A real entry past 4 GiB, streamed through a sink that keeps only the archive's tail: the
// sizes and the next entry's offset move into zip64 fields, and the end records follow.
TEST(ZipWriter, EntryPastFourGiB) {
  const uint64_t size = (uint64_t{4} << 30) + (uint64_t{1} << 20);
  const uint64_t keepFrom = size - (uint64_t{1} << 20);
  uint64_t total = 0;
  std::string tail;
  ZipWriter zip([&](const char* d, size_t n) {
    if (total + n > keepFrom) {
      size_t skip = total >= keepFrom ? 0 : static_cast<size_t>(keepFrom - total);
      tail.append(d + skip, n - skip);
    }
    total += n;
    return true;
  });
  std::string block = randomBytes(1 << 20, 4);
  ASSERT_TRUE(zip.begin({.name = "enorme.webm", .hasMode = true, .mode = S_IFREG | 0644, .sizeHint = static_cast<int64_t>(size)}));
  for (uint64_t done = 0; done < size; done += block.size()) ASSERT_TRUE(zip.write(block));
  ASSERT_TRUE(zip.end());
  ASSERT_TRUE(zip.add({.name = "depois.txt", .hasMode = true, .mode = S_IFREG | 0644}, "fim"));
  ASSERT_TRUE(zip.close());

  RawArchive raw = readRawArchive(tail, keepFrom);
  ASSERT_TRUE(raw.ok) << raw.error;
  EXPECT_TRUE(raw.zip64End);
  ASSERT_EQ(raw.entries.size(), 2u);
  const auto& big = raw.entries[0];
  EXPECT_EQ(big.needed, 45);
  EXPECT_EQ(big.usize32, 0xFFFFFFFFu);
  EXPECT_EQ(big.csize32, 0xFFFFFFFFu);
  EXPECT_EQ(big.usize, size);
  EXPECT_GE(big.csize, size);
  EXPECT_LE(big.csize, size + size / 10000 + 64);
  EXPECT_EQ(big.offset, 0u);
  // The data descriptor before the next entry carries the 64-bit sizes.
  const auto& next = raw.entries[1];
  EXPECT_EQ(next.offset32, 0xFFFFFFFFu);
  EXPECT_GT(next.offset, size);
  size_t desc = static_cast<size_t>(next.offset - keepFrom) - 24;
  EXPECT_EQ(testing::rdLE(tail, desc, 4), 0x08074b50u);
  EXPECT_EQ(testing::rdLE(tail, desc + 8, 8), big.csize);
  EXPECT_EQ(testing::rdLE(tail, desc + 16, 8), size);
  EXPECT_EQ(next.localFlags, 0x0008) << "the next entry's local header sits where its offset says";
  EXPECT_EQ(next.usize, 3u);
}

}  // namespace
}  // namespace zm
