/*
 * Table-driven checks of the entity decoder, the tag stripper and the login rules, plus traced
 * pageText inputs that pin the limits on line length, line count and scanned elements.
 */
#include "assistant/site_text.h"

#include <gtest/gtest.h>

namespace zm {
namespace {

TEST(SiteText, BasicEntities) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "&&amp;&" traces as: the first '&' starts no entity and is copied, "&amp;" becomes '&', and
  // the last '&' is copied, giving "&&&".
  const Case cases[] = {
      {"a &amp; b", "a & b"},
      {"&lt;b&gt; &quot;x&quot; &#39;y&#39;", "<b> \"x\" 'y'"},
      {"a&nbsp;b", "a b"},
      {"&amp;lt;", "&lt;"},  // replaced text is not scanned again
      {"&copy; &#169; &AMP; &amp", "&copy; &#169; &AMP; &amp"},
      {"&&amp;&", "&&&"},
  };
  // Streaming the input names the failing case in the message.
  for (const Case& c : cases) EXPECT_EQ(htmlUnescapeBasic(c.in), c.want) << c.in;
}

TEST(SiteText, StripTags) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The last case depends on RE2's \s leaving out the vertical tab.
  const Case cases[] = {
      {"  <b>Planos</b>\n\t e <i>preços</i> ", "Planos e preços"},
      {"&lt;b&gt;x", "<b>x"},  // entities are decoded after the tags are gone
      {"<img src=x><br/>", ""},
      {"a&nbsp;&nbsp;b", "a b"},
      {"x\x0by", "x\x0by"},  // a vertical tab is no white space here
  };
  for (const Case& c : cases) EXPECT_EQ(stripTags(c.in), c.want) << c.in;
}

TEST(SiteText, LoginDetection) {
  struct Case {
    int status;
    const char* path;
    const char* body;
    bool needed;
    const char* reason;
  };
  // The second case has all three signals and expects the status reason, proving order;
  // "/authors/ana" passes only because the path pattern is unanchored.
  const Case cases[] = {
      {403, "/", "", true, "o site respondeu acesso restrito"},
      {401, "/login", "<input type=password>", true, "o site respondeu acesso restrito"},
      {200, "/users/sign_in", "", true, "o site redirecionou pra uma página de login"},
      {200, "/authors/ana", "", true, "o site redirecionou pra uma página de login"},
      {200, "/pt/ENTRAR", "", true, "o site redirecionou pra uma página de login"},
      {200, "/", "<form><INPUT class=x TYPE = 'PASSWORD'></form>", true, "a página tem campo de senha"},
      {200, "/", "<input type=\"password\"", true, "a página tem campo de senha"},
      {200, "/", "<input type=text> password", false, ""},
      {404, "/blog", "<h1>nada</h1>", false, ""},
  };
  for (const Case& c : cases) {
    LoginCheck got = loginCheck(c.status, c.path, c.body);
    EXPECT_EQ(got.needed, c.needed) << c.path << " " << c.body;
    EXPECT_EQ(got.reason, c.reason) << c.path << " " << c.body;
  }
}

TEST(SiteText, PageText) {
  // Trace: the button's "Início" repeats the anchor and is dropped, the nested <b> in h2 strips to
  // "Planos Pro", <abbr> counts through the "a" prefix, and the h1 of one space strips to "" and
  // is dropped.
  EXPECT_EQ(pageText("<TITLE>Loja &amp; Cia</TITLE><a href=/>Início</a><button>Início</button>"
                     "<h2 class=x>Planos <b>Pro</b></h2><abbr>HTML</a><h1> </h1>"),
            "Título: Loja & Cia\n- Início\n- Planos Pro\n- HTML\n");
  EXPECT_EQ(pageText("<title><b></b></title><a>x</a>"), "- x\n");  // a title of tags only is left out
  EXPECT_EQ(pageText("<title>\nDuas\nlinhas\n</title>"), "Título: Duas linhas\n");
  // Over 90 bytes is left out; exactly 90 stays.
  EXPECT_EQ(pageText("<a>" + std::string(91, 'a') + "</a><a>" + std::string(90, 'b') + "</a>"),
            "- " + std::string(90, 'b') + "\n");

  std::string many;
  // A hundred distinct anchors; the 80-line cap stops after "item 79".
  for (int i = 0; i < 100; ++i) many += "<a>item " + std::to_string(i) + "</a>";
  std::string text = pageText(many);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 80);
  EXPECT_NE(text.find("- item 79\n"), std::string::npos);
  EXPECT_EQ(text.find("item 80"), std::string::npos);

  // Only the first 400 elements are looked at, taken or not.
  std::string dup;
  // Each "<a>igual</a>" is 12 bytes, so the substr below removes one copy and leaves 399, putting
  // "depois" as the 400th element, still scanned.
  for (int i = 0; i < 400; ++i) dup += "<a>igual</a>";
  EXPECT_EQ(pageText(dup + "<a>depois</a>"), "- igual\n");
  EXPECT_EQ(pageText(dup.substr(0, dup.size() - 12) + "<a>depois</a>"), "- igual\n- depois\n");
}

}  // namespace
}  // namespace zm
