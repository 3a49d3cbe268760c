/*
 * Checks the settings rules against literal inputs. It covers the defaults and fallbacks of
 * effectiveAIConfig, the exact file text, save-body decoding, which paths count as the CLI,
 * option-like models, the Terminal script's escaping, and login detection. Filesystem and login
 * cases build real files, folders, symbolic links and account files in temporary directories.
 */
#include "assistant/ai_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing_files.h"

namespace zm {
namespace {

using testing::TempDir;
using testing::writeFile;

TEST(AiConfig, EffectiveSettingsFromTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    AiConfig want;
  };
  // Keys match regardless of case, as the PROVIDER and Model case shows. An unknown provider is
  // replaced, and its model is then checked against claude-code, so opus survives. A wrong shape,
  // a wrong field type or trailing bytes discard the whole file rather than keeping the fields
  // that fit.
  const Case cases[] = {
      {"no file", std::nullopt, {"claude-code", "sonnet", ""}},
      {"unknown provider keeps its model", R"({"provider":"nope","model":"opus"})", {"claude-code", "opus", ""}},
      {"model of another provider", R"({"provider":"codex","model":"sonnet"})", {"codex", "gpt-5-codex", ""}},
      {"empty model", R"({"provider":"anthropic-api","model":""})", {"anthropic-api", "claude-sonnet-5", ""}},
      {"path trimmed, not checked", R"({"provider":"claude-code","model":"haiku","claudePath":"  /x/claude \n"})",
       {"claude-code", "haiku", "/x/claude"}},
      {"keys in another case", R"({"PROVIDER":"codex","Model":"gpt-5-codex"})", {"codex", "gpt-5-codex", ""}},
      {"array: all defaults", R"([{"claudePath":"/x"}])", {"claude-code", "sonnet", ""}},
      {"text: all defaults", R"("claude")", {"claude-code", "sonnet", ""}},
      {"wrong type: all defaults", R"({"model":"opus","claudePath":7})", {"claude-code", "sonnet", ""}},
      {"trailing bytes: all defaults", R"({"model":"opus"} x)", {"claude-code", "sonnet", ""}},
  };
  for (const Case& c : cases) {
    AiConfig got = effectiveAIConfig(c.file);
    EXPECT_EQ(got.provider, c.want.provider) << c.name;
    EXPECT_EQ(got.model, c.want.model) << c.name;
    EXPECT_EQ(got.claudePath, c.want.claudePath) << c.name;
  }
}

TEST(AiConfig, FileTextIsIndentedByOneSpaceWithoutFinalNewline) {
  EXPECT_EQ(encodeAIConfig({"claude-code", "opus", "/x/<claude>"}),
            "{\n \"provider\": \"claude-code\",\n \"model\": \"opus\",\n \"claudePath\": \"/x/\\u003cclaude\\u003e\"\n}");
  // An empty claudePath leaves its key out entirely.
  EXPECT_EQ(encodeAIConfig({"codex", "gpt-5-codex", ""}), "{\n \"provider\": \"codex\",\n \"model\": \"gpt-5-codex\"\n}");
}

TEST(AiConfig, SaveBodyDecoding) {
  EXPECT_FALSE(decodeAIConfigBody(""));
  EXPECT_FALSE(decodeAIConfigBody("{\"provider\":1}"));
  EXPECT_FALSE(decodeAIConfigBody("[1]"));
  // A literal null yields the record with every field empty rather than a failure.
  auto nul = decodeAIConfigBody("null");
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul->provider, "");
  // Unknown keys and bytes after the object are accepted here, unlike in the file text.
  auto ok = decodeAIConfigBody("{\"provider\":\"codex\",\"model\":\"gpt-5-codex\",\"other\":[1]} trailing");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->provider, "codex");
  EXPECT_EQ(ok->model, "gpt-5-codex");
}

TEST(AiConfig, OnlyRegularExecutableFilesCountAsTheCli) {
  TempDir d;
  writeFile(d / "exec", "#!/bin/sh\n");
  ::chmod((d / "exec").c_str(), 0755);
  writeFile(d / "plain", "text");
  ::chmod((d / "plain").c_str(), 0644);
  // The folder is made executable too, so only the regular-file check can reject it.
  testing::makeDirs(d / "folder");
  ::chmod((d / "folder").c_str(), 0755);
  ::symlink((d / "exec").c_str(), (d / "link").c_str());
  ::symlink((d / "gone").c_str(), (d / "dangling").c_str());
  struct Case {
    std::string in, want;
  };
  // Surrounding spaces and tabs are trimmed and the trimmed path comes back. The link returns its
  // own path, not its target's, and a link whose target is missing fails like a missing file.
  const Case cases[] = {
      {d / "exec", d / "exec"},
      {"  " + (d / "exec") + "\t", d / "exec"},
      {d / "link", d / "link"},
      {d / "plain", ""},
      {d / "folder", ""},
      {d / "missing", ""},
      {d / "dangling", ""},
      {"   ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(usableCliPath(c.in), c.want) << c.in;
}

TEST(AiConfig, ModelsThatReadAsOptions) {
  EXPECT_TRUE(modelLooksLikeOption("-x"));
  EXPECT_TRUE(modelLooksLikeOption("--dangerously-skip-permissions"));
  EXPECT_FALSE(modelLooksLikeOption("sonnet"));
  // A dash inside the id does not count; only a leading one does, and the empty id is no option.
  EXPECT_FALSE(modelLooksLikeOption("a-b"));
  EXPECT_FALSE(modelLooksLikeOption(""));
}

TEST(AiConfig, LoginTerminalScript) {
  struct Case {
    std::string exe, line3;
  };
  // Expected lines are C++ literals, so each backslash is written doubled here. In the second
  // case, the shell's '\'' escape has its backslash doubled again for the AppleScript string. In
  // the last case, the backslash is doubled and the quote escaped, so the string still ends only
  // at the final quote.
  const Case cases[] = {
      {"/usr/bin/claude", "do script \"'/usr/bin/claude'\""},
      {"/tmp/it's/claude", "do script \"'/tmp/it'\\\\''s/claude'\""},
      {"/tmp/a\"b/claude", "do script \"'/tmp/a\\\"b/claude'\""},
      // A backslash before a quote must not be able to end the AppleScript string.
      {"/tmp/x\\\"; do shell script \"id", "do script \"'/tmp/x\\\\\\\"; do shell script \\\"id'\""},
  };
  for (const Case& c : cases) {
    std::string script = loginTerminalScript(c.exe);
    EXPECT_EQ(script, "tell application \"Terminal\"\nactivate\n" + c.line3 + "\nend tell") << c.exe;
  }
  EXPECT_EQ(quoteShell("it's"), "'it'\\''s'");
}

TEST(AiConfig, LoginInfo) {
  TempDir home;
  // With an API key, the account text is fixed and home is never needed, whether null or missing.
  EXPECT_EQ(claudeLoginInfo("k", nullptr).account, "API key (ambiente)");
  EXPECT_TRUE(claudeLoginInfo("k", "/nowhere").loggedIn);
  // An existing home without an account file means not logged in.
  EXPECT_FALSE(claudeLoginInfo("", home.path().c_str()).loggedIn);  // no file
  EXPECT_FALSE(claudeLoginInfo(nullptr, "").loggedIn);
  struct Case {
    std::string file;
    bool loggedIn;
    std::string account;
  };
  // An oauthAccount that is a string, an object without an address, or an object with an empty
  // address all mean not logged in. Extra top-level keys are ignored.
  const Case cases[] = {
      {R"({"oauthAccount":{"emailAddress":"ana@exemplo.com"},"x":1})", true, "ana@exemplo.com"},
      {R"({"oauthAccount":{"emailAddress":""}})", false, ""},
      {R"({"oauthAccount":{}})", false, ""},
      {R"({"oauthAccount":"ana"})", false, ""},
      {R"(not json)", false, ""},
  };
  for (const Case& c : cases) {
    // One home is reused, its account file overwritten for each case.
    writeFile(home / ".claude.json", c.file);
    AiLoginInfo got = claudeLoginInfo(nullptr, home.path().c_str());
    EXPECT_EQ(got.loggedIn, c.loggedIn) << c.file;
    EXPECT_EQ(got.account, c.account) << c.file;
  }
}

}  // namespace
}  // namespace zm
