// whisper-cli's output file, its argument vector and thread count, and the stand-in tool that
// integration tests put on PATH in its place.
#include "transcribe/whisper_cli.h"

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/testing_files.h"

namespace zm {
namespace {

using namespace zm::testing;

// Each case holds a whole output file and whether it parses. The items come out in file order,
// with offsets taken as whole numbers and never rounded, and a null item or a missing field gives
// the zero or empty default.
TEST(WhisperOutput, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    // Defaults to empty so that failing cases, and files with no list, can leave it out.
    std::vector<WhisperItem> items = {};
  } cases[] = {
      {"the shape read, other keys ignored",
       R"({"systeminfo":"x","model":{"type":"small"},"result":{"language":"pt"},"transcription":[)"
       R"({"timestamps":{"from":"00:00:01,000","to":"00:00:01,320"},"offsets":{"from":1000,"to":1320},"text":" Olá"},)"
       R"({"offsets":{"from":1320,"to":1500},"text":" mundo","tokens":[]}]})",
       true,
       {{1000, 1320, " Olá"}, {1320, 1500, " mundo"}}},
      {"keys in another case", R"({"Transcription":[{"OFFSETS":{"From":5,"TO":7},"Text":"x"}]})", true, {{5, 7, "x"}}},
      {"missing list", R"({"result":{}})", true},
      {"null list", R"({"transcription":null})", true},
      {"whole document null", "null", true},
      {"null item and missing offsets", R"({"transcription":[null,{"text":"y"}]})", true, {{0, 0, ""}, {0, 0, "y"}}},
      {"white space around", " \n{\"transcription\":[]}\n\n", true},
      {"fractional offset", R"({"transcription":[{"offsets":{"from":1000.5,"to":1320},"text":"a"}]})", false},
      {"whole number written as a fraction", R"({"transcription":[{"offsets":{"from":1000.0,"to":1320}}]})", false},
      {"exponent", R"({"transcription":[{"offsets":{"from":1e3,"to":1320}}]})", false},
      {"offset as text", R"({"transcription":[{"offsets":{"from":"1000","to":1320}}]})", false},
      {"offset past 64 bits", R"({"transcription":[{"offsets":{"from":9223372036854775808}}]})", false},
      {"text as number", R"({"transcription":[{"text":5}]})", false},
      {"list as object", R"({"transcription":{}})", false},
      {"top level list", R"([])", false},
      {"trailing bytes", R"({"transcription":[]} x)", false},
      {"backslash before an invalid byte", "{\"transcription\":[{\"text\":\" a\\\xC3\"}]}", false},
      {"escaped backslash before an invalid byte", "{\"transcription\":[{\"text\":\"\\\\\xC3\"}]}", true,
       {{0, 0, "\\\xEF\xBF\xBD"}}},
      {"not JSON", "whisper_init: failed", false},
      {"empty file", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseWhisperOutput(c.text);
    // ASSERT ends the whole test on a mismatch, so the cases after a failing one do not run.
    ASSERT_EQ(got.has_value(), c.ok);
    // A nullopt result has no items to compare, so only the flag is checked.
    if (!got) continue;
    ASSERT_EQ(got->size(), c.items.size());
    for (size_t i = 0; i < got->size(); i++) {
      EXPECT_EQ((*got)[i].from, c.items[i].from);
      EXPECT_EQ((*got)[i].to, c.items[i].to);
      EXPECT_EQ((*got)[i].text, c.items[i].text);
    }
  }
}

// The recogniser cuts characters between items; the pieces are put back together into one word.
TEST(WhisperOutput, CharactersCutBetweenItemsAreJoined) {
  // Builds a file whose item i runs from i*100 to i*100+90 ms. A joined pair of items 0 and 1
  // therefore spans 0 to 190, and an unjoined item keeps its own 90 ms span.
  auto file = [](std::vector<std::string> texts) {
    std::string out = R"({"transcription":[)";
    for (size_t i = 0; i < texts.size(); i++) {
      if (i) out += ",";
      // The texts go in raw, without JSON escaping, so they must not contain quotes or
      // backslashes.
      out += R"({"offsets":{"from":)" + std::to_string(i * 100) + R"(,"to":)" + std::to_string(i * 100 + 90) +
             R"(},"text":")" + texts[i] + "\"}";
    }
    return out + "]}";
  };
  // The want list holds the items after joining: fewer entries than texts when a character was
  // cut, with each unfinished byte turned into U+FFFD.
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::vector<WhisperItem> want;
  } cases[] = {
      {"two-byte character", {" n\xC3", "\xA3o", " sei"}, {{0, 190, " n\xC3\xA3o"}, {200, 290, " sei"}}},
      {"three bytes cut after the first", {" 5\xE2", "\x82\xAC"}, {{0, 190, " 5\xE2\x82\xAC"}}},
      {"three bytes cut after the second", {" 5\xE2\x82", "\xAC!"}, {{0, 190, " 5\xE2\x82\xAC!"}}},
      {"four bytes in three pieces", {" \xF0\x9F", "\x98", "\x80 ok"}, {{0, 290, " \xF0\x9F\x98\x80 ok"}}},
      {"two cut characters in a row", {" a\xC3", "\xA7\xC3", "\xA3o"}, {{0, 290, " a\xC3\xA7\xC3\xA3o"}}},
      {"a stray byte stays a replacement", {" a\xFF", "b"}, {{0, 90, " a\xEF\xBF\xBD"}, {100, 190, "b"}}},
      {"a lead byte the next item does not continue",
       {" n\xC3", " o"},
       {{0, 90, " n\xEF\xBF\xBD"}, {100, 190, " o"}}},
      {"a cut character at the very end", {" fim\xE2\x82"}, {{0, 90, " fim\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"pieces that make an overlong form",
       {" \xE0", "\x80\x80"},
       {{0, 90, " \xEF\xBF\xBD"}, {100, 190, "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"pieces that make a surrogate", {"\xED", "\xA0\x80"}, {{0, 90, "\xEF\xBF\xBD"}, {100, 190, "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"a real replacement character is kept", {" \xEF\xBF\xBD", "\xA3"}, {{0, 90, " \xEF\xBF\xBD"}, {100, 190, "\xEF\xBF\xBD"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseWhisperOutput(file(c.texts));
    // Joining never fails the parse; even invalid pieces yield items.
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < got->size(); i++) {
      EXPECT_EQ((*got)[i].from, c.want[i].from);
      EXPECT_EQ((*got)[i].to, c.want[i].to);
      EXPECT_EQ((*got)[i].text, c.want[i].text);
    }
  }
}

// The count is logical minus two, but never below 2. For example, 8 gives 6 and 64 gives 62, while
// 4, 3, 1, 0 and -3 all give 2.
TEST(WhisperRun, ThreadCount) {
  struct Case {
    int logical, threads;
  } cases[] = {{-3, 2}, {0, 2}, {1, 2}, {3, 2}, {4, 2}, {5, 3}, {8, 6}, {64, 62}};
  for (const Case& c : cases) EXPECT_EQ(whisperThreadCount(c.logical), c.threads) << c.logical;
  // This depends only on the machine the test runs on, so only the lower bound is checked.
  EXPECT_GE(logicalProcessors(), 1);
}

// The fake tool reads its behaviour from files in ctl. It prints say, copies out.json to the -of
// base plus ".json", writes the arguments to args one per line and the -f file to input, and exits
// with the status in exit.
TEST(WhisperRun, ArgumentsReachTheStandIn) {
  TempDir dir;
  writeFile(dir / "audio.wav", "RIFF....WAVE");
  writeFile(dir / "ctl/out.json", R"({"transcription":[]})");
  writeFile(dir / "ctl/say", "whisper diz oi\n");
  std::vector<std::string> args = whisperArgs("/m/ggml-small.bin", dir / "audio.wav", dir / "out", 6);
  EXPECT_EQ(args, (std::vector<std::string>{"-m", "/m/ggml-small.bin", "-f", dir / "audio.wav", "-l", "auto", "-oj",
                                            "-of", dir / "out", "-ml", "1", "-sow", "-np", "-t", "6"}));

  // The environment entry tells the fake where its control files are.
  Command cmd{ZM_SOURCE_DIR "/tests/fakes/whisper-cli", args, "", {"ZM_FAKE_WHISPER_DIR=" + (dir / "ctl")}};
  RunOutput r = runCombined(cmd);
  EXPECT_FALSE(r.error);
  // runCombined merges the tool's output streams, so the printed text comes back here.
  EXPECT_EQ(r.output, "whisper diz oi\n");
  std::string recorded;
  for (const auto& a : args) recorded += a + "\n";
  EXPECT_EQ(readFile(dir / "ctl/args"), recorded);
  EXPECT_EQ(readFile(dir / "ctl/input"), "RIFF....WAVE");
  EXPECT_EQ(readFile(dir / "out.json"), R"({"transcription":[]})");

  // The second run exits with status 3, which runCombined reports as an error.
  writeFile(dir / "ctl/exit", "3");
  std::filesystem::remove(dir / "out.json");
  r = runCombined(cmd);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text, "exit status 3");
  EXPECT_FALSE(exists(dir / "out.json"));
}

}  // namespace
}  // namespace zm
