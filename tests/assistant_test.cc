// The AI assistant and the brand extractor over real HTTP: the binary runs with a fake `claude`
// on its PATH (assistant/testdata/fake_claude, whose behaviour each request picks through the
// model it names) and reads web pages from a small site living in this test process.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "assistant/prompt_golden_testing.h"
#include "base/json_text.h"
#include "base/http_client.h"
#include "base/testing_server.h"
#include "tests/fake_site.h"
#include "tests/harness.h"

namespace zm::testing {
namespace {

using namespace std::chrono_literals;

// Path of the fake CLI script in the source tree. AiWorld links it into its bin folder as
// `claude`, and StatusOfTheCli copies its bytes to a second path.
const std::string kFake = std::string(ZM_SOURCE_DIR) + "/assistant/testdata/fake_claude";
// The message the server sends whenever the fake reports a login error or dies with one. Both the
// chat tests and the one-shot tests expect this exact text.
const std::string kLogin =
    "O Claude Code não está logado nesta máquina. Abra Configurações › IA e clique em \"Fazer login\".";

// Returns a default Json when the text holds no JSON value, so callers can index and compare the
// result without checking an optional.
Json parsed(const std::string& text) {
  std::optional<Json> v = json::parseFirst(text);
  return v ? *v : Json();
}

// An encoding failure gives "?", so it shows up as a mismatch in an expectation instead of an
// empty string that could compare equal.
std::string enc(const Json& v) { return json::encode(v).value_or("?"); }

// Lists the entries of dir whose names end with suffix. A missing or unreadable folder gives an
// empty list.
std::vector<std::string> filesIn(const std::string& dir, const std::string& suffix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      // The length check keeps a file named exactly the suffix out of the list. With an empty
      // suffix every name passes, including "." and "..".
      if (n.size() > suffix.size() && n.ends_with(suffix)) out.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  return out;
}

// Empties the fake's log folder before a one-shot request, so the next `.in` file belongs to that
// request alone. unlink does not remove directories, so "." and ".." stay in place.
void clearDir(const std::string& dir) {
  for (const std::string& f : filesIn(dir, "")) ::unlink(f.c_str());
}

// True when a real CLI sits in one of the fixed tool folders the lookup falls back to.
bool realClaudeInstalled() {
  // Tests that expect "not found" skip when one of these paths exists, because the lookup would
  // find a real CLI even with no fake on PATH.
  for (const char* d : {"/opt/homebrew/bin/claude", "/usr/local/bin/claude", "/usr/bin/claude"})
    if (exists(d)) return true;
  return false;
}

// The folders a test server sees: its PATH entry with the fake tools, the fake's log, a home
// folder and the canned answers.
struct AiWorld {
  // `bin` goes first on PATH, `logs` receives what the fake records, `home` is the HOME of the
  // server and its children, and `answers` holds canned replies chosen by model name.
  TempDir bin, logs, home, answers;
  explicit AiWorld(bool withClaude = true, bool withOsascript = false) {
    // Worlds built with withClaude false have no `claude` on their PATH folder.
    if (withClaude) ::symlink(kFake.c_str(), (bin / "claude").c_str());
    if (withOsascript) {
      // Writes an `osascript` shell script that prints each argument followed by a `--` line into
      // a temp file, then renames it to osascript.args. A test polling for that name therefore
      // only ever sees the complete file.
      writeFile(bin / "osascript", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > \"" +
                                       (logs / "osascript.args.tmp") + "\"\nmv \"" + (logs / "osascript.args.tmp") +
                                       "\" \"" + (logs / "osascript.args") + "\"\n");
      ::chmod((bin / "osascript").c_str(), 0755);
    }
  }
  ServerOptions options(std::vector<std::pair<std::string, std::string>> extra = {}) const {
    ServerOptions o;
    // ANTHROPIC_API_KEY is set empty so login is judged from HOME's .claude.json. FAKE_CLAUDE_GATE
    // names the file whose creation releases the `gate` model.
    o.env = {{"PATH", bin.path() + ":/usr/bin:/bin"},
             {"HOME", home.path()},
             {"ANTHROPIC_API_KEY", ""},
             {"FAKE_CLAUDE_LOG", logs.path()},
             {"FAKE_CLAUDE_ANSWERS", answers.path()},
             {"FAKE_CLAUDE_GATE", logs / "gate"}};
    // Each extra pair replaces any default of the same name instead of adding a second entry. For
    // example, {"ANTHROPIC_API_KEY","sk-x"} removes the empty default and then appends the new
    // value.
    for (auto& [k, v] : extra) {
      std::erase_if(o.env, [&](const auto& e) { return e.first == k; });
      o.env.emplace_back(k, v);
    }
    return o;
  }
  // The input lines of every chat process started so far (one process per entry).
  std::vector<std::string> inputs() const {
    std::vector<std::string> out;
    // Each `.in` file is one process's standard input as the fake logged it, read whole.
    for (const std::string& f : filesIn(logs.path(), ".in")) out.push_back(readFile(f));
    return out;
  }
  // Counts the processes whose logged argument list starts with `-p`. DefaultsErrorsAndRefusals
  // compares this count before and after a batch to tell which requests started a process.
  size_t chatProcesses() const {
    size_t n = 0;
    for (const std::string& f : filesIn(logs.path(), ".args"))
      if (readFile(f).starts_with("-p\n")) ++n;
    return n;
  }
};

// One streamed request read line by line as the bytes arrive (chunked transfer decoded here),
// so a test can tell when each line reached the client.
class LineStream {
 public:
  LineStream(int port, const std::string& body, const std::string& extraHeaders = "") {
    // If the connection fails, fd_ stays negative and next() returns nullopt at once.
    fd_ = connectLoopback(port);
    // A hand-written HTTP/1.1 request, so the reply is read raw, chunk by chunk, instead of
    // through a client that would wait for the whole body.
    std::string req = "POST /api/ai/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                      extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE in the
    // test process.
    if (fd_ >= 0) ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~LineStream() { close(); }
  // Can be called more than once: fd_ is reset to -1, so the destructor does not close the
  // descriptor again.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Holds the status line and headers, including the blank line that ends them. It stays empty
  // until those bytes have arrived.
  const std::string& head() const { return head_; }

  // The next line without its line feed; nullopt at the end or after `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit = 20s) {
    // The deadline is fixed once, and each poll waits only for the time that is left, so `limit`
    // bounds the whole call, not each read.
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Decoding comes first, so lines already buffered are returned without touching the socket.
      decode();
      size_t nl = body_.find('\n');
      if (nl != std::string::npos) {
        std::string line = body_.substr(0, nl);
        body_.erase(0, nl + 1);
        return line;
      }
      // At the end of the stream, a trailing fragment with no line feed is never returned.
      if (ended_ || fd_ < 0) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // A timeout or interrupted poll just loops. The next pass recomputes `left` and returns
      // nullopt once the deadline has passed.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // EOF or a read error marks the stream ended. The loop still runs once more, so complete
      // lines already in body_ are handed out first.
      if (n <= 0) {
        ended_ = true;
        continue;
      }
      raw_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  // Moves the header block into head_ once, then moves complete chunks from raw_ into body_. For
  // example, raw_ "5\r\nhello\r\n" gives crlf 1 and size 5, so it needs 1+2+5+2 = 10 bytes,
  // appends "hello" and erases all 10.
  void decode() {
    if (head_.empty()) {
      size_t e = raw_.find("\r\n\r\n");
      if (e == std::string::npos) return;
      head_ = raw_.substr(0, e + 4);
      raw_.erase(0, e + 4);
    }
    for (;;) {
      size_t crlf = raw_.find("\r\n");
      if (crlf == std::string::npos) return;
      // stoul reads the hex size and stops at the first character that is not hex, so a chunk
      // extension after ';' is ignored.
      size_t size = std::stoul(raw_.substr(0, crlf), nullptr, 16);
      // The zero-size last chunk ends the stream. Any trailers after it are never read.
      if (size == 0) {
        ended_ = true;
        return;
      }
      // A chunk that has not fully arrived stays in raw_ until a later recv completes it.
      if (raw_.size() < crlf + 2 + size + 2) return;
      body_ += raw_.substr(crlf + 2, size);
      raw_.erase(0, crlf + 2 + size + 2);
    }
  }
  int fd_ = -1;
  std::string raw_, head_, body_;
  bool ended_ = false;
};

std::string sendBody(const std::string& session, const std::string& model, const std::string& prompt = "oi",
                     const std::string& provider = "") {
  // An empty provider string behaves like the default claude-code in the tests that pass none,
  // since those turns succeed.
  Json b = Json::object();
  b["session"] = session;
  b["provider"] = provider;
  b["model"] = model;
  b["prompt"] = prompt;
  return enc(b);
}

// Every line of one whole turn.
std::vector<std::string> turn(Server& srv, const std::string& body) {
  // Collects lines until the stream ends. Each line may wait up to the default 20 s.
  LineStream s(srv.port(), body);
  std::vector<std::string> lines;
  while (auto l = s.next()) lines.push_back(*l);
  return lines;
}

// The exact encoded NDJSON lines the stream must carry: partial text, a final response, or an
// error.
std::string partial(const std::string& t) { return enc(json::jmap({{"text", t}, {"type", "partial"}})); }
std::string response(const std::string& t) { return enc(json::jmap({{"text", t}, {"type", "response"}})); }
std::string errorL(const std::string& m) { return enc(json::jmap({{"message", m}, {"type", "error"}})); }

// The pid the default fake answer names ("ola pid=<pid> turno=<n>").
std::string pidOf(const std::vector<std::string>& lines) {
  // Returns "" when there are no lines or either marker is missing. For "ola pid=4242 turno=2",
  // a=4 and b=12, so substr(8, 4) gives "4242".
  if (lines.empty()) return "";
  std::string t = parsed(lines.back()).value("text", "");
  size_t a = t.find("pid="), b = t.find(" turno=");
  return a == std::string::npos || b == std::string::npos ? "" : t.substr(a + 4, b - a - 4);
}

// ---- Settings, status and login ---------------------------------------------------------------

TEST(AiSettings, ProvidersConfigAndSaves) {
  // With no ai.json yet, config and providers report claude-code with sonnet. Only claude-code is
  // marked available.
  AiWorld w;
  Server srv(w.options());
  EXPECT_EQ(srv.get("/api/ai/config").body, "{\"config\":{\"provider\":\"claude-code\",\"model\":\"sonnet\"},\"ok\":true}\n");
  EXPECT_EQ(srv.get("/api/ai/providers").body,
            "{\"config\":{\"provider\":\"claude-code\",\"model\":\"sonnet\"},\"ok\":true,\"providers\":["
            "{\"available\":true,\"id\":\"claude-code\",\"label\":\"Claude Code (local)\",\"models\":["
            "{\"id\":\"sonnet\",\"label\":\"Sonnet (equilíbrio)\"},{\"id\":\"opus\",\"label\":\"Opus (máxima "
            "qualidade)\"},{\"id\":\"haiku\",\"label\":\"Haiku (mais rápido)\"}]},"
            "{\"available\":false,\"id\":\"codex\",\"label\":\"Codex (em breve)\",\"models\":[{\"id\":\"gpt-5-codex\","
            "\"label\":\"GPT-5 Codex\"}]},{\"available\":false,\"id\":\"anthropic-api\",\"label\":\"API Anthropic (em "
            "breve)\",\"models\":[{\"id\":\"claude-sonnet-5\",\"label\":\"Sonnet 5\"},{\"id\":\"claude-opus-4-8\","
            "\"label\":\"Opus 4.8\"},{\"id\":\"claude-haiku-4-5-20251001\",\"label\":\"Haiku 4.5\"}]}]}\n");

  // A plain file given as claudePath must be refused just like a folder.
  writeFile(w.home / "plain", "x");
  struct Case {
    std::string method, body, reply;
  };
  const std::string notFile = "o caminho informado não aponta pra um arquivo — confira e salve de novo";
  // Each body is refused with its own message, from a syntax error up to a claudePath that is not
  // an executable file.
  const Case refused[] = {
      {"POST", "{", "corpo inválido"},
      {"POST", "{\"provider\":3}", "corpo inválido"},
      {"POST", "{\"provider\":\"nope\",\"model\":\"sonnet\"}", "provedor desconhecido"},
      {"POST", "{\"provider\":\"codex\",\"model\":\"sonnet\"}", "modelo desconhecido pro provedor"},
      {"POST", "{\"provider\":\"claude-code\",\"model\":\"opus\",\"claudePath\":\"" + w.home.path() + "\"}", notFile},
      // A plain file that cannot be executed is no CLI either.
      {"POST", "{\"provider\":\"claude-code\",\"model\":\"opus\",\"claudePath\":\"" + (w.home / "plain") + "\"}", notFile},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(srv.request(c.method, "/api/ai/config", c.body).body,
              enc(json::jmap({{"message", c.reply}, {"ok", false}})) + "\n")
        << c.body;
    // A refused save never creates ai.json.
    EXPECT_FALSE(exists(srv.path("ai.json")));
  }
  // Saving a provider that is not available is fine; any method but GET saves.
  EXPECT_EQ(srv.request("PUT", "/api/ai/config", "{\"provider\":\"codex\",\"model\":\"gpt-5-codex\"}").body,
            "{\"config\":{\"provider\":\"codex\",\"model\":\"gpt-5-codex\"},\"ok\":true}\n");
  // The claudePath below is sent with spaces on both sides. The reply and the saved file both hold
  // the trimmed path.
  std::string exe = w.bin / "claude";
  EXPECT_EQ(srv.postJSON("/api/ai/config", "{\"provider\":\"claude-code\",\"model\":\"haiku\",\"claudePath\":\"  " + exe +
                                               " \"}")
                .body,
            "{\"config\":{\"provider\":\"claude-code\",\"model\":\"haiku\",\"claudePath\":\"" + exe + "\"},\"ok\":true}\n");
  // The saved file is pretty-printed with one-space indents and no trailing newline.
  EXPECT_EQ(readFile(srv.path("ai.json")),
            "{\n \"provider\": \"claude-code\",\n \"model\": \"haiku\",\n \"claudePath\": \"" + exe + "\"\n}");
  struct stat st;
  ASSERT_EQ(::stat(srv.path("ai.json").c_str(), &st), 0);
  // The saved settings file gets mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // A change by hand counts at the next request.
  writeFile(srv.path("ai.json"), "{\"provider\":\"codex\",\"model\":\"sonnet\"}");
  // sonnet is not a codex model, so the edited file is read as codex with codex's listed model
  // instead of being rejected.
  EXPECT_EQ(srv.get("/api/ai/config").body, "{\"config\":{\"provider\":\"codex\",\"model\":\"gpt-5-codex\"},\"ok\":true}\n");
}

TEST(AiSettings, StatusOfTheCli) {
  AiWorld w;
  // An oauthAccount in HOME's .claude.json counts as logged in, and its email address becomes
  // `account`.
  writeFile(w.home / ".claude.json", "{\"oauthAccount\":{\"emailAddress\":\"ana@exemplo.com\"}}");
  // `plain` holds a script body. The probe below expects it to be refused like a folder or a
  // missing path.
  writeFile(w.home / "plain", "#!/bin/sh\necho 1.0\n");
  std::string exe = w.bin / "claude";
  // Builds the full expected status reply, so every field is compared at once.
  auto status = [](bool installed, std::string path, std::string version, bool loggedIn, std::string account,
                   std::string message) {
    return enc(json::jmap({{"account", account},
                           {"installed", installed},
                           {"loggedIn", loggedIn},
                           {"message", message},
                           {"ok", true},
                           {"path", path},
                           {"version", version}})) +
           "\n";
  };
  {
    Server srv(w.options());
    // The version string is whatever the fake prints for --version.
    EXPECT_EQ(srv.get("/api/ai/status").body, status(true, exe, "9.9.9 (Fake Code)", true, "ana@exemplo.com", ""));
    // A path to test that is no executable file is never run.
    for (std::string p : {w.home / "plain", w.home.path(), w.home / "missing"})
      EXPECT_EQ(srv.get("/api/ai/status?path=" + p).body,
                status(false, "", "", false, "", "arquivo não encontrado nesse caminho"))
          << p;
    // The probe path arrives URL-encoded with spaces around it; it is trimmed before the check.
    EXPECT_EQ(srv.get("/api/ai/status?path=%20" + exe + "%20").body,
              status(true, exe, "9.9.9 (Fake Code)", true, "ana@exemplo.com", ""));
  }
  {
    // The settings' CLI path counts only while it names an executable file; otherwise the
    // search path is used.
    Server srv(w.options());
    // An executable copy outside PATH is used while the settings name it. Once it loses its
    // execute bit, or is deleted, the status falls back to the `claude` found on PATH.
    std::string copy = w.home / "meu-claude";
    writeFile(copy, readFile(kFake));
    ::chmod(copy.c_str(), 0755);
    writeFile(srv.path("ai.json"), "{\"claudePath\":\" " + copy + "\"}");
    EXPECT_EQ(parsed(srv.get("/api/ai/status").body)["path"], copy);
    ::chmod(copy.c_str(), 0644);
    EXPECT_EQ(parsed(srv.get("/api/ai/status").body)["path"], exe);
    ::unlink(copy.c_str());
    EXPECT_EQ(parsed(srv.get("/api/ai/status").body)["path"], exe);
  }
  // Without oauthAccount the CLI is installed but not logged in, and the message tells the user to
  // log in.
  writeFile(w.home / ".claude.json", "{}");
  {
    Server srv(w.options());
    EXPECT_EQ(srv.get("/api/ai/status").body,
              status(true, exe, "9.9.9 (Fake Code)", false, "",
                     "Claude Code instalado, mas sem login — clique em \"Fazer login\""));
  }
  {
    // FAKE_CLAUDE_VERSION=fail makes --version fail, so version is empty and a message explains
    // it. A non-empty API key still counts as logged in, with the account shown as coming from the
    // environment.
    Server srv(w.options({{"FAKE_CLAUDE_VERSION", "fail"}, {"ANTHROPIC_API_KEY", "sk-x"}}));
    EXPECT_EQ(srv.get("/api/ai/status").body,
              status(true, exe, "", true, "API key (ambiente)", "o binário não respondeu ao --version — confira o caminho"));
  }
  // The lines below need no CLI anywhere, so they cannot run where a real one sits in the fixed
  // folders.
  if (realClaudeInstalled()) GTEST_SKIP() << "a real claude in the fixed tool folders";
  // A world with no `claude` linked on its PATH folder.
  AiWorld none(false);
  Server srv(none.options());
  EXPECT_EQ(srv.get("/api/ai/status").body,
            status(false, "", "", false, "",
                   "Claude Code não encontrado — instale com: npm install -g @anthropic-ai/claude-code"));
}

TEST(AiSettings, Login) {
  AiWorld w(true, true);
  Server srv(w.options());
  // The login route only accepts POST.
  HttpReply get = srv.get("/api/ai/login");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, "use POST\n");
  // POST answers before the terminal script has run, so the args file is polled for up to 200 × 10
  // ms.
  EXPECT_EQ(srv.request("POST", "/api/ai/login").body, "{\"ok\":true}\n");
  std::string args = w.logs / "osascript.args";
  for (int i = 0; i < 200 && !exists(args); ++i) std::this_thread::sleep_for(10ms);
  // One -e argument carrying a script that brings Terminal forward and runs the quoted CLI path.
  EXPECT_EQ(readFile(args), "-e\n--\ntell application \"Terminal\"\nactivate\ndo script \"'" + (w.bin / "claude") +
                                "'\"\nend tell\n--\n");

  // A world with no `osascript` script: the launch fails and the error message starts with the
  // fixed prefix.
  AiWorld noOsa(true, false);
  Server plain(noOsa.options());
  Json r = parsed(plain.request("POST", "/api/ai/login").body);
  EXPECT_EQ(r["ok"], false);
  EXPECT_TRUE(r.value("message", "").starts_with("não consegui abrir o terminal: ")) << enc(r);

  // The last case needs no CLI anywhere, so it also skips when a real one is installed.
  if (realClaudeInstalled()) GTEST_SKIP() << "a real claude in the fixed tool folders";
  AiWorld none(false, true);
  Server srv2(none.options());
  EXPECT_EQ(srv2.request("POST", "/api/ai/login").body,
            "{\"message\":\"Claude Code não encontrado — instale-o ou informe o caminho do binário.\",\"ok\":false}\n");
}

// ---- Chat ---------------------------------------------------------------------------------------

TEST(AiChat, EachLineReachesTheClientWhileTheTurnRuns) {
  AiWorld w;
  Server srv(w.options());
  // The `gate` model prints "ola " and then blocks until the gate file exists.
  LineStream s(srv.port(), sendBody("s1", "gate"));
  auto first = s.next();
  ASSERT_TRUE(first);
  // The stream is NDJSON and must not be cached.
  EXPECT_NE(s.head().find("Content-Type: application/x-ndjson; charset=utf-8"), std::string::npos) << s.head();
  EXPECT_NE(s.head().find("Cache-Control: no-store"), std::string::npos) << s.head();
  EXPECT_EQ(*first, partial("ola "));
  // The CLI is still waiting for the gate: the turn has not ended, yet the line is here.
  EXPECT_FALSE(s.next(300ms));
  // Creating the gate file lets the fake finish its turn.
  writeFile(w.logs / "gate", "");
  std::vector<std::string> rest;
  while (auto l = s.next()) rest.push_back(*l);
  // After the gate, the turn sends two partial lines with the whole answer and then the final
  // response line.
  ASSERT_EQ(rest.size(), 3u);
  std::string answer = parsed(rest[2]).value("text", "");
  EXPECT_TRUE(answer.starts_with("ola pid=")) << answer;
  EXPECT_EQ(rest[0], partial(answer));
  EXPECT_EQ(rest[1], partial(answer));
  EXPECT_EQ(rest[2], response(answer));
}

TEST(AiChat, SessionsKeepTheirProcessUntilModelChangeOrClose) {
  AiWorld w;
  Server srv(w.options());
  // Two turns on session "s" with the same model share one process, and the fake's turn counter
  // reaches 2.
  auto t1 = turn(srv, sendBody("s", "sonnet"));
  auto t2 = turn(srv, sendBody("s", "sonnet"));
  std::string pid = pidOf(t1);
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(t2.back(), response("ola pid=" + pid + " turno=2"));
  // A different session name gets its own process.
  auto other = turn(srv, sendBody("outra", "sonnet"));
  EXPECT_NE(pidOf(other), pid);

  auto opus = turn(srv, sendBody("s", "opus"));  // another model: a new process with its model
  std::string pid2 = pidOf(opus);
  EXPECT_NE(pid2, pid);
  EXPECT_EQ(opus.back(), response("ola pid=" + pid2 + " turno=1"));
  // The new process's logged arguments carry the model the request named.
  EXPECT_EQ(readFile(w.logs / (pid2 + ".args")).find("--model\nopus\n") != std::string::npos, true);
  // kill(pid, 0) keeps succeeding for a zombie, so waiting up to 2 s for it to fail shows the old
  // process was also reaped.
  for (int i = 0; i < 200 && ::kill(std::stoi(pid), 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);  // the old one is gone, reaped

  // Closing an unknown session, or sending no session at all, still answers 204 with an empty
  // body.
  HttpReply closeUnknown = srv.postJSON("/api/ai/close", "{\"session\":\"ninguem\"}");
  EXPECT_EQ(closeUnknown.status, 204);
  EXPECT_EQ(closeUnknown.body, "");
  EXPECT_EQ(srv.postJSON("/api/ai/close", "{}").status, 204);
  EXPECT_EQ(srv.postJSON("/api/ai/close", "{\"session\":\"s\"}").status, 204);
  for (int i = 0; i < 200 && ::kill(std::stoi(pid2), 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(std::stoi(pid2), 0), 0);  // killed and reaped, not left as a zombie
  // After close, the same session starts a fresh process at turn 1.
  auto again = turn(srv, sendBody("s", "opus"));
  EXPECT_NE(pidOf(again), pid2);
  EXPECT_EQ(again.back(), response("ola pid=" + pidOf(again) + " turno=1"));
}

TEST(AiChat, DefaultsErrorsAndRefusals) {
  AiWorld w;
  // With an auth token configured, every request below carries it in X-ZM-Auth.
  Server srv(w.options({{"ZV_AUTH_TOKEN", "tok-secreto"}}));
  auto authed = [&](const std::string& body) {
    LineStream s(srv.port(), body, "X-ZM-Auth: tok-secreto\r\n");
    std::vector<std::string> lines;
    while (auto l = s.next()) lines.push_back(*l);
    return lines;
  };
  // A prompt alone: the settings' provider and model, the "anon" session.
  auto t = authed("{\"prompt\":\" \"}");
  ASSERT_FALSE(t.empty());
  std::string pid = pidOf(t);
  // The process runs with the settings' default model and with the server root as its working
  // folder.
  EXPECT_NE(readFile(w.logs / (pid + ".args")).find("--model\nsonnet\n"), std::string::npos);
  EXPECT_EQ(readFile(w.logs / (pid + ".cwd")), srv.root() + "\n");
  // The server's token never reaches the CLI.
  EXPECT_EQ(readFile(w.logs / (pid + ".env")).find("tok-secreto"), std::string::npos);
  // The fake's own variables do reach the CLI, so the token check above is not passing just
  // because an empty env file was logged.
  EXPECT_NE(readFile(w.logs / (pid + ".env")).find("FAKE_CLAUDE_LOG="), std::string::npos);
  // Naming "anon" explicitly reaches the same process as leaving the session out.
  auto t2 = authed("{\"session\":\"anon\",\"prompt\":\"x\"}");
  EXPECT_EQ(pidOf(t2), pid);

  // An empty prompt, a missing prompt, a body that is not JSON and a numeric prompt each get a
  // plain JSON error reply, not a stream. A prompt of spaces was accepted above.
  for (const char* bad : {"{\"prompt\":\"\"}", "{\"session\":\"a\"}", "nada", "{\"prompt\":5}"}) {
    HttpReply r = srv.request("POST", "/api/ai/send", bad, {{"X-ZM-Auth", "tok-secreto"}});
    EXPECT_EQ(r.body, "{\"message\":\"corpo inválido\",\"ok\":false}\n") << bad;
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  }
  size_t before = w.chatProcesses();
  struct Case {
    std::string body;
    std::vector<std::string> lines;
  };
  // The codex and unknown provider cases and the option-like model start nothing. The other four
  // each start a process that fails in its own way.
  const Case cases[] = {
      {sendBody("e1", "sonnet", "oi", "codex"), {errorL("provedor de IA indisponível nesta máquina")}},
      {sendBody("e1", "sonnet", "oi", "nope"), {errorL("provedor de IA indisponível nesta máquina")}},
      // A model that reads as an option of the CLI starts nothing.
      {sendBody("e2", "--dangerously-skip-permissions"), {errorL("modelo inválido")}},
      {sendBody("e3", "err-result"), {errorL("boom")}},
      {sendBody("e4", "err-login"), {errorL(kLogin)}},
      {sendBody("e5", "die-login"), {errorL(kLogin)}},
      {sendBody("e6", "die-silent"), {errorL("a IA encerrou sem resposta")}},
  };
  for (const Case& c : cases) EXPECT_EQ(authed(c.body), c.lines) << c.body;
  // Four new processes: err-result, err-login, die-login and die-silent.
  EXPECT_EQ(w.chatProcesses(), before + 4);
  // A result error keeps the process; an ended output makes the next turn start a new one.
  EXPECT_EQ(authed(sendBody("e3", "err-result")), std::vector<std::string>{errorL("boom")});
  EXPECT_EQ(authed(sendBody("e6", "die-silent")), std::vector<std::string>{errorL("a IA encerrou sem resposta")});
  EXPECT_EQ(w.chatProcesses(), before + 5);
}

TEST(AiChat, TurnsOfOneSessionRunOneAfterAnother) {
  AiWorld w;
  Server srv(w.options());
  LineStream first(srv.port(), sendBody("s", "gate"));
  ASSERT_EQ(first.next(), partial("ola "));
  // A second turn on the same session, sent while the first is blocked at the gate.
  LineStream second(srv.port(), sendBody("s", "gate"));
  EXPECT_FALSE(second.next(500ms));  // waits for the first turn
  writeFile(w.logs / "gate", "");
  std::vector<std::string> a, b;
  while (auto l = first.next()) a.push_back(*l);
  while (auto l = second.next()) b.push_back(*l);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  std::string pid = pidOf(a);
  EXPECT_EQ(a.back(), response("ola pid=" + pid + " turno=1"));
  EXPECT_EQ(b.back(), response("ola pid=" + pid + " turno=2"));
}

TEST(AiChat, AClientThatLeavesDoesNotStopTheTurn) {
  AiWorld w;
  Server srv(w.options());
  {
    // The client reads the first partial and then closes its socket while the turn is still
    // blocked.
    LineStream s(srv.port(), sendBody("s", "gate"));
    ASSERT_EQ(s.next(), partial("ola "));
  }  // gone mid-turn
  writeFile(w.logs / "gate", "");
  auto next = turn(srv, sendBody("s", "gate"));
  std::string pid = pidOf(next);
  // turno=2 on the same process shows the abandoned turn ran to its end and the session kept its
  // process.
  EXPECT_EQ(next.back(), response("ola pid=" + pid + " turno=2"));
}

TEST(AiChat, Attachments) {
  AiWorld w;
  Server srv(w.options());
  Multipart form;
  // Only the "files" field is saved, so "outro" is dropped. The reported name keeps the part after
  // the last '/', while the stored name also cuts at the backslash, hence "-b.md".
  form.file("files", "notas.txt", "primeiro").file("outro", "x.txt", "fora").file("files", "dir/sub\\b.md", "segundo");
  HttpReply r = srv.request("POST", "/api/claude/attach", form.body(), {{"Content-Type", form.contentType()}});
  Json j = parsed(r.body);
  ASSERT_EQ(j["ok"], true) << r.body;
  ASSERT_EQ(j["files"].size(), 2u);
  EXPECT_EQ(j["files"][0]["name"], "notas.txt");
  EXPECT_EQ(j["files"][1]["name"], "sub\\b.md");
  std::string p0 = j["files"][0]["path"], p1 = j["files"][1]["path"];
  std::string dir = srv.path(".ai-attach") + "/";
  EXPECT_TRUE(p0.starts_with(dir) && p0.ends_with("-notas.txt")) << p0;
  EXPECT_TRUE(p1.starts_with(dir) && p1.ends_with("-b.md")) << p1;
  // Cuts the folder prefix and the 10 characters of "-notas.txt" from the path, leaving a stamp
  // that must be all digits.
  std::string stamp = p0.substr(dir.size(), p0.size() - dir.size() - 10);
  EXPECT_TRUE(!stamp.empty() && stamp.find_first_not_of("0123456789") == std::string::npos) << stamp;
  EXPECT_EQ(readFile(p0), "primeiro");
  EXPECT_EQ(readFile(p1), "segundo");
  EXPECT_TRUE(srv.waitLog("[ai] attach: 2 arquivo(s) em " + srv.path(".ai-attach")));

  // A form with no "files" field saves nothing, and a JSON body is not an upload at all.
  Multipart other;
  other.file("anexo", "a.txt", "x");
  EXPECT_EQ(srv.request("POST", "/api/claude/attach", other.body(), {{"Content-Type", other.contentType()}}).body,
            "{\"message\":\"nenhum arquivo salvo\",\"ok\":false}\n");
  EXPECT_EQ(srv.postJSON("/api/claude/attach", "{}").body, "{\"message\":\"upload inválido\",\"ok\":false}\n");
}

// ---- One-shot prompts and site reading --------------------------------------------------------

// The prompt the only one-shot process since the last clearDir received.
std::string lastPrompt(const AiWorld& w) {
  // Any count other than one comes back as a text naming the count, so the mismatch shows how many
  // processes ran.
  std::vector<std::string> in = w.inputs();
  if (in.size() != 1) return "<" + std::to_string(in.size()) + " processes>";
  Json line = parsed(in[0]);
  // The prompt is the text of the first content item in the first JSON line the process read.
  return line["message"]["content"][0].value("text", "");
}

TEST(AiOneShot, StepScripts) {
  AiWorld w;
  // The answer wraps the JSON in prose and has a brace pair after it. It is picked by the model
  // name "answer-" plus the file name.
  writeFile(w.answers / "prosa.assistant",
            "Claro! Segue o roteiro:\n{\"passos\":[{\"tipo\":\"hover\",\"alvo\":\"^Planos$\",\"dwellMs\":1400.0},"
            "{\"tipo\":\"wait\",\"ms\":1200}]}\nBoa gravação {nota}.");
  // Braces that never close, with a second object inside the first.
  writeFile(w.answers / "aberto", "{\"passos\": [ {\"tipo\":\"wait\"}  e depois {\"passos\":[{\"tipo\":\"wait\"}]}");
  writeFile(w.answers / "vazio", "Pronto: {\"passos\": []} ok");
  Server srv(w.options());
  // Clears the logs first, so lastPrompt and inputs() see only this request's process.
  auto ask = [&](const std::string& model, const std::string& goal = "mostra os planos") {
    clearDir(w.logs.path());
    Json b = json::jmap({{"goal", goal}, {"model", model}, {"snapshot", "- Planos\n- Entrar"}, {"url", "https://x.com/%s"}});
    return srv.postJSON("/api/ai/roteiro", enc(b)).body;
  };
  // Only the JSON is kept: dwellMs 1400.0 comes back as 1400 and the url is echoed into the
  // script.
  EXPECT_EQ(ask("answer-prosa.assistant"),
            "{\"ok\":true,\"roteiro\":{\"passos\":[{\"alvo\":\"^Planos$\",\"dwellMs\":1400,\"tipo\":\"hover\"},"
            "{\"ms\":1200,\"tipo\":\"wait\"}],\"url\":\"https://x.com/%s\"}}\n");
  // The golden's placeholders are filled in order with url, goal and snapshot. The literal "%s" in
  // the url passes through unchanged.
  EXPECT_EQ(lastPrompt(w), fillGolden(golden("roteiro_prompt.txt"), {"https://x.com/%s", "mostra os planos", "- Planos\n- Entrar"}));
  EXPECT_TRUE(srv.waitLog("[ai] roteiro: 2 passo(s) para https://x.com/%s"));
  EXPECT_EQ(w.inputs().size(), 1u);

  std::string unclosed = readFile(w.answers / "aberto");
  // With no complete JSON found, the whole answer comes back as `resposta`.
  EXPECT_EQ(ask("answer-aberto"), enc(json::jmap({{"message", "a IA não devolveu JSON"}, {"ok", false}, {"resposta", unclosed}})) + "\n");
  // JSON with an empty step list is found but refused, and `resposta` is only that JSON.
  EXPECT_EQ(ask("answer-vazio"),
            "{\"message\":\"roteiro inválido\",\"ok\":false,\"resposta\":\"{\\\"passos\\\": []}\"}\n");
  // The last three cases never reach the fake: a blank goal and an option-like model are refused
  // first, so the logs stay empty.
  EXPECT_EQ(ask("err-login"), enc(json::jmap({{"message", kLogin}, {"ok", false}})) + "\n");
  EXPECT_EQ(ask("sonnet", "   "), "{\"message\":\"informe ao menos o objetivo (goal)\",\"ok\":false}\n");
  EXPECT_EQ(ask("-v"), "{\"message\":\"modelo inválido\",\"ok\":false}\n");
  EXPECT_EQ(w.inputs().size(), 0u);
  EXPECT_EQ(srv.postJSON("/api/ai/roteiro", "{\"goal\":\"x\",\"provider\":\"codex\"}").body,
            "{\"message\":\"provedor de IA indisponível nesta máquina\",\"ok\":false}\n");

  // The answer's end is cut by bytes.
  writeFile(w.answers / "longo", std::string(600, 'a') + "{\"passos\": [1, 2]}");
  // Items that are not step objects make the script invalid. `resposta` is the found JSON, not the
  // 600 bytes before it.
  Json r = parsed(ask("answer-longo"));
  EXPECT_EQ(r["message"], "roteiro inválido");
  EXPECT_EQ(r["resposta"], "{\"passos\": [1, 2]}");
  // 300 + 2 + 499 = 801 bytes with no JSON. The last 500 bytes start at the second byte of the
  // two-byte letter, and that lone byte comes back as U+FFFD.
  writeFile(w.answers / "sem", std::string(300, 'a') + "\xc3\xa1" + std::string(499, 'b'));
  EXPECT_EQ(ask("answer-sem"), "{\"message\":\"a IA não devolveu JSON\",\"ok\":false,\"resposta\":\"\\ufffd" +
                                   std::string(499, 'b') + "\"}\n");
}

TEST(AiOneShot, Suggestions) {
  AiWorld w;
  // Five suggestions in the answer, but the reply keeps the first three.
  writeFile(w.answers / "cinco", "{\"sugestoes\":[\"mostra o menu\",\"abre um case\",\"rola até planos\",\"d\",\"e\"]}");
  writeFile(w.answers / "nenhuma", "{\"sugestoes\":[]}");
  Server srv(w.options());
  clearDir(w.logs.path());
  EXPECT_EQ(srv.postJSON("/api/ai/sugestoes", "{\"url\":\"https://x.com\",\"snapshot\":\"- Menu\",\"model\":\"answer-cinco\"}").body,
            "{\"ok\":true,\"sugestoes\":[\"mostra o menu\",\"abre um case\",\"rola até planos\"]}\n");
  // The suggestions prompt is filled with url and snapshot.
  EXPECT_EQ(lastPrompt(w), fillGolden(golden("sugestoes_prompt.txt"), {"https://x.com", "- Menu"}));
  // An empty list is reported as a failure.
  EXPECT_EQ(srv.postJSON("/api/ai/sugestoes", "{\"model\":\"answer-nenhuma\"}").body,
            "{\"message\":\"sem sugestões\",\"ok\":false}\n");
  EXPECT_EQ(srv.postJSON("/api/ai/sugestoes", "[").body, "{\"message\":\"corpo inválido\",\"ok\":false}\n");
}

TEST(AiOneShot, SiteAnalysis) {
  AiWorld w;
  writeFile(w.answers / "cinco", "{\"sugestoes\":[\"a\",\"b\",\"c\",\"d\",\"e\"]}");
  FakeSite site;
  // The title's entity is decoded, the two "Planos" links become one line, and the button text is
  // listed too.
  site.html("/", "<title>Loja &amp; Cia</title><a href=/planos>Planos</a><a>Planos</a><button>Entrar</button>");
  // A 403, a redirect to a sign-in path, a redirect to an author page, and a password field
  // written in upper case. Each of these must count as needing login.
  site.html("/restrito", "<h1>Proibido</h1>", 403);
  site.redirect("/conta", "/users/sign_in");
  site.html("/users/sign_in", "<h1>Entre</h1>");
  site.redirect("/blog", site.url("/authors/ana"));
  site.html("/authors/ana", "<h1>Ana</h1>");
  site.html("/senha", "<form><input name=p TYPE=Password></form>");
  // The first link ends 5 bytes before the 3 MiB mark, while only "<a>nu" of the second falls
  // inside it.
  site.html("/grande", std::string(3 * 1024 * 1024 - 17, ' ') + "<a>visto</a><a>nunca</a>");
  Server srv(w.options());
  auto analyse = [&](const std::string& url, const std::string& model = "answer-cinco") {
    clearDir(w.logs.path());
    // Clears the logs first, so lastPrompt sees only this analysis.
    return parsed(srv.postJSON("/api/ai/analisar", enc(json::jmap({{"model", model}, {"url", url}})).c_str()).body);
  };
  Json home = analyse(site.url("/"));
  // A public page with no login signs: empty motivo and three suggestions.
  EXPECT_EQ(enc(home), enc(json::jmap({{"finalURL", site.url("/")},
                                       {"motivo", ""},
                                       {"ok", true},
                                       {"precisaLogin", false},
                                       {"sugestoes", Json::array({"a", "b", "c"})}})));
  EXPECT_EQ(lastPrompt(w), fillGolden(golden("sugestoes_prompt.txt"), {site.url("/"), "Título: Loja & Cia\n- Planos\n- Entrar\n"}));
  EXPECT_TRUE(srv.waitLog("[ai] analisar " + site.url("/") + " → login=false sugestoes=3"));
  auto seen = site.seen();
  ASSERT_FALSE(seen.empty());
  // The page is fetched with a desktop browser User-Agent and an HTML Accept header.
  EXPECT_EQ(seen.back().userAgent,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36");
  EXPECT_EQ(seen.back().accept, "text/html,application/xhtml+xml");

  struct Case {
    std::string path, finalPath, motivo;
  };
  const Case cases[] = {
      {"/restrito", "/restrito", "o site respondeu acesso restrito"},
      {"/conta", "/users/sign_in", "o site redirecionou pra uma página de login"},
      {"/blog", "/authors/ana", "o site redirecionou pra uma página de login"},
      {"/senha", "/senha", "a página tem campo de senha"},
  };
  for (const Case& c : cases) {
    Json r = analyse(site.url(c.path));
    EXPECT_EQ(r["precisaLogin"], true) << c.path;
    EXPECT_EQ(r["motivo"], c.motivo) << c.path;
    EXPECT_EQ(r["finalURL"], site.url(c.finalPath)) << c.path;
    // Suggestions are still requested for pages that need login.
    EXPECT_EQ(r["sugestoes"].size(), 3u) << c.path;  // asked for all the same
  }
  // Only the first 3 MiB are read.
  analyse(site.url("/grande"));
  // Only the link fully inside the first 3 MiB reaches the prompt.
  EXPECT_EQ(lastPrompt(w), fillGolden(golden("sugestoes_prompt.txt"), {site.url("/grande"), "- visto\n"}));

  // Failing suggestions are silent.
  Json quiet = analyse(site.url("/"), "die-login");
  // A failing CLI or a refused model still gives ok with an empty list. The refused model starts
  // no process at all.
  EXPECT_EQ(quiet["ok"], true);
  EXPECT_EQ(enc(quiet["sugestoes"]), "[]");
  EXPECT_EQ(enc(analyse(site.url("/"), "-x")["sugestoes"]), "[]");
  EXPECT_EQ(w.inputs().size(), 0u);

  // The URL is read as it was checked: without the white space around it.
  Json padded = analyse(" \t" + site.url("/conta") + " \n");
  EXPECT_EQ(padded["ok"], true) << enc(padded);
  EXPECT_EQ(padded["finalURL"], site.url("/users/sign_in"));

  const std::string cant = "não consegui abrir o site: ";
  EXPECT_EQ(analyse("  ")["message"], "informe a url");
  EXPECT_EQ(analyse("x.com")["message"], cant + "unsupported protocol scheme \"\"");
  EXPECT_EQ(analyse("file:///etc/passwd")["message"], cant + "unsupported protocol scheme \"file\"");
  site.redirect("/fuga", "file:///etc/passwd");
  EXPECT_TRUE(analyse(site.url("/fuga")).value("message", "").starts_with(cant));
}

// A site to read may be anywhere the user likes, but never this server itself: not named
// directly, not behind a redirect, whatever the host is called.
TEST(AiOneShot, SiteReadingNeverCallsThisServer) {
  AiWorld w;
  Server srv(w.options());
  // The server's own address and port, named directly or reached through a redirect.
  const std::string self = "127.0.0.1:" + std::to_string(srv.port());
  FakeSite site;
  site.redirect("/volta", "http://" + self + "/api/ai/analisar");
  site.redirect("/volta-por-nome", "http://localhost:" + std::to_string(srv.port()) + "/api/tema/marca?url=x");
  site.html("/", "<a>Planos</a>");
  // The direct url, a redirect to it by address, and a redirect to it through the name
  // "localhost".
  for (const std::string& url : {"http://" + self + "/api/ai/analisar", site.url("/volta"), site.url("/volta-por-nome")}) {
    Json r = parsed(srv.postJSON("/api/ai/analisar", enc(json::jmap({{"model", "answer-x"}, {"url", url}})).c_str()).body);
    EXPECT_EQ(r["ok"], false) << url;
    // "localhost" may be tried as ::1 too, and that is refused the same way.
    std::string message = r.value("message", "");
    EXPECT_TRUE(message.starts_with("não consegui abrir o site: conexão recusada: ")) << url << ": " << message;
    EXPECT_TRUE(message.ends_with(":" + std::to_string(srv.port()) + " é o próprio servidor")) << url << ": " << message;
  }
  // Another local site is still read.
  Json local = parsed(srv.postJSON("/api/ai/analisar", enc(json::jmap({{"model", "answer-x"}, {"url", site.url("/")}})).c_str()).body);
  EXPECT_EQ(local["ok"], true) << enc(local);
}

// ---- Brand theme --------------------------------------------------------------------------------

TEST(BrandTheme, LogosThemeColourAndLimits) {
  AiWorld w;
  FakeSite site;
  TempDir local;
  // A file on this machine that a page will try to name as its logo.
  writeFile(local / "logo.svg", "<svg>segredo local</svg>");
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  // The expected data URLs below use image/png and image/jpeg for these files, matching their
  // extensions rather than the served Content-Type.
  site.page("/logo.svg", {200, svg, {{"Content-Type", "image/svg+xml"}}});
  site.page("/l.png", {200, "PNGDATA", {{"Content-Type", "image/png; charset=binary"}}});
  site.page("/touch.png", {200, "TOUCH", {{"Content-Type", "application/octet-stream"}}});
  site.page("/og.jpg", {200, "JPEG", {{"Content-Type", "text/plain"}}});
  site.redirect("/movido.svg", "/logo.svg");
  // The first theme-color "x" is skipped and the second is trimmed to "#0af". The reply uses the
  // redirected img and reports "img-svg", even though a class="logo" inline svg comes before it.
  site.html("/svg", "<meta name=Theme-Color content=x><meta NAME=\"Theme-Color\" content=\" #0af \">"
                    "<svg class=\"logo\"><g/></svg><img alt=\"Logo\" src=\"/movido.svg\">");
  // The img candidate is missing, so the inline svg with its markup is used.
  site.html("/inline", "<img class=\"logo\" src=\"/sumiu.svg\"><svg aria-label='brand'><g/></svg>");
  // The reply comes from the brand-mark img, whose relative src resolves against the page. The
  // icon link is not what is reported.
  site.html("/png", "<link rel=\"icon\" href=\"/favicon.ico\"><img class=\"brand-mark\" src=\"l.png\">");
  site.html("/touch", "<link rel=\"apple-touch-icon\" href=\"/touch.png\">");
  site.html("/og", "<meta property=\"og:image\" content=\"/og.jpg\">");
  site.html("/arquivo", "<img class=\"logo\" src=\"file://" + (local / "logo.svg") + "\">");
  site.html("/nada", "<p>sem marca</p>");
  // 1572864 bytes is exactly 1.5 MiB and is read. One byte more is refused with the size message.
  site.html("/exato", std::string(1572864, ' '));
  site.html("/demais", std::string(1572865, ' '));
  Server srv(w.options());
  auto marca = [&](const std::string& url) {
    // Failures also answer 200 with JSON, so only the body tells them apart.
    HttpReply r = srv.get("/api/tema/marca?url=" + url);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.status, 200);
    return r.body;
  };
  auto logo = [](const std::string& dataUrl, const char* kind, const char* source, const std::string& colour = "") {
    return enc(json::jmap({{"logo", json::jmap({{"dataUrl", dataUrl}, {"kind", kind}, {"source", source}})},
                           {"ok", true},
                           {"themeColor", colour}})) +
           "\n";
  };
  // Encodes through the shell, so a single quote in s must be written as '\'' (as on the inline
  // svg line).
  auto b64 = [](const std::string& s) { return shOut("printf '%s' '" + s + "' | base64 -w0"); };
  EXPECT_EQ(marca(site.url("/svg")), logo("data:image/svg+xml;base64," + b64(svg), "svg", "img-svg", "#0af"));
  EXPECT_EQ(marca(site.url("/inline")),
            logo("data:image/svg+xml;base64," + b64("<svg aria-label='\\''brand'\\''><g/></svg>"), "svg", "svg-inline"));
  EXPECT_EQ(marca(site.url("/png")), logo("data:image/png;base64," + b64("PNGDATA"), "raster", "img"));
  EXPECT_EQ(marca(site.url("/touch")), logo("data:image/png;base64," + b64("TOUCH"), "raster", "icon"));
  EXPECT_EQ(marca(site.url("/og")), logo("data:image/jpeg;base64," + b64("JPEG"), "raster", "og-image"));
  // A page's file:// candidate is never read.
  EXPECT_EQ(marca(site.url("/arquivo")), "{\"ok\":true,\"themeColor\":\"\"}\n");
  EXPECT_EQ(marca(site.url("/nada")), "{\"ok\":true,\"themeColor\":\"\"}\n");
  EXPECT_EQ(marca(site.url("/exato")), "{\"ok\":true,\"themeColor\":\"\"}\n");
  EXPECT_EQ(marca(site.url("/demais")),
            "{\"message\":\"não consegui acessar o site: arquivo maior que 1,5MB\",\"ok\":false}\n");
  EXPECT_EQ(marca(site.url("/falta")), "{\"message\":\"não consegui acessar o site: HTTP 404\",\"ok\":false}\n");
  EXPECT_EQ(marca("%20%20"), "{\"message\":\"url obrigatória\",\"ok\":false}\n");
  EXPECT_EQ(marca("ftp://x.com/"), "{\"message\":\"url inválida\",\"ok\":false}\n");
  // The brand fetch sends its own User-Agent and an Accept header that also asks for images.
  bool sawUA = false;
  for (const auto& s : site.seen())
    if (s.path == "/svg")
      sawUA = s.userAgent == "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
                             "Chrome/125.0 Safari/537.36" &&
              s.accept == "text/html,image/svg+xml,image/*,*/*;q=0.8";
  EXPECT_TRUE(sawUA);
}

// The candidates a page names reach the page's own origin and public addresses only: never this
// server (which would read the page again, and again), never another local service; and a page
// naming a thousand of them costs at most ten fetches.
TEST(BrandTheme, CandidatesStayOnThePageOrigin) {
  AiWorld w;
  Server srv(w.options());
  const std::string selfPort = std::to_string(srv.port());
  FakeSite site, neighbour;
  neighbour.page("/logo.png", {200, "VIZINHO", {{"Content-Type", "image/png"}}});
  site.page("/logo.png", {200, "PROPRIO", {{"Content-Type", "image/png"}}});
  // A logo url that redirects back into this server's brand endpoint.
  site.redirect("/desvio.png", "http://127.0.0.1:" + selfPort + "/api/tema/marca?url=" + site.url("/eco"));
  site.html("/eco", "<img class=\"logo\" src=\"/logo.png\">");
  auto img = [](const std::string& src) { return "<img class=\"logo\" src=\"" + src + "\">"; };
  const std::string echo = "/api/tema/marca?url=" + site.url("/eco");
  site.html("/armadilha", img("http://127.0.0.1:" + selfPort + echo) + img("http://localhost:" + selfPort + echo) +
                              img("http://0.0.0.0:" + selfPort + echo) + img(neighbour.url("/logo.png")) +
                              img("/desvio.png") + img("/logo.png"));
  std::string dead;
  // A thousand missing logos before the real one. Only ten are fetched, so the real one is never
  // reached.
  for (int i = 0; i < 1000; ++i) dead += img("/morto" + std::to_string(i) + ".png");
  site.html("/mil-mortos", dead + img("/logo.png"));
  site.html("/mil-vizinhos", [&] {
    std::string html;
    // A thousand candidates on other loopback addresses and ports, none of them fetched. The reply
    // shows the page's own logo after them is not reached either.
    for (int i = 0; i < 1000; ++i) html += img("http://127.0.0." + std::to_string(2 + i % 200) + ":" + std::to_string(1 + i) + "/l.png");
    return html + img("/logo.png");
  }());

  // The reply expected when the page's own /logo.png is used.
  const std::string own = enc(json::jmap({{"logo", json::jmap({{"dataUrl", "data:image/png;base64,UFJPUFJJTw=="},
                                                               {"kind", "raster"},
                                                               {"source", "img"}})},
                                          {"ok", true},
                                          {"themeColor", ""}})) +
                          "\n";
  struct Case {
    std::string path, reply;
  } cases[] = {
      {"/armadilha", own},
      {"/mil-mortos", "{\"ok\":true,\"themeColor\":\"\"}\n"},
      {"/mil-vizinhos", "{\"ok\":true,\"themeColor\":\"\"}\n"},
  };
  for (const Case& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(srv.get("/api/tema/marca?url=" + site.url(c.path)).body, c.reply) << c.path;
    // Each page must be handled within 10 s, which a thousand unbounded fetches would not
    // guarantee.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << c.path;
  }
  size_t eco = 0, mortos = 0;
  for (const auto& s : site.seen()) {
    eco += s.path == "/eco";
    mortos += s.path.starts_with("/morto");
  }
  EXPECT_EQ(eco, 0u);  // this server never fetched a page on behalf of itself
  // The ten fetches seen here are the limit on candidates for one page.
  EXPECT_EQ(mortos, 10u);
  EXPECT_TRUE(neighbour.seen().empty());
}

// A forwarding HTTP proxy on loopback, as a proxy beside internal services: it takes
// "GET http://<name>[:port]/path", fetches 127.0.0.1:<port>/path for it (port 80 standing for
// `defaultPort`) and sends the reply back, recording every target it was asked for.
class ForwardingProxy {
 public:
  // The handler holds its own shared_ptr to the state, so recording and forwarding never touch
  // `this`.
  explicit ForwardingProxy(int defaultPort)
      : s_(std::make_shared<State>()),
        server_([s = s_, defaultPort](http::Request& q, http::Response& r) { forward(*s, defaultPort, q, r); }) {}
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::vector<std::string> targets() const {
    // Copies the recorded targets under the lock, since the server thread appends to them.
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->targets;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> targets;
    // A 5 s total limit per forwarded fetch.
    http::Client client{http::ClientOptions{.total = std::chrono::seconds(5)}};
  };
  // The target is recorded before any check, so refused requests also show up in targets().
  static void forward(State& s, int defaultPort, http::Request& req, http::Response& res) {
    {
      std::lock_guard<std::mutex> lock(s.mu);
      s.targets.push_back(req.target);
    }
    Result<http::ParsedUrl> u = http::parseUrl(req.target);
    // Only absolute http targets are forwarded. An origin-form path or another scheme gets 400.
    if (!u || u->scheme != "http") return res.send(400, "not a proxy request");
    size_t hostAt = req.target.find("://") + 3;
    size_t pathAt = req.target.find('/', hostAt);
    std::string authority = req.target.substr(hostAt, pathAt - hostAt);
    size_t colon = authority.rfind(':');
    int port = colon == std::string::npos ? defaultPort : std::atoi(authority.c_str() + colon + 1);
    http::ClientRequest out;
    // A target with no path after the authority is fetched as "/".
    out.url = "http://127.0.0.1:" + std::to_string(port) + (pathAt == std::string::npos ? "/" : req.target.substr(pathAt));
    Result<http::ClientResponse> got = s.client.send(out);
    // A failed fetch is answered with 502 and the client's error text.
    if (!got) return res.send(502, got.error().text);
    // The Content-Type is passed through only when the upstream reply had one.
    if (std::string ct = got->headers.get("Content-Type"); !ct.empty()) res.headers().set("Content-Type", ct);
    res.send(got->status, got->body);
  }

  std::shared_ptr<State> s_;
  http::testing::LoopbackServer server_;  // after s_: it serves from s_
};

// With a proxy in the environment the page's reply comes from the proxy: its address is not the
// page's own, and candidates the page names never travel through the proxy to a service of this
// machine. (The page's own host is then not known by address, so only public candidates count.)
TEST(BrandTheme, ThroughAProxyCandidatesNeverReachLocalServices) {
  AiWorld w;
  FakeSite site, internal;
  internal.page("/logo.png", {200, "SEGREDO", {{"Content-Type", "image/png"}}});
  site.page("/logo.png", {200, "PROPRIO", {{"Content-Type", "image/png"}}});
  const std::string internalPort = std::to_string(internal.port());
  auto img = [](const std::string& src) { return "<img class=\"logo\" src=\"" + src + "\">"; };
  // The page names the internal service by name, then by address, and then its own /logo.png. Only
  // the theme color comes back, because through a proxy even the page's own logo is not counted.
  site.html("/", "<meta name=\"theme-color\" content=\"#abc\">" + img("http://interno.test:" + internalPort + "/logo.png") +
                     img("http://127.0.0.1:" + internalPort + "/logo.png") + img("/logo.png"));
  // Every name the proxy forwards without a port reaches the fake site, so marca.test serves its
  // pages.
  ForwardingProxy proxy(site.port());
  // The lower-case and upper-case variable names are each honoured on their own.
  for (const char* var : {"http_proxy", "HTTP_PROXY"}) {
    Server srv(w.options({{var, proxy.url()}}));
    EXPECT_EQ(srv.get("/api/tema/marca?url=http://marca.test/").body, "{\"ok\":true,\"themeColor\":\"#abc\"}\n") << var;
  }
  // One target per run, the page itself. No candidate went through the proxy.
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{"http://marca.test/", "http://marca.test/"}));
  EXPECT_TRUE(internal.seen().empty());
}

TEST(BrandTheme, RelativeLogoPathsResolveWhereTheRedirectsEnded) {
  AiWorld w;
  FakeSite site;
  // An absolute redirect and, on /curto, a relative one, both ending at /novo/.
  site.redirect("/antigo", site.url("/novo/"));
  // "marca.png" must resolve against /novo/, where the redirects ended, not against the first url.
  site.html("/novo/", "<meta name=\"theme-color\" content=\"#123\"><img class=\"logo\" src=\"marca.png\">");
  site.page("/novo/marca.png", {200, "CERTO", {{"Content-Type", "image/png"}}});
  // A different file at the root, which a wrong resolution would return instead.
  site.page("/marca.png", {200, "ERRADO", {{"Content-Type", "image/png"}}});
  site.redirect("/curto", "/novo/");
  Server srv(w.options());
  const std::string want = enc(json::jmap({{"logo", json::jmap({{"dataUrl", "data:image/png;base64,Q0VSVE8="},
                                                                {"kind", "raster"},
                                                                {"source", "img"}})},
                                           {"ok", true},
                                           {"themeColor", "#123"}})) +
                           "\n";
  EXPECT_EQ(srv.get("/api/tema/marca?url=" + site.url("/antigo")).body, want);
  EXPECT_EQ(srv.get("/api/tema/marca?url=" + site.url("/curto")).body, want);
}

}  // namespace
}  // namespace zm::testing
