/*
 * Stores the front end's language choice in idioma.json at the workspace root and accepts only the
 * codes in kLocales. Loading falls back to an empty locale when the file cannot be read, parsed or
 * validated. The handler answers GET with the stored setting and treats every other method as a
 * write: it validates the body, writes the file atomically and echoes what it wrote.
 */
#include "server/i18n.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "base/files.h"
#include "base/http_json.h"
#include "base/json_text.h"
#include "core/file_write.h"
#include "core/workspace.h"

namespace zm {

namespace {

constexpr std::array<std::string_view, 10> kLocales = {"pt-BR", "es", "en", "de", "fr", "ja", "zh-CN", "ko", "it", "hi"};

std::string configPath() { return root() + "/idioma.json"; }

// The setting as a record: its one field under "locale".
Json configJson(const I18nConfig& c) {
  Json j = Json::object();
  j["locale"] = c.locale;
  return j;
}

Json reply(const I18nConfig& c) { return json::jmap({{"config", configJson(c)}, {"ok", true}}); }

}  // namespace

// A linear search with an exact, case-sensitive comparison against each code.
bool isAcceptedLocale(std::string_view code) {
  for (auto l : kLocales)
    if (l == code) return true;
  return false;
}

I18nConfig loadI18nConfig() {
  I18nConfig c;
  Result<std::string> text = readWholeFile(configPath());
  if (!text) return c;
  std::optional<Json> v = json::parseWhole(*text);
  if (!v) return c;
  std::string locale;
  json::Fields f(*v);
  f.str("locale", locale);
  // A locale of the wrong type leaves f.ok() false, so the default "" is kept; the tests show the
  // key is also matched as "LOCALE".
  if (f.ok() && isAcceptedLocale(locale)) c.locale = locale;
  return c;
}

void handleI18nConfig(http::Request& req, http::Response& res) {
  if (req.method == "GET") return writeJSON(res, reply(loadI18nConfig()));

  const char* bad = "locale inválido";
  std::optional<Json> body = readJSONBody(req);
  if (!body) return writeFailure(res, bad);
  I18nConfig c;
  json::Fields f(*body);
  f.str("locale", c.locale);
  if (!f.ok() || !isAcceptedLocale(c.locale)) return writeFailure(res, bad);
  // An indent of 1 gives the stored layout of one space per level, one field per line.
  std::optional<std::string> text = json::encode(configJson(c), 1);
  if (!text) return writeFailure(res, bad);
  auto w = writeFileAtomic(configPath(), *text, 0644);
  if (!w) return writeFailure(res, w.error().text);
  writeJSON(res, reply(c));
}

}  // namespace zm
