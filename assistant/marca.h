// The brand theme of a website: its theme colour and its logo as a self-contained data URL.
// The page scanning works on the fetched bytes with patterns compiled once at start-up; the
// fetching itself is handed in, so the choice of a logo can be followed without a network.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/json_text.h"

namespace zm {

// Page and image bodies are accepted up to this size; one byte more fails.
inline constexpr size_t kMarcaMaxBody = 1572864;
// An inline SVG is taken only when shorter than this.
inline constexpr size_t kMarcaMaxInlineSvg = 204800;
// At most this many logo candidates are tried per page: a page may name thousands.
inline constexpr size_t kMarcaMaxTries = 10;
// The whole request (page and candidates) ends by then, whatever the page names.
inline constexpr std::chrono::seconds kMarcaDeadline{30};

// Attributes with quoted values, names lower-cased; a later one replaces an earlier one.
std::map<std::string, std::string> marcaAttrs(std::string_view tag);

// `value` resolved against `pageURL` ("" when it cannot be); data URLs pass only for images.
std::string marcaAbs(std::string_view pageURL, std::string_view value);

// The image MIME type from the reply's Content-Type, else from the URL's extension; "".
std::string marcaMime(std::string_view url, std::string_view contentType);

// One logo candidate: an image URL, or inline SVG markup.
struct MarcaCand {
  std::string u;
  std::string inlineSvg;
  std::string src;  // the group label, returned as "source"
};
// Every candidate of the page in the order they are tried: by group ("img-svg", "svg-inline",
// "icon-svg", "img", "icon", "og-image"), then in document order.
std::vector<MarcaCand> marcaCandidates(std::string_view pageURL, std::string_view html);

struct MarcaFetched {
  std::string body;
  std::string contentType;
  std::string finalURL;  // where the redirects ended; "" when not known (then the URL asked for)
  // The address the reply came from; empty when not known (a reply that may have come through
  // a proxy: the proxy's address is not the host's).
  http::Peer peer;
};
using MarcaFetch = std::function<Result<MarcaFetched>(const std::string& url)>;

// How far one fetch may go: the page the user named may be local (not this server); the
// candidates that page names reach public addresses and the page's own address only, straight
// from here, never through a proxy (which would connect wherever they point). The page's own
// address is known only when the page came straight from its host; through a proxy its
// candidates reach public addresses alone. Every fetch of one request shares its deadline.
struct MarcaScope {
  http::Reach reach;
  std::chrono::steady_clock::time_point deadline;
};
using MarcaScopedFetch = std::function<Result<MarcaFetched>(const std::string& url, const MarcaScope& scope)>;

struct MarcaImage {
  std::string dataUrl;  // "" when there is none
  std::string kind;     // "svg" or "raster"
};
// A candidate URL as a data URL: data URLs as they are, anything else fetched and typed by its
// Content-Type, its extension or (failing both) an "<svg" near its start.
MarcaImage marcaDataURL(const std::string& url, const MarcaFetch& fetch);

struct MarcaLogo {
  std::string dataUrl, kind, source;  // all "" when no candidate yields an image
};
// The first candidate that yields an image, among the first kMarcaMaxTries.
MarcaLogo marcaLogo(std::string_view pageURL, std::string_view html, const MarcaFetch& fetch);

// The content of the first "theme-color" meta tag whose content is not blank, trimmed; "".
std::string marcaThemeColor(std::string_view html);

// One GET through the extractor's own client (12 s per request and no later than the scope's
// deadline, http and https only, redirects followed, addresses as the scope allows): the body
// and Content-Type of a 2xx reply up to kMarcaMaxBody bytes; otherwise "HTTP <status>",
// "arquivo maior que 1,5MB" or the client's error text.
Result<MarcaFetched> marcaFetch(const std::string& url, const MarcaScope& scope);

// The whole answer for the "url" a client asked about: {"logo"?, "ok": true, "themeColor"} or
// {"message", "ok": false}. The page's relative logo paths resolve against the URL the page was
// finally read from, as a browser resolves them. The page and its candidates are fetched within
// `budget` from now; a candidate due after it is not fetched.
Json marcaReply(std::string_view rawUrl, const MarcaScopedFetch& fetch,
                std::chrono::milliseconds budget = kMarcaDeadline);

// /api/tema/marca?url=: marcaReply through marcaFetch, sent with Content-Type
// "application/json" (no charset) and status 200 whatever the outcome.
void handleTemaMarca(http::Request& req, http::Response& res);

// Standard base64 (RFC 4648) with padding.
std::string base64Encode(std::string_view data);

}  // namespace zm
