// zemlo: the local back end. Fixes the workspace, registers every route behind the token guard
// and serves plain HTTP on 127.0.0.1 for as long as the process lives.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/auth.h"
#include "app/flags.h"
#include "app/platform.h"
#include "app/routes.h"
#include "app/startup.h"
#include "assistant/sessions.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/router.h"
#include "base/thread.h"
#include "core/layout.h"
#include "core/work_files.h"
#include "core/workspace.h"

namespace {

std::string currentDir() {
  std::vector<char> buf(4096);
  if (!::getcwd(buf.data(), buf.size())) return "";
  return buf.data();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  zm::http::clientGlobalInit();

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string program = argc > 0 ? argv[0] : "zemlo";
  zm::FlagParse parsed = zm::parseFlags(args);
  if (parsed.outcome == zm::FlagParse::Help) {
    fputs(zm::usageText(program).c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == zm::FlagParse::Bad) {
    fprintf(stderr, "%s\n%s", parsed.error.c_str(), zm::usageText(program).c_str());
    return 2;
  }
  const zm::Flags& flags = parsed.flags;

  std::string cwd = currentDir();
  zm::setRoot(zm::chooseRoot(flags.root, zm::executablePath(), cwd));
  // One server per workspace, settled before anything is swept or written: a second one would
  // take the first one's work files for leftovers. A missing root is made first (no server can
  // be using it); the lock file needs a folder to live in.
  (void)zm::makeDirs(zm::root());
  const zm::WorkspaceHold hold = zm::holdWorkspace(zm::root());
  if (hold.outcome == zm::WorkspaceHold::HeldElsewhere) {
    std::string who = hold.detail.empty() ? "por outro processo" : "pelo processo " + hold.detail;
    zm::logf("zemlo — o workspace %s já está sendo servido %s; nada foi feito", zm::root().c_str(), who.c_str());
    return 1;
  }
  (void)zm::makeDirs(zm::root() + "/" + std::string(zm::layout::kProjectsDir));
  zm::logf("zemlo — workspace: %s", zm::root().c_str());
  // Without the lock another server may share the workspace, so nothing of it is swept.
  if (hold.outcome == zm::WorkspaceHold::Unlockable)
    zm::logf("[workspace] sem trava do workspace, sobras de trabalho ficam: %s", zm::cleanLogText(hold.detail).c_str());
  // Request-scoped temporary files go to a folder of this process's own, so that the next start
  // can tell what a killed server left there from what a live one (sharing TMPDIR) uses.
  const std::string tempRoot = zm::tempDir();
  zm::sweepProcessTempDirs(tempRoot);
  if (auto own = zm::makeProcessTempDir(tempRoot); !own)
    zm::logf("[workspace] arquivos temporários direto em %s: %s", tempRoot.c_str(), own.error().text.c_str());

  if (auto janitor = zm::aiSessions().startJanitor(); !janitor)
    zm::logf("[ai] sem faxina de sessões: %s", janitor.error().text.c_str());

  zm::connectSubsystems();
  zm::http::Router router;
  zm::registerAllRoutes(router);

  std::string url = "http://127.0.0.1:" + std::to_string(flags.port);
  if (!flags.noOpen) (void)zm::startDetached([url] { zm::openBrowser(url); });
  zm::logf("zemlo em %s", url.c_str());

  // The listener opens before the guard is built so that the guard knows the port actually
  // bound (with -port 0 the front end's Origin carries the real one); its failure is reported
  // after the guard's start-up line, so the log keeps its order.
  auto server = zm::http::Server::listen("127.0.0.1", flags.port);
  int boundPort = server ? (*server)->port() : flags.port;
  const char* tokenEnv = getenv("ZV_AUTH_TOKEN");
  zm::http::Handler guarded = zm::authGuard(
      [&router](zm::http::Request& req, zm::http::Response& res) { router.serve(req, res); },
      tokenEnv ? tokenEnv : "", boundPort);
  if (!server) {
    zm::logLine(server.error().text);
    return 1;
  }
  // A URL from outside (a page, a redirect, a manifest) must never make the server call itself.
  zm::http::setOwnListenPort(boundPort);
  // Only once the port is ours, so that a start that cannot serve leaves the workspace as it was.
  if (hold.outcome == zm::WorkspaceHold::Held) zm::sweepWorkFiles(zm::root());
  zm::Error err = (*server)->serve(guarded);
  zm::logLine(err.text);
  return 1;
}
