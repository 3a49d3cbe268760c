/*
 * Finds a website's brand: marcaReply normalises the URL the client gave, fetches the page through
 * a fetcher passed in, reads its theme colour, and asks marcaLogo for the first logo candidate
 * that becomes a data URL. Candidates come from regular expressions over the raw HTML, grouped by
 * kind and tried in a fixed group order, at most kMarcaMaxTries of them. Every candidate fetch
 * goes through a wrapper that limits it to public addresses or the page's own peer and stops at
 * the one deadline the whole request shares. handleTemaMarca joins this to marcaFetch, which sends
 * each GET through one shared HTTP client.
 */
#include "assistant/marca.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "assistant/site_text.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/http_json.h"
#include "base/text.h"

namespace zm {

namespace {

// Compiled before main runs and only read afterwards.
const RE2 reImgTag("(?is)<img\\b[^>]*>", htmlPatternOptions());
const RE2 reLinkTag("(?is)<link\\b[^>]*>", htmlPatternOptions());
const RE2 reMetaTag("(?is)<meta\\b[^>]*>", htmlPatternOptions());
const RE2 reSvgInline("(?is)<svg\\b[^>]*>.*?</svg>", htmlPatternOptions());
// Group 1 is the name, group 2 the whole quoted value, groups 3 and 4 the inside of double or
// single quotes; unquoted values never match.
const RE2 reAttr("(?is)([a-z-]+)\\s*=\\s*(\"([^\"]*)\"|'([^']*)')", htmlPatternOptions());
// The marker may appear anywhere in the text, so "logotype" or "brands" count too.
const RE2 reLogoMarker("(?i)logo|brand|wordmark", htmlPatternOptions());

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// Every match of `re` in `text`, in document order, without overlaps.
std::vector<std::string_view> allMatches(std::string_view text, const RE2& re) {
  std::vector<std::string_view> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  size_t pos = 0;
  // Letting pos reach text.size() allows a final empty match at the very end.
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    out.emplace_back(m.data(), m.size());
    size_t end = static_cast<size_t>(m.data() - text.data()) + m.size();
    // After an empty match the search moves on one byte; otherwise it would find the same empty
    // match at the same place forever.
    pos = m.empty() ? end + 1 : end;
  }
  return out;
}

std::string attr(const std::map<std::string, std::string>& a, const char* name) {
  auto it = a.find(name);
  return it == a.end() ? "" : it->second;
}

}  // namespace

std::map<std::string, std::string> marcaAttrs(std::string_view tag) {
  std::map<std::string, std::string> out;
  re2::StringPiece input(tag.data(), tag.size());
  std::string name;
  re2::StringPiece quotedAll, dq, sq;
  while (RE2::FindAndConsume(&input, reAttr, &name, &quotedAll, &dq, &sq)) {
    // When the double-quoted group is empty the single-quoted one is used, so an empty value in
    // either form gives "".
    std::string value = !dq.empty() ? std::string(dq.data(), dq.size()) : std::string(sq.data(), sq.size());
    // A repeated attribute overwrites the earlier entry.
    out[lowerAscii(name)] = value;
  }
  return out;
}

std::string marcaAbs(std::string_view pageURL, std::string_view value) {
  std::string v = trimSpace(value);
  // A blank value gives ""; a data URL is kept as it is only when it starts "data:image/", so
  // "data:text/html,..." gives "".
  if (v.empty() || v.starts_with("data:")) return v.starts_with("data:image/") ? v : "";
  const std::string page(pageURL);
  Result<http::ParsedUrl> u = http::parseUrl(v, &page, true);
  return u ? u->url : "";
}

std::string marcaMime(std::string_view url, std::string_view contentType) {
  // Parameters are cut at the first ';', so "Image/PNG; q=1" gives "image/png".
  std::string ct = lowerAscii(trimSpace(contentType.substr(0, contentType.find(';'))));
  if (ct.starts_with("image/")) return ct;
  std::string u = lowerAscii(url);
  // Extensions are matched anywhere in the lower-cased URL, query included, and in this order, so
  // "a.png?v=.svg" is typed as SVG.
  if (contains(u, ".svg")) return "image/svg+xml";
  if (contains(u, ".png")) return "image/png";
  if (contains(u, ".webp")) return "image/webp";
  if (contains(u, ".ico")) return "image/x-icon";
  if (contains(u, ".jpg") || contains(u, ".jpeg")) return "image/jpeg";
  return "";
}

std::vector<MarcaCand> marcaCandidates(std::string_view pageURL, std::string_view html) {
  // The six groups, in the order they are joined and tried below.
  std::vector<MarcaCand> imgSvg, svgInline, iconSvg, img, icon, og;
  for (std::string_view tag : allMatches(html, reImgTag)) {
    auto a = marcaAttrs(tag);
    // The five attributes are joined with spaces, so a logo marker in any one of them selects the
    // image.
    std::string hint = attr(a, "src") + " " + attr(a, "class") + " " + attr(a, "alt") + " " + attr(a, "id") + " " +
                       attr(a, "aria-label");
    if (!RE2::PartialMatch(hint, reLogoMarker)) continue;
    std::string u = marcaAbs(pageURL, attr(a, "src"));
    if (u.empty()) continue;
    bool svg = contains(lowerAscii(u), ".svg") || u.starts_with("data:image/svg");
    (svg ? imgSvg : img).push_back({u, "", svg ? "img-svg" : "img"});
  }
  for (std::string_view tag : allMatches(html, reLinkTag)) {
    auto a = marcaAttrs(tag);
    std::string rel = lowerAscii(attr(a, "rel"));
    if (!contains(rel, "icon")) continue;
    std::string u = marcaAbs(pageURL, attr(a, "href"));
    if (u.empty()) continue;
    std::string lu = lowerAscii(u);
    // Among link icons, SVG is recognised by the URL or by the type attribute; any other icon is
    // kept only when it is an apple-touch icon or a PNG, so a plain .ico link is dropped.
    if (contains(lu, ".svg") || contains(lowerAscii(attr(a, "type")), "svg"))
      iconSvg.push_back({u, "", "icon-svg"});
    else if (contains(rel, "apple-touch") || contains(lu, ".png"))
      icon.push_back({u, "", "icon"});
  }
  for (std::string_view m : allMatches(html, reSvgInline)) {
    // Only the opening tag is checked for a marker; the regex guarantees a '>' there, so find
    // never fails.
    std::string_view open = m.substr(0, m.find('>') + 1);
    if (RE2::PartialMatch(open, reLogoMarker) && m.size() < kMarcaMaxInlineSvg)
      svgInline.push_back({"", std::string(m), "svg-inline"});
  }
  for (std::string_view tag : allMatches(html, reMetaTag)) {
    auto a = marcaAttrs(tag);
    // Both attribute names are compared exactly, so "OG:IMAGE" is not taken.
    if (attr(a, "property") != "og:image" && attr(a, "name") != "og:image") continue;
    std::string u = marcaAbs(pageURL, attr(a, "content"));
    if (!u.empty()) og.push_back({u, "", "og-image"});
  }
  std::vector<MarcaCand> all;
  // Joining the groups in this order fixes the try order; within a group the document order is
  // kept.
  for (auto* group : {&imgSvg, &svgInline, &iconSvg, &img, &icon, &og})
    all.insert(all.end(), std::make_move_iterator(group->begin()), std::make_move_iterator(group->end()));
  return all;
}

MarcaImage marcaDataURL(const std::string& url, const MarcaFetch& fetch) {
  // Data URLs need no fetch; their kind comes from whether they start "data:image/svg".
  if (url.starts_with("data:image/")) return {url, url.starts_with("data:image/svg") ? "svg" : "raster"};
  Result<MarcaFetched> got = fetch(url);
  if (!got || got->body.empty()) return {};
  std::string type = marcaMime(url, got->contentType);
  // When neither the header nor the URL names a type, the first 512 bytes are sniffed for an SVG
  // opening.
  if (type.empty() && contains(std::string_view(got->body).substr(0, 512), "<svg")) type = "image/svg+xml";
  if (type.empty()) return {};
  return {"data:" + type + ";base64," + base64Encode(got->body), type == "image/svg+xml" ? "svg" : "raster"};
}

MarcaLogo marcaLogo(std::string_view pageURL, std::string_view html, const MarcaFetch& fetch) {
  std::vector<MarcaCand> cands = marcaCandidates(pageURL, html);
  // The cut comes after the group ordering, so on a busy page the lower groups may never be tried.
  if (cands.size() > kMarcaMaxTries) cands.resize(kMarcaMaxTries);
  for (const MarcaCand& c : cands) {
    // Inline markup costs no fetch and is encoded directly.
    if (!c.inlineSvg.empty()) return {"data:image/svg+xml;base64," + base64Encode(c.inlineSvg), "svg", c.src};
    MarcaImage img = marcaDataURL(c.u, fetch);
    if (!img.dataUrl.empty()) return {img.dataUrl, img.kind, c.src};
  }
  return {};
}

std::string marcaThemeColor(std::string_view html) {
  for (std::string_view tag : allMatches(html, reMetaTag)) {
    auto a = marcaAttrs(tag);
    // The name is compared without regard to case; the first meta with non-blank content wins.
    if (!equalFoldAscii(attr(a, "name"), "theme-color")) continue;
    std::string c = trimSpace(attr(a, "content"));
    if (!c.empty()) return c;
  }
  return "";
}

namespace {

http::Client& marcaClient() {
  // A function-local static: one client, built on first use and shared by every request, with a 12
  // s total limit per request.
  static http::Client client(http::ClientOptions{.total = std::chrono::seconds(12)});
  return client;
}

// The URL in its written form when it parses as an absolute http or https URL with a host.
std::string parseSiteURL(const std::string& text) {
  Result<http::ParsedUrl> u = http::parseUrl(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) return "";
  return u->url;
}

}  // namespace

Result<MarcaFetched> marcaFetch(const std::string& url, const MarcaScope& scope) {
  http::ClientRequest req;
  req.url = url;
  req.reach = scope.reach;
  req.deadline = scope.deadline;
  req.headers = {
      {"User-Agent",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0 "
       "Safari/537.36"},
      {"Accept", "text/html,image/svg+xml,image/*,*/*;q=0.8"},
  };
  // The client may return one byte beyond the limit, so a body just over it can be told apart from
  // one exactly at it and rejected below.
  req.maxBody = static_cast<int64_t>(kMarcaMaxBody) + 1;
  // A refused status is known from the head: its body is never read.
  req.onHead = [](int status, const http::Headers&) { return status >= 200 && status <= 299; };
  Result<http::ClientResponse> r = marcaClient().send(req);
  if (!r) return std::unexpected(r.error());
  if (r->status < 200 || r->status > 299) return fail("HTTP " + std::to_string(r->status));
  if (r->body.size() > kMarcaMaxBody) return fail("arquivo maior que 1,5MB");
  return MarcaFetched{std::move(r->body), r->headers.get("Content-Type"), std::move(r->url), std::move(r->peer)};
}

Json marcaReply(std::string_view rawUrl, const MarcaScopedFetch& fetch, std::chrono::milliseconds budget) {
  std::string text = trimSpace(rawUrl);
  if (text.empty()) return failureReply("url obrigatória");
  if (text.find("://") == std::string::npos) text = "https://" + text;
  std::string site = parseSiteURL(text);
  if (site.empty()) return failureReply("url inválida");
  const auto deadline = std::chrono::steady_clock::now() + budget;
  // The user's page is fetched with a default reach, so it may be local; only its candidates are
  // limited below.
  Result<MarcaFetched> page = fetch(site, MarcaScope{{}, deadline});
  if (!page) return failureReply("não consegui acessar o site: " + page.error().text);
  Json reply = json::jmap({{"ok", true}, {"themeColor", marcaThemeColor(page->body)}});
  // The page may name any URL: its candidates go to public addresses or back to the page's own
  // (no peer when the page may have come through a proxy: then public ones only).
  const MarcaScope named{{.publicOnly = true, .origin = page->peer}, deadline};
  MarcaFetch candidate = [&](const std::string& url) -> Result<MarcaFetched> {
    // Each candidate checks the shared deadline before its fetch, so a slow page leaves fewer
    // candidates tried.
    if (std::chrono::steady_clock::now() >= deadline) return fail("request deadline exceeded");
    return fetch(url, named);
  };
  // Relative candidate paths resolve against where the redirects ended, falling back to the URL
  // asked for.
  MarcaLogo logo = marcaLogo(page->finalURL.empty() ? site : page->finalURL, page->body, candidate);
  if (!logo.dataUrl.empty()) {
    // A record: its keys keep this order, which is also their sorted order.
    Json l = Json::object();
    l["dataUrl"] = logo.dataUrl;
    l["kind"] = logo.kind;
    l["source"] = logo.source;
    json::putSorted(reply, "logo", std::move(l));
  }
  return reply;
}

void handleTemaMarca(http::Request& req, http::Response& res) {
  res.headers().set("Content-Type", "application/json");
  Json reply = marcaReply(req.query("url"), marcaFetch);
  // The status is 200 on failure too; the outcome is in the JSON "ok" field.
  res.send(200, json::encode(reply).value_or("{}") + "\n");
}

std::string base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters per started group of three bytes: 5 bytes reserve (5 + 2) / 3 × 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes remain; "M" encodes as "TQ==" and "Ma" as "TWE=".
  size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace zm
