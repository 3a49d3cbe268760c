// The one-shot prompt templates as golden files (assistant/testdata/), for the unit tests and
// the integration tests alike. Test-only.
#pragma once

#include <initializer_list>
#include <string>

#include "base/testing_files.h"

namespace zm::testing {

inline std::string golden(const char* name) {
  return readFile(std::string(ZM_SOURCE_DIR) + "/assistant/testdata/" + name);
}

// The golden files hold the templates with their "%s" places; filling must change nothing else.
inline std::string fillGolden(std::string t, std::initializer_list<std::string> values) {
  size_t pos = 0;
  for (const std::string& v : values) {
    pos = t.find("%s", pos);
    t.replace(pos, 2, v);
    pos += v.size();
  }
  return t;
}

}  // namespace zm::testing
