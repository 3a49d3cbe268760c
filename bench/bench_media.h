// Media for the benchmarks, made with the system's ffmpeg. Header-only, like tests/loopback.h.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "base/process.h"

namespace zm::bench {

// Runs `ffmpeg -v error -y <args>`; on a failure prints why and returns false.
inline bool ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> a = {"-v", "error", "-y"};
  a.insert(a.end(), args.begin(), args.end());
  RunOutput r = runCombined(Command{"ffmpeg", a, "", {}});
  if (r.error) fprintf(stderr, "ffmpeg failed: %s\n%s\n", r.error->text.c_str(), r.output.c_str());
  return !r.error;
}

}  // namespace zm::bench
