#include "transcribe/whisper_cli.h"

#include <sched.h>
#include <unistd.h>

#include "base/json_text.h"

namespace zm {

std::optional<std::vector<WhisperItem>> parseWhisperOutput(std::string_view text) {
  std::optional<Json> doc = json::parseWhole(text);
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
    if (const Json* offsets = f.member("offsets")) {
      json::Fields o(*offsets);
      o.i64("from", item.from).i64("to", item.to);
      if (!o.ok()) return std::nullopt;
    }
    if (!f.ok()) return std::nullopt;
    items.push_back(std::move(item));
  }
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
