// Reading a web page for the assistant: its title and interactive elements as short text
// lines, and whether it sits behind a login. Pure functions over the fetched bytes; the
// patterns are compiled once, when the program starts.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace zm {

// Options of every pattern run over fetched pages: pages are taken byte for byte, whatever their
// character set, and a pattern that fails to compile is a fault of ours, not worth a log line.
RE2::Options htmlPatternOptions();

// Replaces the six basic entities (&amp; &lt; &gt; &quot; &#39; &nbsp;) in one left-to-right
// pass; replaced text is not scanned again, other entities stay.
std::string htmlUnescapeBasic(std::string_view s);

// The visible text of an HTML fragment: tags become spaces, basic entities are decoded, runs of
// white space become one space, and the ends are trimmed.
std::string stripTags(std::string_view html);

struct LoginCheck {
  bool needed = false;
  std::string reason;  // "" when no login is needed
};
// The first rule that applies: a 401 or 403 status, a login-like final URL path, a password
// field in the body.
LoginCheck loginCheck(int status, std::string_view finalPath, std::string_view body);

// "Título: <title>\n" when the page has a non-empty title, then "- <text>\n" for each distinct
// anchor, button or heading text of at most 90 bytes (at most 80 lines, from the first 400
// such elements).
std::string pageText(std::string_view body);

// What reading a site gives.
struct SiteReading {
  std::string text;      // pageText of the body (possibly empty)
  std::string finalURL;  // the URL of the last request, after redirects
  LoginCheck login;
};
// Fetches `url` (http or https only, redirects included; 12 s for the whole exchange) and reads
// up to 3 MiB of its body, whatever the status. A body cut short by a failure after the reply's
// head is used as far as it came. Fails with the HTTP client's error text.
Result<SiteReading> fetchSiteText(const std::string& url);

}  // namespace zm
