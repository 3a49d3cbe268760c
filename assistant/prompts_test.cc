/*
 * Tests the prompt builders against golden copies of the templates, and the JSON readers on edge
 * cases: string escapes in extractJSON, step-list shapes in roteiroSteps, and truncation and type
 * errors in sugestoesOf.
 */
#include "assistant/prompts.h"

#include <gtest/gtest.h>

#include "assistant/prompt_golden_testing.h"

namespace zm {
namespace {

using testing::fillGolden;
using testing::golden;

TEST(Prompts, TemplatesByteForByte) {
  std::string r = golden("roteiro_prompt.txt"), s = golden("sugestoes_prompt.txt");
  // Pinning the golden sizes makes any edit to a golden file fail here, even when the template is
  // edited to match.
  ASSERT_EQ(r.size(), 1417u);
  ASSERT_EQ(s.size(), 644u);
  // Values holding "%s" and line feeds are put in as they are, never scanned again.
  const std::string url = "https://x.com/%s?a=1", goal = "  mostra %s planos\n", snap = "- Planos\n- Entrar";
  EXPECT_EQ(roteiroSystemPrompt(url, goal, snap), fillGolden(r, {url, goal, snap}));
  EXPECT_EQ(sugestoesSystemPrompt(url, snap), fillGolden(s, {url, snap}));
  EXPECT_TRUE(r.ends_with("(planos, cases, produto)."));
  // The ellipsis is a multibyte UTF-8 character, which must survive the template unchanged.
  EXPECT_NE(s.find("destaca\u2026)."), std::string::npos);
}

TEST(Prompts, FirstJsonObject) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Aqui está: {\"a\":1} e mais {\"b\":2}.", "{\"a\":1}"},
      {"{\"s\":\"}{\\\"}\",\"n\":{\"x\":[{}]}} fim", "{\"s\":\"}{\\\"}\",\"n\":{\"x\":[{}]}}"},
      {"{\"passos\": [ {\"tipo\":\"wait\"} ", ""},                     // never closes
      {"{ aberto {\"a\":1}", ""},                                          // only the first "{" is tried
      {"sem objeto", ""},
      {"x {\"a\":\"\\\\\"} y", "{\"a\":\"\\\\\"}"},  // an escaped backslash ends before the quote
      {"}{}", "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(extractJSON(c.in), c.want) << c.in;
}

TEST(Prompts, StepScriptObjects) {
  // The extra top-level "x" is ignored, and the steps come back with sorted keys and integer
  // numbers.
  auto ok = roteiroSteps(R"({"passos":[{"tipo":"wait","ms":1200.0},{"tipo":"scroll","dy":3e3,"alvo":"^Planos$"}],"x":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::encode(*ok).value(), R"([{"ms":1200,"tipo":"wait"},{"alvo":"^Planos$","dy":3000,"tipo":"scroll"}])");
  EXPECT_TRUE(roteiroSteps(R"({"PASSOS":[{}]})"));
  // In order: an empty list, a null value, a missing key, a non-object step, a mixed list, an
  // object instead of a list, and an unclosed object.
  for (const char* bad : {R"({"passos":[]})", R"({"passos":null})", R"({"outro":1})", R"({"passos":[1]})",
                          R"({"passos":[{},"x"]})", R"({"passos":{"a":1}})", R"({"passos":[{}] )"})
    EXPECT_FALSE(roteiroSteps(bad)) << bad;
}

TEST(Prompts, Suggestions) {
  using V = std::vector<std::string>;
  EXPECT_EQ(sugestoesOf(R"({"sugestoes":["a","b","c","d","e"]})"), (V{"a", "b", "c"}));
  EXPECT_EQ(sugestoesOf(R"({"sugestoes":["só uma"]})"), (V{"só uma"}));
  EXPECT_EQ(sugestoesOf(R"({"sugestoes":[]})"), V{});
  // Numbers in the list fail the string reads, so nothing is returned.
  EXPECT_EQ(sugestoesOf(R"({"sugestoes":[1,2]})"), V{});
  EXPECT_EQ(sugestoesOf(R"({"outra":["a"]})"), V{});
  EXPECT_EQ(sugestoesOf(""), V{});
}

}  // namespace
}  // namespace zm
