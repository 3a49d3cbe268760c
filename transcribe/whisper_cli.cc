#include "transcribe/whisper_cli.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/json_text.h"
#include "base/text.h"

namespace zm {

namespace {

// The JSON reader turns invalid UTF-8 into U+FFFD at once, which would lose the halves of a
// character split between two items. Before reading, each such byte b becomes the escaped code
// point U+10FF00 + b (plane-16 private use, which the recogniser's vocabulary never yields), and
// after reading it is turned back into b.
constexpr char32_t kStrayBase = 0x10FF00;

// `s` rewritten one piece at a time: `each(out, bytes, cp)` appends what stands for each valid
// UTF-8 character (cp is its code point) and for each byte outside one (cp is nullopt).
template <class Each>
std::string rewriteUtf8(std::string_view s, Each each) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = utf8CharAt(s, i, cp);
    each(out, s.substr(i, n == 0 ? 1 : n), n == 0 ? std::nullopt : std::optional<char32_t>(cp));
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string markStrayBytes(std::string_view text) {
  return rewriteUtf8(text, [](std::string& out, std::string_view bytes, std::optional<char32_t> cp) {
    if (cp) {
      out += bytes;
      return;
    }
    // After an odd run of backslashes the byte is what an escape names: left as it is, it stays
    // the invalid escape it is instead of making a valid one of the marker's own backslash.
    size_t last = out.find_last_not_of('\\');
    if ((out.size() - (last == std::string::npos ? 0 : last + 1)) % 2 == 1) {
      out += bytes;
      return;
    }
    // U+10FF80..U+10FFFF written as a JSON surrogate pair: DBFF, then DF80..DFFF.
    char esc[16];
    std::snprintf(esc, sizeof esc, "\\uDBFF\\uDF%02X", static_cast<unsigned char>(bytes[0]));
    out += esc;
  });
}

std::string unmarkStrayBytes(std::string_view s) {
  return rewriteUtf8(s, [](std::string& out, std::string_view bytes, std::optional<char32_t> cp) {
    if (cp && *cp >= kStrayBase + 0x80) {
      out += static_cast<char>(*cp - kStrayBase);
    } else {
      out += bytes;
    }
  });
}

// How many bytes a character led by `c` takes; 0 for a byte that cannot lead one.
size_t utf8Need(unsigned char c) { return c < 0x80 ? 1 : c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0; }

// When `text` ends with the first bytes of a character and items[from], items[from + 1], ...
// carry the rest (a four-byte character may come in three pieces), the number of those items;
// 0 otherwise.
size_t piecesCompleting(std::string_view text, const std::vector<WhisperItem>& items, size_t from) {
  size_t back = 1;
  while (back <= 3 && back <= text.size() && (static_cast<unsigned char>(text[text.size() - back]) & 0xC0) == 0x80)
    ++back;
  if (back > 3 || back > text.size()) return 0;
  size_t need = utf8Need(static_cast<unsigned char>(text[text.size() - back]));
  if (need <= back) return 0;
  std::string joined(text.substr(text.size() - back));
  for (size_t j = from; j < items.size(); ++j) {
    std::string_view t = items[j].text;
    size_t take = std::min(t.size(), need - joined.size());
    if (take == 0) return 0;
    joined.append(t.substr(0, take));
    if (joined.size() < need) continue;
    char32_t cp;
    return utf8CharAt(joined, 0, cp) == need ? j - from + 1 : 0;
  }
  return 0;
}

// Any byte outside a valid UTF-8 character as U+FFFD.
std::string validUtf8(std::string_view s) {
  return rewriteUtf8(s, [](std::string& out, std::string_view bytes, std::optional<char32_t> cp) {
    out += cp ? bytes : "\xEF\xBF\xBD";
  });
}

// Joins the items that carry the pieces of one character, then makes every text valid UTF-8.
void joinSplitCharacters(std::vector<WhisperItem>& items) {
  std::vector<WhisperItem> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size();) {
    size_t pieces = out.empty() ? 0 : piecesCompleting(out.back().text, items, i);
    if (pieces == 0) {
      out.push_back(std::move(items[i++]));
      continue;
    }
    for (; pieces > 0; --pieces, ++i) {
      out.back().text += items[i].text;
      out.back().to = items[i].to;
    }
  }
  for (WhisperItem& item : out) item.text = validUtf8(item.text);
  items = std::move(out);
}

}  // namespace

std::optional<std::vector<WhisperItem>> parseWhisperOutput(std::string_view text) {
  std::optional<Json> doc = json::parseWhole(markStrayBytes(text));
  if (!doc) return std::nullopt;
  json::Fields top(*doc);
  std::vector<WhisperItem> items;
  const Json* list = top.member("transcription");
  if (!top.ok()) return std::nullopt;
  if (!list) return items;
  if (!list->is_array()) return std::nullopt;
  items.reserve(list->size());
  for (const Json& entry : *list) {
    WhisperItem item;
    json::Fields f(entry);
    f.str("text", item.text);
    item.text = unmarkStrayBytes(item.text);
    if (const Json* offsets = f.member("offsets")) {
      json::Fields o(*offsets);
      o.i64("from", item.from).i64("to", item.to);
      if (!o.ok()) return std::nullopt;
    }
    if (!f.ok()) return std::nullopt;
    items.push_back(std::move(item));
  }
  joinSplitCharacters(items);
  return items;
}

std::vector<std::string> whisperArgs(const std::string& model, const std::string& wav, const std::string& outBase,
                                     int threads) {
  return {"-m", model, "-f", wav, "-l", "auto", "-oj", "-of", outBase, "-ml", "1", "-sow", "-np",
          "-t", std::to_string(threads)};
}

int whisperThreadCount(int logical) {
  int n = logical - 2;
  return n < 2 ? 2 : n;
}

int logicalProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

}  // namespace zm
