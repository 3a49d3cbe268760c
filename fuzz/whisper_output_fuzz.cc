// The reader of whisper-cli's JSON output, two ways over every input.
//
// As a file: reading is repeatable; every text it returns is valid UTF-8; it accepts exactly
// what the plain JSON reader accepts in that shape; it never returns more items than the file
// lists (nor none when the file lists some); and where the listed texts have nothing to mend
// (no invalid bytes, no U+FFFD, nothing in the private range that stands in for invalid
// bytes) it returns exactly what the plain JSON reader reads.
//
// As a recipe: the input is cut into items (a flags byte, two 16-bit offsets, then text bytes up
// to a newline) that are written as the recogniser writes them, raw bytes and all. The result
// must equal a model built here on its own: the items' texts laid end to end, a character that
// is valid there and spans items joins those items (unless an empty item lies between its
// pieces), each joined item runs from its first's start to its last's end, and every byte left
// outside a valid character reads as U+FFFD.
//
// Seeds (fuzz/corpus/whisper_output) are whisper-cli output files as it writes them with
// `-oj -ml 1 -sow`, with 2-, 3- and 4-byte characters cut between items, stray bytes and a bad
// escape; plus a few recipes.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "fuzz/fuzz_input.h"
#include "transcribe/whisper_cli.h"

namespace {

using zm::WhisperItem;
using Items = std::vector<WhisperItem>;

// The length of the well-formed UTF-8 sequence at s[i] by the table of well-formed byte
// sequences (lead byte, then the range the second byte must lie in), or 0.
size_t wellFormedAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else return 0;
  if (i + n > s.size() || b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

char32_t codePoint(std::string_view s, size_t i, size_t n) {
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = static_cast<unsigned char>(s[i]) & kLeadMask[n];
  for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = wellFormedAt(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Every byte outside a well-formed sequence as U+FFFD.
std::string replaced(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = wellFormedAt(s, i);
    out += n ? s.substr(i, n) : "\xEF\xBF\xBD";
    i += n ? n : 1;
  }
  return out;
}

// U+10FF80..U+10FFFF stand in for invalid bytes 80..FF inside the reader; the recogniser never
// yields them, and a text that holds one reads as that byte.
constexpr char32_t kStandIns = 0x10FF80;

std::string standInsAsBytes(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = wellFormedAt(s, i);
    if (n == 4 && codePoint(s, i, n) >= kStandIns) out += static_cast<char>(codePoint(s, i, n) - 0x10FF00);
    else out += s.substr(i, n ? n : 1);
    i += n ? n : 1;
  }
  return out;
}

bool needsMending(std::string_view s) {
  if (!validUtf8(s)) return true;
  for (size_t i = 0; i < s.size();) {
    size_t n = wellFormedAt(s, i);
    char32_t cp = codePoint(s, i, n);
    if (cp == 0xFFFD || cp >= kStandIns) return true;
    i += n;
  }
  return false;
}

bool same(const Items& a, const Items& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].from != b[i].from || a[i].to != b[i].to || a[i].text != b[i].text) return false;
  return true;
}

// The file read by the plain JSON reader, in the recogniser's shape, without any mending.
std::optional<Items> plainReading(std::string_view text) {
  std::optional<zm::Json> doc = zm::json::parseWhole(text);
  if (!doc) return std::nullopt;
  zm::json::Fields top(*doc);
  const zm::Json* list = top.member("transcription");
  if (!top.ok()) return std::nullopt;
  Items items;
  if (!list) return items;
  if (!list->is_array()) return std::nullopt;
  for (const zm::Json& entry : *list) {
    WhisperItem item;
    zm::json::Fields f(entry);
    f.str("text", item.text);
    if (const zm::Json* offsets = f.member("offsets")) {
      zm::json::Fields o(*offsets);
      o.i64("from", item.from).i64("to", item.to);
      if (!o.ok()) return std::nullopt;
    }
    if (!f.ok()) return std::nullopt;
    items.push_back(std::move(item));
  }
  return items;
}

void checkFile(std::string_view text) {
  std::optional<Items> got = zm::parseWhisperOutput(text);
  std::optional<Items> again = zm::parseWhisperOutput(text);
  FUZZ_CHECK(got.has_value() == again.has_value());
  std::optional<Items> plain = plainReading(text);
  FUZZ_CHECK(got.has_value() == plain.has_value());
  if (!got) return;
  FUZZ_CHECK(same(*got, *again));
  for (const WhisperItem& item : *got) FUZZ_CHECK(validUtf8(item.text));
  FUZZ_CHECK(got->size() <= plain->size());
  FUZZ_CHECK(got->empty() == plain->empty());
  bool mended = false;
  for (const WhisperItem& item : *plain) mended = mended || needsMending(item.text);
  if (!mended) FUZZ_CHECK(same(*got, *plain));
}

// A JSON string as the recogniser writes it: quote, backslash and control bytes escaped, other
// bytes as they are, or (`escapeAll`) every well-formed non-ASCII character as \u escapes.
void appendString(std::string& out, std::string_view s, bool escapeAll) {
  char esc[16];
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = wellFormedAt(s, i);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else if (escapeAll && n > 1) {
      char32_t cp = codePoint(s, i, n);
      if (cp >= 0x10000) {
        std::snprintf(esc, sizeof esc, "\\u%04X\\u%04X", static_cast<unsigned>(0xD800 + ((cp - 0x10000) >> 10)),
                      static_cast<unsigned>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
      } else {
        std::snprintf(esc, sizeof esc, "\\u%04X", static_cast<unsigned>(cp));
      }
      out += esc;
      i += n;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

void checkRecipe(zm::fuzz::Input in) {
  Items written;
  std::string file = "{\"systeminfo\":\"x\",\"transcription\":[";
  for (size_t k = 0; !in.empty() && k < 256; ++k) {
    uint8_t flags = in.byte();
    WhisperItem item;
    item.from = static_cast<int16_t>(in.byte() << 8 | in.byte());
    item.to = static_cast<int16_t>(in.byte() << 8 | in.byte());
    item.text = std::string(in.until('\n'));
    if (k) file += ',';
    file += '{';
    if (flags & 1) {
      item.from = item.to = 0;
    } else {
      file += "\"offsets\":{\"from\":" + std::to_string(item.from) + ",\"to\":" + std::to_string(item.to) + "},";
    }
    file += "\"text\":";
    appendString(file, item.text, flags & 2);
    file += '}';
    written.push_back(std::move(item));
  }
  file += "]}";

  // The model. A character spanning items joins them when every item it touches holds a piece.
  std::string all;
  std::vector<size_t> owner;
  for (size_t k = 0; k < written.size(); ++k) {
    written[k].text = standInsAsBytes(written[k].text);
    all += written[k].text;
    owner.insert(owner.end(), written[k].text.size(), k);
  }
  std::vector<bool> joinsNext(written.size(), false);
  for (size_t i = 0; i < all.size();) {
    size_t n = wellFormedAt(all, i);
    if (n > 1 && owner[i] != owner[i + n - 1]) {
      bool whole = true;
      for (size_t k = owner[i] + 1; k < owner[i + n - 1]; ++k) whole = whole && !written[k].text.empty();
      if (whole)
        for (size_t k = owner[i]; k < owner[i + n - 1]; ++k) joinsNext[k] = true;
    }
    i += n ? n : 1;
  }
  Items want;
  for (size_t k = 0; k < written.size(); ++k) {
    if (k > 0 && joinsNext[k - 1]) {
      want.back().text += written[k].text;
      want.back().to = written[k].to;
    } else {
      want.push_back(written[k]);
    }
  }
  for (WhisperItem& item : want) item.text = replaced(item.text);

  std::optional<Items> got = zm::parseWhisperOutput(file);
  FUZZ_CHECK(got.has_value());
  FUZZ_CHECK(same(*got, want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkFile(std::string_view(reinterpret_cast<const char*>(data), size));
  checkRecipe(zm::fuzz::Input(data, size));
  return 0;
}
