// Test fixture for the capture handlers: a fresh workspace root per test, and a way to call a
// handler in memory.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/http_testing.h"
#include "base/testing_files.h"
#include "core/workspace.h"

namespace zm::testing {

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    setRoot(root_);
  }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  struct Reply {
    int status;
    std::string body;
    std::string type;
  };
  // Runs handler h on one request; the body reaches it `step` bytes per read.
  static Reply call(void (*h)(http::Request&, http::Response&), const std::string& method, const std::string& target,
                    const std::string& body = "", size_t step = 4096) {
    http::testing::Exchange ex(method, target, body, step);
    h(ex.req, ex.res);
    return {ex.sink.status, ex.sink.body, ex.sink.headers.get("Content-Type")};
  }

  TempDir tmp_;
  std::string root_;
};

}  // namespace zm::testing
