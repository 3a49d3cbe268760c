#include "base/router.h"

#include <utility>

#include "base/files.h"

namespace zm::http {

namespace {

std::string withQuery(std::string_view path, const Request& req) {
  std::string loc = escapeURLPath(path);
  if (!req.rawQuery.empty()) {
    loc.push_back('?');
    loc += req.rawQuery;
  }
  return loc;
}

bool isSubtree(const std::string& pattern) { return !pattern.empty() && pattern.back() == '/'; }

}  // namespace

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string out = cleanSlashPath(p[0] == '/' ? std::string(p) : "/" + std::string(p));
  // A final "/" is meaningful to the router (subtree patterns), so it is kept.
  if (p.back() == '/' && out != "/") out.push_back('/');
  return out;
}

void Router::handle(std::string pattern, Handler h, BodyCap cap) {
  if (pattern.empty()) return;
  for (Route& r : routes_) {
    if (r.pattern == pattern) {
      r.handler = std::move(h);
      r.bodyCap = cap;
      return;
    }
  }
  routes_.push_back(Route{std::move(pattern), std::move(h), cap});
}

void Router::serve(Request& req, Response& res) const {
  const std::string& path = req.path;
  std::string clean = cleanPath(path);

  // "/web" names the "/web/" subtree unless a route claims "/web" itself. Checked on the
  // cleaned path so that "/web/../web" takes one redirect, not two.
  bool exact = false;
  bool subtreeOfSlash = false;
  for (const Route& r : routes_) {
    if (r.pattern == clean) exact = true;
    if (isSubtree(r.pattern) && r.pattern.size() == clean.size() + 1 &&
        r.pattern.compare(0, clean.size(), clean) == 0) {
      subtreeOfSlash = true;
    }
  }
  if (!exact && subtreeOfSlash && clean.back() != '/') {
    redirect(res, withQuery(clean + "/", req));
    return;
  }
  if (clean != path) {
    redirect(res, withQuery(clean, req));
    return;
  }

  const Route* best = nullptr;
  for (const Route& r : routes_) {
    bool match = r.pattern == path ||
                 (isSubtree(r.pattern) && path.size() > r.pattern.size() &&
                  path.compare(0, r.pattern.size(), r.pattern) == 0);
    if (!match) continue;
    // An exact pattern beats every subtree; among subtrees the longest wins.
    if (r.pattern == path) {
      best = &r;
      break;
    }
    if (!best || r.pattern.size() > best->pattern.size()) best = &r;
  }
  if (!best) {
    notFound(res);
    return;
  }
  req.bodyCap = best->bodyCap;
  best->handler(req, res);
}

Handler postOnly(Handler h) {
  return [h = std::move(h)](Request& req, Response& res) {
    if (req.method != "POST") {
      writeText(res, 405, "use POST");
      return;
    }
    h(req, res);
  };
}

Handler postElse404(Handler h) {
  return [h = std::move(h)](Request& req, Response& res) {
    if (req.method != "POST") {
      notFound(res);
      return;
    }
    h(req, res);
  };
}

}  // namespace zm::http
