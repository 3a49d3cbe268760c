/*
 * Runs parseFlags over a table of argument lists. The outcome is checked for every row, but port,
 * root and noOpen only when the outcome is Ok. The test then checks one error message and that the
 * usage text carries each flag's description and default.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace zm {
namespace {

TEST(Flags, ParsesTheUsualForms) {
  struct Case {
    std::vector<std::string> args;
    FlagParse::Outcome outcome;
    int port;
    std::string root;
    bool noOpen;
  } cases[] = {
      {{}, FlagParse::Ok, 5757, "", false},
      {{"-port", "8080"}, FlagParse::Ok, 8080, "", false},
      {{"--port=9"}, FlagParse::Ok, 9, "", false},
      {{"-root", "ws", "-no-open"}, FlagParse::Ok, 5757, "ws", true},
      {{"-no-open=false"}, FlagParse::Ok, 5757, "", false},
      {{"--no-open", "-port", "1"}, FlagParse::Ok, 1, "", true},
      {{"-port", "0x10"}, FlagParse::Ok, 16, "", false},
      {{"extra", "-port", "1"}, FlagParse::Ok, 5757, "", false},  // stops at the first non-flag
      {{"-no-open", "false", "-port", "1"}, FlagParse::Ok, 5757, "", true},
      {{"--", "-port", "1"}, FlagParse::Ok, 5757, "", false},
      {{"-port", "99999999"}, FlagParse::Ok, 99999999, "", false},  // no range test
      {{"-h"}, FlagParse::Help, 5757, "", false},
      {{"--help"}, FlagParse::Help, 5757, "", false},
      {{"-x"}, FlagParse::Bad, 5757, "", false},
      {{"-port", "abc"}, FlagParse::Bad, 5757, "", false},
      {{"-port"}, FlagParse::Bad, 5757, "", false},
      {{"-no-open=maybe"}, FlagParse::Bad, 5757, "", false},
  };
  // Help and Bad rows still list default values; these are never compared, because the fields are
  // skipped for those outcomes.
  for (const auto& c : cases) {
    std::string label;
    for (auto& a : c.args) label += a + " ";
    FlagParse r = parseFlags(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << label;
    if (c.outcome != FlagParse::Ok) continue;
    EXPECT_EQ(r.flags.port, c.port) << label;
    EXPECT_EQ(r.flags.root, c.root) << label;
    EXPECT_EQ(r.flags.noOpen, c.noOpen) << label;
  }
  // Pins the exact wording of the unknown-flag error, including the single dash before the name.
  EXPECT_EQ(parseFlags({"-bogus"}).error, "flag provided but not defined: -bogus");
}

// Looks only for the description lines, so the order and layout of the usage text may change
// freely.
TEST(Flags, UsageNamesEveryFlagWithItsDefault) {
  std::string u = usageText("zemlo");
  EXPECT_NE(u.find("porta do servidor (default 5757)"), std::string::npos);
  EXPECT_NE(u.find("raiz do workspace (padrão: pasta do executável)"), std::string::npos);
  EXPECT_NE(u.find("não abrir o navegador"), std::string::npos);
}

}  // namespace
}  // namespace zm
