#include "base/text.h"

#include <gtest/gtest.h>

namespace zm {
namespace {

TEST(TrimSpace, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\xA0" "nbsp\xC2\x85", "nbsp"},                       // no-break space, NEL
      {"\xE3\x80\x80" "ideo\xE2\x80\xA8\xE2\x80\x83", "ideo"},   // ideographic, line sep, em space
      {"\xC3\xA9", "\xC3\xA9"},                                  // é is no space
      {"a\xE2\x80\x8B", "a\xE2\x80\x8B"},                        // zero width space is not White_Space
      {"\xFF a \xFE", "\xFF a \xFE"},                            // invalid bytes stop the trim
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}





// One row per input, with what each quoting gives for it.
TEST(QuoteForLog, Table) {
  struct Case {
    std::string in, controls, controlsUtf8, unprintable;
  } cases[] = {
      {"", "\"\"", "\"\"", "\"\""},
      {"olá", "\"olá\"", "\"olá\"", "\"olá\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\"", "\"l1\\nl2\\r\\t\"", "\"l1\\nl2\\r\\t\""},
      {std::string("\x00\x7f", 2), "\"\\x00\\x7f\"", "\"\\x00\\x7f\"", "\"\\x00\\x7f\""},
      {"\a\b\f\v\x1b", "\"\\x07\\x08\\x0c\\x0b\\x1b\"", "\"\\x07\\x08\\x0c\\x0b\\x1b\"",
       "\"\\a\\b\\f\\v\\x1b\""},
      // Stray, cut-short, overlong and surrogate bytes.
      {"bad\xff\xc3", "\"bad\xff\xc3\"", "\"bad\\xff\\xc3\"", "\"bad\\xff\\xc3\""},
      {"\xc0\xaf\xed\xa0\x80", "\"\xc0\xaf\xed\xa0\x80\"", "\"\\xc0\\xaf\\xed\\xa0\\x80\"",
       "\"\\xc0\\xaf\\xed\\xa0\\x80\""},
      {"\xf4\x90\x80\x80", "\"\xf4\x90\x80\x80\"", "\"\\xf4\\x90\\x80\\x80\"", "\"\\xf4\\x90\\x80\\x80\""},
      // Valid but invisible characters show as escapes only in Go's form.
      {"\u00a0\u2028\u200b", "\"\u00a0\u2028\u200b\"", "\"\u00a0\u2028\u200b\"", "\"\\u00a0\\u2028\\u200b\""},
      {"\u0085\U000F0000", "\"\u0085\U000F0000\"", "\"\u0085\U000F0000\"", "\"\\u0085\\U000f0000\""},
      {"é—…😀", "\"é—…😀\"", "\"é—…😀\"", "\"é—…😀\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quoteForLog(c.in, LogQuoting::kAsciiControls), c.controls) << c.in;
    EXPECT_EQ(quoteForLog(c.in, LogQuoting::kAsciiControlsUtf8), c.controlsUtf8) << c.in;
    EXPECT_EQ(quoteForLog(c.in, LogQuoting::kUnprintable), c.unprintable) << c.in;
  }
}

TEST(WithoutMachineDetails, Table) {
  const std::string ws = "/srv/zemlo ws";
  struct Case {
    std::string in, want;
  } cases[] = {
      // ffmpeg's own words about a track of the workspace.
      {"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5610d4154b40] moov atom not found\n" + ws +
           "/recordings/dl1/guest-mic.mp4: Invalid data found when processing input",
       "[mov,mp4,m4a,3gp,3g2,mj2] moov atom not found\nrecordings/dl1/guest-mic.mp4: Invalid data found when "
       "processing input"},
      {"Error opening input file " + ws + "/projects/chamada-r/tela adiada.mp4.",
       "Error opening input file projects/chamada-r/tela adiada.mp4."},
      {"mkdir " + ws + ": permission denied", "mkdir .: permission denied"},
      {"'" + ws + "//recordings/x'", "'recordings/x'"},  // never an absolute path again
      {ws + "/", "."},
      // Paths elsewhere on the machine, with spaces in their folders too.
      {"Error opening input file /home/ana/tela.mov.", "Error opening input file \u2026."},
      {"/Users/Ana Maria/Movies/tela.mov: No such file or directory", "\u2026: No such file or directory"},
      {"rename " + ws + "/r/a.tmp.mp4 /tmp/b.mp4: file exists", "rename r/a.tmp.mp4 \u2026: file exists"},
      {"(/tmp/x) [/tmp/y] src=/tmp/z,'/tmp/q'", "(\u2026) [\u2026] src=\u2026,'\u2026'"},
      {"/srv/zemlo ws2/x: y", "\u2026: y"},                 // a sibling that begins like the root
      {ws + "/a(/etc/passwd)", "a(\u2026)"},               // a path inside a path
      {"r/E /homn=", "r/E \u2026"},                        // a path up to the last byte
      {"file:///etc/passwd e FILE://" + ws + "/r/a.mp4", "file://\u2026 e FILE://r/a.mp4"},
      // Addresses go, whatever stands around them; other hexadecimal stays.
      {"at 0x7ffd5a3c1e20, tag 0x31637661, id 0xABCDEF012", "at , tag 0x31637661, id "},
      {"x0x7ffd5a3c1e20 0x7ffd5a3c1e20g", "x0x7ffd5a3c1e20 0x7ffd5a3c1e20g"},
      {"a @ 0x1234567890/etc/passwd", "a/etc/passwd"},       // no path appears where one went
      // Left as they are: addresses of the network, relative paths, fractions, plain words.
      {"HTTP 404 Not Found: http://127.0.0.1:8080/t/guest-mic?x=/a", "HTTP 404 Not Found: http://127.0.0.1:8080/t/guest-mic?x=/a"},
      {"recordings/r/x.mp4 e/ou 3/4", "recordings/r/x.mp4 e/ou 3/4"},
      {"olá — sem caminho", "olá — sem caminho"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(withoutMachineDetails(c.in, ws), c.want) << c.in;
    EXPECT_EQ(withoutMachineDetails(c.in, ws + "/"), c.want) << c.in;
  }
  // Without a root (or with "/") every absolute path goes.
  EXPECT_EQ(withoutMachineDetails(ws + "/recordings/x: bad", ""), "\u2026: bad");
  EXPECT_EQ(withoutMachineDetails("/x/y: bad", "/"), "\u2026: bad");
}

TEST(Tail, CutsBytes) {
  EXPECT_EQ(tail("0123456789", 200), "0123456789");
  std::string big(1000, 'x');
  big[600] = 'y';
  EXPECT_EQ(tail(big, 400).size(), 400u);
  EXPECT_EQ(tail(big, 400)[0], 'y');
  EXPECT_EQ(tail("ação", 2), "\xa3o");  // may cut inside a character
}


TEST(TimeText, HttpDateAndRfc3339) {
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(rfc3339UTC(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339UTC(1136214245), "2006-01-02T15:04:05Z");
  EXPECT_EQ(rfc3339UTC(951782400), "2000-02-29T00:00:00Z");
}

TEST(AsciiText, TrimAndLowerTouchOnlyAscii) {
  EXPECT_EQ(trimAscii(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(trimAscii("\xc2\xa0x\xc2\xa0"), "\xc2\xa0x\xc2\xa0");  // no-break space is not ASCII
  EXPECT_EQ(trimAscii(""), "");
  EXPECT_EQ(lowerAscii("Video.WEBM Ação É"), "video.webm ação É");
  EXPECT_EQ(trimAsciiLeft(" \t\va b \t"), "a b \t");
}

TEST(AsciiText, FoldAndHexDigits) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } folds[] = {
      {"Content-Type", "content-type", true},
      {".VEXA-FFmpeg", ".vexa-ffmpeg", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"[", "{", false},                 // 0x5B and 0x7B differ by 0x20 but are no letters
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: only ASCII folds
  };
  for (const Case& c : folds) EXPECT_EQ(equalFoldAscii(c.a, c.b), c.same) << c.a << " vs " << c.b;

  const std::string digits = "0123456789abcdefABCDEF";
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(hexDigitValue(digits[i]), i < 16 ? int(i) : int(i) - 6);
  for (char c : std::string("gG/:@`\x80 ")) EXPECT_EQ(hexDigitValue(c), -1) << int(c);
}

}  // namespace
}  // namespace zm
