// The command line: -port, -root, -no-open, in the usual flag conventions (one or two dashes,
// "-name value" or "-name=value", a switch alone turns it on; parsing stops at the first
// argument that is not a flag, or after "--").
#pragma once

#include <string>
#include <vector>

namespace zm {

struct Flags {
  int port = 5757;
  std::string root;
  bool noOpen = false;
};

struct FlagParse {
  enum Outcome { Ok, Help, Bad } outcome = Ok;
  Flags flags;
  std::string error;  // for Bad: "flag provided but not defined: -x"
};

FlagParse parseFlags(const std::vector<std::string>& args);

// The usage text: each flag with its usage text and default.
std::string usageText(const std::string& program);

}  // namespace zm
