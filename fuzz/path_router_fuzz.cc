// Path cleaning, the router and the file server behind it, over any request target: a cleaned
// path is rooted, has no "." or ".." segment and no doubled "/", and cleaning it again changes
// nothing; a redirect names the cleaned path and can never point at another site; the handler
// that runs sees a clean path; and no reply ever carries a byte of a file outside the served
// folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file_server.h"
#include "base/http_testing.h"
#include "base/router.h"
#include "fuzz/fuzz_input.h"

namespace {

using zm::http::testing::Exchange;

const char kSecret[] = "zm-fuzz-secret-outside-the-folder";

void put(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  FUZZ_CHECK(f != nullptr);
  fputs(text.c_str(), f);
  fclose(f);
}

// A folder with www/ (served under /web/) and a secret file beside it.
std::string makeTree() {
  char tmpl[] = "/tmp/zm-fuzz-router-XXXXXX";
  FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
  std::string root = tmpl;
  mkdir((root + "/www").c_str(), 0755);
  mkdir((root + "/www/sub").c_str(), 0755);
  put(root + "/www/index.html", "<p>index</p>");
  put(root + "/www/a.txt", "a");
  put(root + "/www/sub/b.txt", "b");
  put(root + "/secret.txt", kSecret);
  put(root + "/www.txt", kSecret);
  return root;
}

struct Routes {
  zm::http::Router router;
  std::string seenPath;
  bool apiRan = false;

  explicit Routes(const std::string& root) {
    router.handle("/web/", zm::http::fileServer(root + "/www", "/web"));
    router.handle("/api/x", [this](zm::http::Request& req, zm::http::Response& res) {
      apiRan = true;
      seenPath = req.path;
      zm::http::writeText(res, 200, "x");
    });
    router.handle("/api/tree/", [this](zm::http::Request& req, zm::http::Response& res) {
      apiRan = true;
      seenPath = req.path;
      zm::http::writeText(res, 200, "tree");
    });
  }
};

bool hasSegment(const std::string& p, std::string_view seg) {
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (std::string_view(p).substr(i, j - i) == seg) return true;
    i = j + 1;
  }
  return false;
}

void checkClean(const std::string& c) {
  FUZZ_CHECK(!c.empty() && c[0] == '/');
  FUZZ_CHECK(c.find("//") == std::string::npos);
  FUZZ_CHECK(!hasSegment(c, "."));
  FUZZ_CHECK(!hasSegment(c, ".."));
  FUZZ_CHECK(zm::http::cleanPath(c) == c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = makeTree();
  static Routes* routes = new Routes(root);

  std::string target(reinterpret_cast<const char*>(data), size);
  // Only what an HTTP request line can carry reaches the router.
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return 0;
  if (target.empty() || target[0] != '/') return 0;

  Exchange ex("GET", target);
  std::string decoded;
  if (!zm::http::pathDecode(ex.req.rawPath, decoded)) return 0;  // the server answers 400
  FUZZ_CHECK(decoded == ex.req.path);
  checkClean(zm::http::cleanPath(decoded));

  routes->apiRan = false;
  routes->router.serve(ex.req, ex.res);
  const auto& sink = ex.sink;
  // A redirect or listing may echo what the client typed; file bytes must never come out.
  if (decoded.find(kSecret) == std::string::npos && target.find(kSecret) == std::string::npos) {
    FUZZ_CHECK(sink.body.find(kSecret) == std::string::npos);
  } else {
    FUZZ_CHECK(!((sink.status == 200 || sink.status == 206) && sink.body == kSecret));
  }
  // No file name holds a NUL: such a path is a missing file (or a redirect to its clean form).
  if (decoded.find('\0') != std::string::npos && zm::http::cleanPath(decoded).starts_with("/web/")) {
    FUZZ_CHECK(sink.status == 404 || sink.status == 301);
  }
  if (routes->apiRan) {
    checkClean(routes->seenPath);
    FUZZ_CHECK(routes->seenPath == decoded);
  }
  if (sink.status == 301) {
    std::string loc = sink.headers.get("Location");
    FUZZ_CHECK(!loc.empty());
    for (char c : loc) {
      unsigned char u = static_cast<unsigned char>(c);
      FUZZ_CHECK(u > 0x20 && u != 0x7f);
    }
    // A backslash in the path part reads as "/" to browsers ("/\\evil" as "//evil"); the
    // query is the client's own and travels as sent.
    FUZZ_CHECK(loc.substr(0, loc.find('?')).find('\\') == std::string::npos);
    // Never protocol-relative or absolute: the redirect stays on this server.
    FUZZ_CHECK(!loc.starts_with("//"));
    FUZZ_CHECK(loc.find("://") == std::string::npos || loc.find('?') < loc.find("://"));
    if (loc[0] == '/') {
      std::string locPath = loc.substr(0, loc.find('?'));
      std::string back;
      FUZZ_CHECK(zm::http::pathDecode(locPath, back));
      checkClean(back);
      // The query travels unchanged.
      if (!ex.req.rawQuery.empty()) {
        FUZZ_CHECK(loc.find('?') != std::string::npos);
        FUZZ_CHECK(loc.substr(loc.find('?') + 1) == ex.req.rawQuery);
      }
    }
  }
  return 0;
}
