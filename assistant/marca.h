// The brand theme of a website: its theme colour and its logo as a self-contained data URL.
// The page scanning works on the fetched bytes with patterns compiled once at start-up; the
// fetching itself is handed in, so the choice of a logo can be followed without a network.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/json_text.h"

namespace zm {

// Page and image bodies are accepted up to this size; one byte more fails.
inline constexpr size_t kMarcaMaxBody = 1572864;
// An inline SVG is taken only when shorter than this.
inline constexpr size_t kMarcaMaxInlineSvg = 204800;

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
};
using MarcaFetch = std::function<Result<MarcaFetched>(const std::string& url)>;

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
// The first candidate that yields an image.
MarcaLogo marcaLogo(std::string_view pageURL, std::string_view html, const MarcaFetch& fetch);

// The content of the first "theme-color" meta tag whose content is not blank, trimmed; "".
std::string marcaThemeColor(std::string_view html);

// One GET through the extractor's own client (12 s per request, http and https only, redirects
// followed): the body and Content-Type of a 2xx reply up to kMarcaMaxBody bytes; otherwise
// "HTTP <status>", "arquivo maior que 1,5MB" or the client's error text.
Result<MarcaFetched> marcaFetch(const std::string& url);

// The whole answer for the "url" a client asked about: {"logo"?, "ok": true, "themeColor"} or
// {"message", "ok": false}. The page's relative logo paths resolve against the URL the page was
// finally read from, as a browser resolves them.
Json marcaReply(std::string_view rawUrl, const MarcaFetch& fetch);

// /api/tema/marca?url=: marcaReply through marcaFetch, sent with Content-Type
// "application/json" (no charset) and status 200 whatever the outcome.
void handleTemaMarca(http::Request& req, http::Response& res);

// Standard base64 (RFC 4648) with padding.
std::string base64Encode(std::string_view data);

}  // namespace zm
