/*
 * Reads a fetched page into assistant text: the shared client fetches the page, loginCheck looks
 * for signs of a login wall, and pageText reduces the body to its title and element texts. All
 * patterns are compiled during static initialisation with Latin-1 options and then only read.
 */
#include "assistant/site_text.h"

#include <re2/re2.h>

#include <set>

#include "base/http_client.h"
#include "base/text.h"

namespace zm {

RE2::Options htmlPatternOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  // Latin-1 makes every byte one character, so invalid UTF-8 in a page cannot stop a match.
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

namespace {

// Compiled before main runs and only read afterwards (RE2 objects are safe to share).
const RE2 reTag("<[^>]+>", htmlPatternOptions());
const RE2 reWS("\\s+", htmlPatternOptions());
// (?is) makes the match case-insensitive and lets the dot cross newlines; the lazy group ends at
// the first closing tag.
const RE2 reTitle("(?is)<title[^>]*>(.*?)</title>", htmlPatternOptions());
// The opening name is matched as a prefix and is not tied to the closing name, so "<abbr>HTML</a>"
// yields "HTML".
const RE2 reAnchor("(?is)<(?:a|button|h1|h2|h3)[^>]*>(.*?)</(?:a|button|h1|h2|h3)>", htmlPatternOptions());
const RE2 rePassword("(?i)<input[^>]*type\\s*=\\s*[\"']?password", htmlPatternOptions());
// Not anchored at the end, so "/authors/ana" matches through "/auth".
const RE2 reLoginPath("(?i)/(login|signin|sign-in|sign_in|auth|sso|entrar|account/login|users/sign_in)", htmlPatternOptions());

constexpr int64_t kMaxPage = 3 * 1024 * 1024;
constexpr size_t kMaxAnchors = 400;
constexpr size_t kMaxLines = 80;
constexpr size_t kMaxLineBytes = 90;

// The decoded path of a URL ("" when it has none or does not parse).
std::string pathOf(const std::string& url) {
  Result<http::ParsedUrl> u = http::parseUrl(url);
  return u ? u->path : "";
}

http::Client& siteClient() {
  // One client for every reading; 12 s bounds the whole exchange.
  static http::Client client(http::ClientOptions{.total = std::chrono::seconds(12)});
  return client;
}

}  // namespace

std::string htmlUnescapeBasic(std::string_view s) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "},
  };
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '&') {
      bool replaced = false;
      for (const auto& [from, to] : kEntities) {
        // substr stops at the end of input, so a trailing "&amp" without ';' never matches.
        if (s.substr(i, from.size()) == from) {
          out += to;
          i += from.size();
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
    }
    // A '&' that starts no known entity is copied as is, and so is every other byte.
    out += s[i++];
  }
  return out;
}

std::string stripTags(std::string_view html) {
  std::string s(html);
  // A space rather than nothing keeps "a<br>b" as two words; entities are decoded only afterwards,
  // so "&lt;b&gt;" survives as text.
  RE2::GlobalReplace(&s, reTag, " ");
  s = htmlUnescapeBasic(s);
  // RE2's \s is tab, newline, form feed, carriage return and space, so a vertical tab stays.
  RE2::GlobalReplace(&s, reWS, " ");
  return trimSpace(s);
}

LoginCheck loginCheck(int status, std::string_view finalPath, std::string_view body) {
  // The status is checked first, so a 401 page with a password field reports the status reason.
  if (status == 401 || status == 403) return {true, "o site respondeu acesso restrito"};
  if (RE2::PartialMatch(finalPath, reLoginPath)) return {true, "o site redirecionou pra uma página de login"};
  if (RE2::PartialMatch(body, rePassword)) return {true, "a página tem campo de senha"};
  return {};
}

std::string pageText(std::string_view body) {
  std::string out;
  re2::StringPiece group;
  if (RE2::PartialMatch(body, reTitle, &group)) {
    std::string title = stripTags(group);
    if (!title.empty()) out += "Título: " + title + "\n";
  }
  re2::StringPiece input(body.data(), body.size());
  std::set<std::string> taken;
  size_t seen = 0;
  // FindAndConsume moves `input` past each match, and `seen` counts every match, skipped or not,
  // so 400 duplicates end the scan.
  while (seen < kMaxAnchors && taken.size() < kMaxLines && RE2::FindAndConsume(&input, reAnchor, &group)) {
    ++seen;
    std::string text = stripTags(group);
    if (text.empty() || text.size() > kMaxLineBytes || taken.count(text)) continue;
    taken.insert(text);
    out += "- " + text + "\n";
  }
  return out;
}

Result<SiteReading> fetchSiteText(const std::string& url) {
  http::ClientRequest req;
  req.url = url;
  req.headers = {
      {"User-Agent",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 "
       "Safari/537.36"},
      {"Accept", "text/html,application/xhtml+xml"},
  };
  req.maxBody = kMaxPage;
  req.partialOnBodyError = true;
  Result<http::ClientResponse> r = siteClient().send(req);
  if (!r) return std::unexpected(r.error());
  SiteReading out;
  // A response without a URL falls back to the one asked for.
  out.finalURL = r->url.empty() ? url : r->url;
  out.login = loginCheck(r->status, pathOf(out.finalURL), r->body);
  out.text = pageText(r->body);
  return out;
}

}  // namespace zm
