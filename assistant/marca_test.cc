/*
 * Tests for the brand-reading code: attribute parsing, resolving values against the page URL,
 * choosing a MIME type, ordering logo candidates, turning fetched bodies into data URLs, reading
 * the theme colour and building the JSON reply. Fetching is done by a function built from a
 * URL-to-response map that can also record every URL it is asked for. The tests can therefore
 * check both the chosen logo and which fetches happened. The limits test checks that candidate
 * fetches share one deadline, stop at kMarcaMaxTries and carry a scope bound to the page's peer.
 */
#include "assistant/marca.h"

#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace zm {
namespace {

// Page URL that every relative value in these tests resolves against: "img/logo.svg" lands under
// its /pt/ directory, while "/x" goes to the host root.
const std::string kPage = "https://loja.com/pt/index.html";

TEST(Marca, Attributes) {
  // One tag mixes upper-case names, both quote styles, spaces around "=", an unquoted value, a
  // repeated name and an entity, so the map shows which forms are read.
  auto a = marcaAttrs(R"(<img SRC="a.png" class='logo x' alt=sem-aspas data-x = "1" src="b.png" id="&amp;">)");
  EXPECT_EQ(a["src"], "b.png");  // a later attribute of the same name wins
  EXPECT_EQ(a["class"], "logo x");
  EXPECT_EQ(a["data-x"], "1");
  EXPECT_EQ(a["id"], "&amp;");    // taken as written
  EXPECT_EQ(a.count("alt"), 0u);  // unquoted values are not seen
}

TEST(Marca, AbsoluteUrls) {
  struct Case {
    std::string value, want;
  };
  // Covers relative, root-relative, protocol-relative and parent-relative paths, the last keeping
  // its query and fragment; "../a/b.png" goes up from /pt/ to /a/b.png. Also covers an absolute
  // URL on another scheme, which is kept, image data URLs (kept) and non-image ones (refused), and
  // blank values, which give "".
  const Case cases[] = {
      {"img/logo.svg", "https://loja.com/pt/img/logo.svg"},
      {" /logo.png ", "https://loja.com/logo.png"},
      {"//cdn.net/l.png", "https://cdn.net/l.png"},
      {"../a/b.png?x=1#f", "https://loja.com/a/b.png?x=1#f"},
      {"http://outro.com/l.svg", "http://outro.com/l.svg"},
      {"data:image/png;base64,AAAA", "data:image/png;base64,AAAA"},
      {"data:text/html,<b>", ""},
      {"", ""},
      {"   ", ""},
  };
  // The value is streamed on failure so the failing case is named in the output.
  for (const Case& c : cases) EXPECT_EQ(marcaAbs(kPage, c.value), c.want) << c.value;
}

TEST(Marca, MimeTypes) {
  struct Case {
    const char* url;
    const char* ct;
    const char* want;
  };
  // An image content type wins, lower-cased and cut at ";" and spaces; otherwise the extension
  // decides regardless of case. The "a.gif" row shows that a non-image header with this extension
  // gives "".
  const Case cases[] = {
      {"x", "image/PNG; charset=x", "image/png"},
      {"x.png", " Image/Webp ", "image/webp"},
      {"logo.SVG", "text/plain", "image/svg+xml"},
      {"a.png.svg", "", "image/svg+xml"},  // the first test that holds
      {"a.webp", "application/octet-stream", "image/webp"},
      {"favicon.ico", "", "image/x-icon"},
      {"a.JPEG", "", "image/jpeg"},
      {"a.gif", "text/html", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(marcaMime(c.url, c.ct), c.want) << c.url << " " << c.ct;
}

// Renders candidates as "source=url " pairs, writing "inline" when a candidate has no URL, so a
// whole ordering compares as one string.
std::string sources(const std::vector<MarcaCand>& cs) {
  std::string out;
  for (const MarcaCand& c : cs) out += c.src + "=" + (c.u.empty() ? "inline" : c.u) + " ";
  return out;
}

TEST(Marca, CandidateOrder) {
  // Every kind appears: og:image in property and upper-case name form, touch and icon links, a
  // stylesheet link, an SVG-typed icon, two inline SVGs, plain and hinted images, an unquoted
  // class and an "imgx" tag.
  std::string html =
      "<meta property=\"og:image\" content=\"/og.png\"><meta name=\"OG:IMAGE\" content=\"/caps.png\">"
      "<link rel=\"apple-touch-icon\" href=\"/touch\"><link rel=\"icon\" href=\"/f.ico\">"
      "<link rel=\"icon\" href=\"/f.png\"><link rel=\"stylesheet\" href=\"/logo.svg\">"
      "<link rel=\"icon\" type=\"image/svg+xml\" href=\"/i\">"
      "<svg class=\"brand\"><path/></svg><svg><title>logo</title></svg>"
      "<img src=\"/hero.jpg\"><img class=\"site-logo\" src=\"/l.png\"><img alt=\"x\" src=\"/LOGO.SVG\">"
      "<img id=\"wordmark\" src=\"data:image/svg+xml;base64,PHN2Zz4=\"><img class=logo src=\"/unquoted.png\">"
      "<imgx class=\"logo\" src=\"/not-an-img.png\">";
  // The order is by group, not by position in the page: SVG images, inline SVG, SVG icons, logo
  // images, icons, then og:image; within icons, "/touch" comes before "/f.png" as in the page.
  // Absent are the upper-case meta, the stylesheet, the .ico, the hero image, the unquoted-class
  // image, the imgx tag and one of the two inline SVGs.
  EXPECT_EQ(sources(marcaCandidates(kPage, html)),
            "img-svg=https://loja.com/LOGO.SVG img-svg=data:image/svg+xml;base64,PHN2Zz4= svg-inline=inline "
            "icon-svg=https://loja.com/i img=https://loja.com/l.png icon=https://loja.com/touch "
            "icon=https://loja.com/f.png og-image=https://loja.com/og.png ");
}

TEST(Marca, InlineSvgSizeLimit) {
  // Builds an <svg> element of exactly `total` bytes, tags included, so the limit is tested at its
  // edge: one byte under kMarcaMaxInlineSvg is kept, and exactly that size is dropped.
  auto svgOf = [](size_t total) {
    std::string open = "<svg id=\"logo\">", close = "</svg>";
    return open + std::string(total - open.size() - close.size(), 'x') + close;
  };
  EXPECT_EQ(marcaCandidates(kPage, svgOf(kMarcaMaxInlineSvg - 1)).size(), 1u);
  EXPECT_EQ(marcaCandidates(kPage, svgOf(kMarcaMaxInlineSvg)).size(), 0u);
}

// A fake network: URL -> (content type, body); anything else fails.
MarcaFetch fakeNet(std::map<std::string, MarcaFetched> pages, std::vector<std::string>* asked = nullptr) {
  // The map is captured by copy, so the function outlives the argument; `asked` must outlive every
  // call. Each URL is recorded before the lookup, so failed fetches show up too.
  return [pages, asked](const std::string& url) -> Result<MarcaFetched> {
    if (asked) asked->push_back(url);
    auto it = pages.find(url);
    if (it == pages.end()) return fail("HTTP 404");
    return it->second;
  };
}

TEST(Marca, TheFirstCandidateThatYieldsAnImageWins) {
  // The inline SVG comes first in the page, but the "/logo.svg" image belongs to an earlier group.
  std::string html = "<svg class=logo-x aria-label=\"brand\"><g/></svg><img src=\"/logo.svg\"><img class=\"logo\" src=\"/l.png\">";
  // The image comes first by group, even though the inline SVG comes first in the page.
  MarcaLogo a = marcaLogo(kPage, html, fakeNet({{"https://loja.com/logo.svg", {"<svg/>", "image/svg+xml", "", {}}}}));
  EXPECT_EQ(a.source, "img-svg");
  EXPECT_EQ(a.kind, "svg");
  // The body "<svg/>" is base64-encoded behind the response's image/svg+xml type.
  EXPECT_EQ(a.dataUrl, "data:image/svg+xml;base64,PHN2Zy8+");
  // When it cannot be fetched, the inline SVG is used, without fetching anything else.
  std::vector<std::string> asked;
  // With nothing reachable, the only fetch is the SVG image, and the inline SVG needs no network.
  MarcaLogo b = marcaLogo(kPage, html, fakeNet({}, &asked));
  EXPECT_EQ(b.source, "svg-inline");
  // The inline candidate's data URL encodes the element exactly as written in the page, attributes
  // included.
  EXPECT_EQ(b.dataUrl, "data:image/svg+xml;base64," + base64Encode("<svg class=logo-x aria-label=\"brand\"><g/></svg>"));
  EXPECT_EQ(asked, std::vector<std::string>{"https://loja.com/logo.svg"});
  // No usable candidate: no logo.
  MarcaLogo c = marcaLogo(kPage, "<img class=logo src=/x.gif>", fakeNet({}));
  EXPECT_EQ(c.dataUrl, "");
  EXPECT_EQ(c.source, "");
}

TEST(Marca, DataUrlsByTypeExtensionOrSniffing) {
  struct Case {
    std::string url, contentType, body, want, kind;
  };
  // Cases: a header image type with its parameters dropped; ".svg" overriding text/plain; an
  // octet-stream body starting "<svg" sniffed as SVG, but not after 512 leading spaces, nor as
  // upper-case "<SVG" under no type; an empty body gives nothing; image data URLs are returned as
  // they are, with their kind taken from the type.
  const Case cases[] = {
      {"https://a/x", "image/png; q=1", "PNG", "data:image/png;base64,UE5H", "raster"},
      {"https://a/l.svg", "text/plain", "<svg/>", "data:image/svg+xml;base64,PHN2Zy8+", "svg"},
      {"https://a/blob", "application/octet-stream", "<svg/>", "data:image/svg+xml;base64,PHN2Zy8+", "svg"},
      {"https://a/blob", "application/octet-stream", std::string(512, ' ') + "<svg/>", "", ""},
      {"https://a/blob", "", "<SVG/>", "", ""},
      {"https://a/empty.png", "image/png", "", "", ""},
      {"data:image/svg+xml;utf8,<svg/>", "", "", "data:image/svg+xml;utf8,<svg/>", "svg"},
      {"data:image/gif;base64,R0lG", "", "", "data:image/gif;base64,R0lG", "raster"},
  };
  for (const Case& c : cases) {
    // Each case's network knows only that case's URL, so any other request would fail.
    MarcaImage img = marcaDataURL(c.url, fakeNet({{c.url, {c.body, c.contentType, "", {}}}}));
    EXPECT_EQ(img.dataUrl, c.want) << c.url << " " << c.contentType;
    EXPECT_EQ(img.kind, c.kind) << c.url << " " << c.contentType;
  }
}

TEST(Marca, ThemeColour) {
  // The name is matched regardless of case, and the content is trimmed. The blank first meta is
  // skipped, and the later "red" is ignored once "#0af" is found.
  EXPECT_EQ(marcaThemeColor("<meta name=\"theme-color\" content=\"  \"><META Name=\"Theme-Color\" content=\" #0af \">"
                            "<meta name=\"theme-color\" content=\"red\">"),
            "#0af");
  // A theme-color given by property, or by an unquoted name, is not read.
  EXPECT_EQ(marcaThemeColor("<meta property=\"theme-color\" content=\"red\"><meta name=theme-color content=\"x\">"), "");
}

TEST(Marca, Replies) {
  std::vector<std::string> asked;
  // On the loja.com home, the unquoted theme-color is skipped for "#123", and the logo is an
  // inline data URL that needs no fetch; the local page has no brand.
  MarcaFetch net = fakeNet({{"https://loja.com/", {"<meta name=theme-color content=x><meta name=\"theme-color\" "
                                                   "content=\"#123\"><img class=\"logo\" src=\"data:image/png;base64,QQ==\">",
                                                   "text/html", "", {}}},
                            {"http://127.0.0.1:8080/a/", {"<p>sem marca</p>", "text/html", "", {}}}},
                           &asked);
  struct Case {
    std::string url, reply;
  };
  const Case cases[] = {
      {"   ", R"({"message":"url obrigatória","ok":false})"},
      {"ftp://loja.com/", R"({"message":"url inválida","ok":false})"},
      {"http://", R"({"message":"url inválida","ok":false})"},
      {" loja.com ",
       R"({"logo":{"dataUrl":"data:image/png;base64,QQ==","kind":"raster","source":"img"},"ok":true,"themeColor":"#123"})"},
      {"HTTP://127.0.0.1:8080/a/", R"({"ok":true,"themeColor":""})"},
      {"https://fora.com", R"({"message":"não consegui acessar o site: HTTP 404","ok":false})"},
  };
  // Adapts the one-argument fake network to marcaReply's (url, scope) signature, ignoring the
  // scope.
  auto anywhere = [&net](const std::string& url, const MarcaScope&) { return net(url); };
  // Replies are compared as encoded strings, with keys in sorted order.
  for (const Case& c : cases) EXPECT_EQ(json::encode(marcaReply(c.url, anywhere)).value(), c.reply) << c.url;
  // Invalid URLs never reach the network, the scheme comes out lower-cased, and no logo fetch
  // follows for loja.com because its logo is inline.
  EXPECT_EQ(asked, (std::vector<std::string>{"https://loja.com/", "http://127.0.0.1:8080/a/", "https://fora.com/"}));
}

// A page may name any number of candidates, anywhere, each as slow as it likes: the request
// still tries only the first few, within one deadline, and only where the page itself may send
// its visitor.
TEST(Marca, CandidatesStayWithinTheRequestsLimits) {
  std::string html;
  // 1000 logo images, all of which will fail with 404.
  for (int i = 0; i < 1000; ++i) html += "<img class=\"logo\" src=\"/l" + std::to_string(i) + ".png\">";
  struct Asked {
    std::string url;
    MarcaScope scope;
  };
  // The peer the page was fetched from; each candidate fetch must carry it as its origin.
  const http::Peer pagePeer{"203.0.113.5", 443};
  auto page = [&](const std::string& url) -> std::optional<Result<MarcaFetched>> {
    if (url == "https://loja.com/") return MarcaFetched{html, "text/html", "", pagePeer};
    return std::nullopt;
  };

  std::vector<Asked> asked;
  auto t0 = std::chrono::steady_clock::now();
  Json reply = marcaReply("https://loja.com/", [&](const std::string& url, const MarcaScope& scope) -> Result<MarcaFetched> {
    asked.push_back({url, scope});
    if (auto p = page(url)) return *p;
    return fail("HTTP 404");
  });
  EXPECT_EQ(json::encode(reply).value(), R"({"ok":true,"themeColor":""})");
  // One page fetch plus kMarcaMaxTries candidate fetches, out of the 1000 offered.
  ASSERT_EQ(asked.size(), 1 + kMarcaMaxTries);
  EXPECT_FALSE(asked[0].scope.reach.publicOnly);  // the page the user named may be local
  for (size_t i = 1; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i].url, "https://loja.com/l" + std::to_string(i - 1) + ".png");
    EXPECT_TRUE(asked[i].scope.reach.publicOnly) << asked[i].url;
    EXPECT_EQ(asked[i].scope.reach.origin, pagePeer) << asked[i].url;
    EXPECT_EQ(asked[i].scope.deadline, asked[0].scope.deadline) << asked[i].url;
  }
  // The single deadline is set once at the start: no earlier than t0 + kMarcaDeadline and at most
  // one second later.
  EXPECT_LE(asked[0].scope.deadline, t0 + kMarcaDeadline + std::chrono::seconds(1));
  EXPECT_GE(asked[0].scope.deadline, t0 + kMarcaDeadline);

  // A candidate that takes the whole budget is the last one asked for.
  asked.clear();
  // Every candidate now sleeps until the shared deadline, under a 1500 ms budget passed as the
  // third argument.
  reply = marcaReply(
      "https://loja.com/",
      [&](const std::string& url, const MarcaScope& scope) -> Result<MarcaFetched> {
        asked.push_back({url, scope});
        if (auto p = page(url)) return *p;
        std::this_thread::sleep_until(scope.deadline);
        return fail("request deadline exceeded");
      },
      std::chrono::milliseconds(1500));
  EXPECT_EQ(json::encode(reply).value(), R"({"ok":true,"themeColor":""})");
  // Page plus one candidate: once the first candidate has used up the deadline, no other is asked
  // for.
  EXPECT_EQ(asked.size(), 2u);
}

TEST(Marca, Base64) {
  EXPECT_EQ(base64Encode(""), "");
  // Inputs of one, two and three bytes show "==" padding, "=" padding and no padding.
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  EXPECT_EQ(base64Encode("foob"), "Zm9vYg==");
  // The length constructor keeps the trailing NUL; high bytes must encode as unsigned values.
  EXPECT_EQ(base64Encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

}  // namespace
}  // namespace zm
