/*
 * Serves two front-end debug endpoints and the line flattening they need. The self-test reply
 * combines two environment variables with a marker file in the workspace root, and a readable file
 * wins. A playstat report is trimmed, flattened by oneLine, logged and appended to a workspace
 * log, and the reply is 204 whatever happens.
 */
#include "server/debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/http_json.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "core/workspace.h"

namespace zm {

std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out.push_back(' ');
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // 0xC2 followed by 0x80..0x9F is the UTF-8 form of a C1 control. Both bytes become one space
      // and i skips the second, so "nel\xC2\x85end" gives "nel end".
      out.push_back(' ');
      i++;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void handleDebugSelftest(http::Request&, http::Response& res) {
  const char* runEnv = getenv("ZV_SELFTEST");
  const char* projEnv = getenv("ZV_SELFTEST_PROJ");
  bool run = runEnv && *runEnv;
  std::string proj = projEnv ? projEnv : "";
  // A readable marker turns the self-test on even when it is empty; only non-blank text replaces
  // the project name.
  if (Result<std::string> marker = readWholeFile(root() + "/.zv-selftest")) {
    run = true;
    std::string named = trimSpace(*marker);
    if (!named.empty()) proj = named;
  }
  writeJSON(res, json::jmap({{"proj", proj}, {"run", run}}));
}

void handleDebugPlaystat(http::Request& req, http::Response& res) {
  std::string body;
  (void)req.readBody(body);  // a broken body counts as what arrived
  // Client text: one report must stay one log line and one file line.
  std::string text = oneLine(trimSpace(body));
  logf("[playstat] %s", text.c_str());
  std::string path = root() + "/.playstat.log";
  if (Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)); fd.get() >= 0) {
    text.push_back('\n');
    // One write per report, so concurrent reports never interleave within a line.
    (void)!::write(fd.get(), text.data(), text.size());
  }
  res.writeHead(204, 0);
}

}  // namespace zm
