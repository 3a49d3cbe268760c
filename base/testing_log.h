// Test fixture: collects the log lines the process writes while the fixture lives. The logger
// writes each line straight to file descriptor 2, so that descriptor is pointed at a temporary
// file and put back afterwards. Header-only, for tests.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/testing_files.h"

namespace zm::testing {

class LogCapture {
 public:
  LogCapture() : file_(dir_ / "log") {
    fflush(stderr);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~LogCapture() {
    if (saved_ < 0) return;
    fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, stamps included.
  std::string text() const { return readFile(file_); }

  // The lines logged so far, each without its "YYYY/MM/DD HH:MM:SS " stamp.
  std::vector<std::string> lines() const {
    constexpr size_t kStamp = 20;
    std::vector<std::string> out;
    std::istringstream in(readFile(file_));
    for (std::string line; std::getline(in, line);) out.push_back(line.size() >= kStamp ? line.substr(kStamp) : line);
    return out;
  }

 private:
  TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

}  // namespace zm::testing
