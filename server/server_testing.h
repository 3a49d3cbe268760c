// Serves a test exchange through the server's own route table, so that what a route adds around
// its handler (method rules, body caps) is part of what a test sees.
#pragma once

#include "base/http_testing.h"
#include "base/router.h"
#include "server/server_routes.h"

namespace zm::testing {

inline void serveServerRoute(http::testing::Exchange& ex) {
  static const http::Router router = [] {
    http::Router r;
    registerServerRoutes(r);
    return r;
  }();
  router.serve(ex.req, ex.res);
}

}  // namespace zm::testing
