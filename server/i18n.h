// The interface language the front end shows, stored in the workspace file "idioma.json".
#pragma once

#include <string>
#include <string_view>

#include "base/http.h"

namespace zm {

struct I18nConfig {
  std::string locale;  // one of the accepted codes, or "" for none chosen
};

// The accepted codes, compared exactly: pt-BR es en de fr ja zh-CN ko it hi.
bool isAcceptedLocale(std::string_view code);

// The stored setting; locale "" when idioma.json is missing, unreadable, not valid JSON or holds
// a code that is not accepted.
I18nConfig loadI18nConfig();

// /api/config/idioma: GET answers {"config":{"locale":...},"ok":true}; every other method is a
// write of the body {"locale": code} (read up to 4096 bytes), answering the stored setting the
// same way, or {"message":"locale inválido","ok":false}, or the write error's text.
void handleI18nConfig(http::Request& req, http::Response& res);

}  // namespace zm
