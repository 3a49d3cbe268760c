// The one router: exact and subtree patterns, longest match wins. A path that is not in its
// clean form, or a subtree's root without its final "/", is redirected (301) rather than served.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/http.h"

namespace zm::http {

class Router {
 public:
  // A pattern ending in "/" matches its whole subtree; any other pattern its exact path only.
  // `cap` limits the bodies its handler reads whole (Request::bodyCap).
  void handle(std::string pattern, Handler h, BodyCap cap = {});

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
    BodyCap bodyCap;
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
