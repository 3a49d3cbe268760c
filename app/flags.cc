/*
 * Reads the argument list in order into a Flags value. A flag takes one or two dashes, and its
 * value follows "=" or comes as the next argument. Help returns at once, and the first error stops
 * parsing with a message in FlagParse. Integers and booleans go through parseInt and parseBool.
 * Parsing ends quietly at the first argument that is not a flag, or at "--", leaving the rest
 * unread.
 */
#include "app/flags.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace zm {

namespace {
// Underscores are removed first, so "8_080" reads as 8080. Base 0 lets strtoll take "0x10" as 16
// and a leading 0 as octal. The whole text must be used and the value must fit an int, else the
// result is false and out is left untouched.
bool parseInt(const std::string& s, int& out) {
  if (s.empty()) return false;
  std::string digits;
  for (char c : s)
    if (c != '_') digits.push_back(c);
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(digits.c_str(), &end, 0);
  if (errno != 0 || !end || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// Only these spellings count; anything else, including an empty value, is rejected.
bool parseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}
}  // namespace

FlagParse parseFlags(const std::vector<std::string>& args) {
  FlagParse r;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is shorter than 2, so it ends parsing just like a word with no leading dash.
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag argument ends parsing
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string name = a.substr(dashes);
    // Rejects forms such as "---x", "-=x" and "--=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.outcome = FlagParse::Bad;
      r.error = "bad flag syntax: " + a;
      return r;
    }
    std::string value;
    bool hasValue = false;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // Help wins over flags read before it and ignores any value given with it.
    if (name == "h" || name == "help") {
      r.outcome = FlagParse::Help;
      return r;
    }
    if (name == "no-open") {
      // A bare -no-open turns the switch on. Its value can come only after "=", so "-no-open
      // false" leaves "false" as the first non-flag and parsing stops there.
      bool b = true;
      if (hasValue && !parseBool(value, b)) {
        r.outcome = FlagParse::Bad;
        r.error = "invalid boolean value \"" + value + "\" for -no-open: parse error";
        return r;
      }
      r.flags.noOpen = b;
      continue;
    }
    if (name != "port" && name != "root") {
      r.outcome = FlagParse::Bad;
      r.error = "flag provided but not defined: -" + name;
      return r;
    }
    // Without "=", the next argument is taken as the value even when it starts with a dash: "-root
    // -x" sets root to "-x".
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        r.outcome = FlagParse::Bad;
        r.error = "flag needs an argument: -" + name;
        return r;
      }
      value = args[++i];
    }
    if (name == "root") {
      r.flags.root = value;
    } else if (!parseInt(value, r.flags.port)) {
      r.outcome = FlagParse::Bad;
      r.error = "invalid value \"" + value + "\" for flag -port: parse error";
      return r;
    }
  }
  return r;
}

std::string usageText(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -no-open\n"
         "    \tnão abrir o navegador\n"
         "  -port int\n"
         "    \tporta do servidor (default 5757)\n"
         "  -root string\n"
         "    \traiz do workspace (padrão: pasta do executável)\n";
}

}  // namespace zm
