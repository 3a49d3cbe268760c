// The one router: exact and subtree patterns, longest match wins, with the redirects of a
// standard Go-style request multiplexer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/http.h"

namespace zm::http {

class Router {
 public:
  // A pattern ending in "/" matches its whole subtree; any other pattern its exact path only.
  void handle(std::string pattern, Handler h);
  // Limits the bodies that the handler of `pattern` reads whole (Request::bodyCap). A pattern
  // not registered yet is ignored.
  void capBodies(std::string_view pattern, int64_t cap);

  // Dispatches one request:
  // - a path holding "." or ".." segments or doubled "/" is redirected (301) to its cleaned
  //   form, with the same query;
  // - a subtree pattern's path without its final "/" ("/web") is redirected (301) to the path
  //   with it, when no exact pattern claims that path;
  // - otherwise the longest matching pattern's handler runs; no match answers 404.
  void serve(Request& req, Response& res) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
    int64_t bodyCap = -1;
  };
  std::vector<Route> routes_;
};

// Cleans a URL path the way the router compares paths: one leading "/", no "." or ".."
// segments, no doubled "/", a final "/" kept when the input had one.
std::string cleanPath(std::string_view p);

// Method rules of the route table.
// Only POST reaches h; other methods get 405 "use POST".
Handler postOnly(Handler h);
// Only POST reaches h; other methods get 404 "404 page not found".
Handler postElse404(Handler h);

}  // namespace zm::http
