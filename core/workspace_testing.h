// A test fixture whose workspace root is a fresh folder "ws" under a parent of its own, so a test
// can also see whether anything was written beside the root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing_files.h"
#include "core/workspace.h"

namespace zm::testing {

class WorkspaceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = tmp_.path();
    ws_ = parent_ + "/ws";
    std::filesystem::create_directories(ws_);
    setRoot(ws_);
  }

  std::string at(const std::string& rel) const { return ws_ + "/" + rel; }
  // Every entry beside the workspace root (only "ws" is expected).
  std::vector<std::string> besideRoot() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(parent_)) out.push_back(e.path().filename());
    return out;
  }

  TempDir tmp_;
  std::string parent_, ws_;
};

}  // namespace zm::testing
