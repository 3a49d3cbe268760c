// Escaping for ffmpeg's filter graph and for caption text. The graph side is checked against a
// reference reader written here from how ffmpeg reads a graph: tokens end at the graph's
// separators, a backslash takes the next byte as it is, quotes take everything up to the next
// quote, and white space around a token is dropped; the filter's option text is then read the
// same way with ":" between "key=value" pairs. Escaping and then reading gives back the paths.
// Caption text can never open an override block, form an escape or break its line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "render/captions.h"

namespace {

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// One token up to (not including) a byte of `term`; `p` moves past what was read.
std::string getToken(std::string_view& p, std::string_view term) {
  while (!p.empty() && isSpace(p[0])) p.remove_prefix(1);
  std::string out;
  size_t end = 0;  // out's length up to its last byte that was escaped or quoted
  while (!p.empty() && term.find(p[0]) == std::string_view::npos) {
    char c = p[0];
    p.remove_prefix(1);
    if (c == '\\' && !p.empty()) {
      out.push_back(p[0]);
      p.remove_prefix(1);
      end = out.size();
    } else if (c == '\'') {
      while (!p.empty() && p[0] != '\'') {
        out.push_back(p[0]);
        p.remove_prefix(1);
      }
      if (!p.empty()) {
        p.remove_prefix(1);
        end = out.size();
      }
    } else {
      out.push_back(c);
    }
  }
  while (out.size() > end && isSpace(out.back())) out.pop_back();
  return out;
}

struct Filter {
  std::string name, args;
};

// The filters of a graph, in order; false when the text is not a graph.
bool readGraph(std::string_view g, std::vector<Filter>& out) {
  // Skips white space and [link] labels; false on an unclosed label.
  auto skipLabels = [&g] {
    while (!g.empty() && isSpace(g[0])) g.remove_prefix(1);
    while (!g.empty() && g[0] == '[') {
      size_t close = g.find(']');
      if (close == std::string_view::npos) return false;
      g.remove_prefix(close + 1);
      while (!g.empty() && isSpace(g[0])) g.remove_prefix(1);
    }
    return true;
  };
  for (;;) {
    if (!skipLabels()) return false;
    Filter f;
    f.name = getToken(g, "=,;[");
    if (f.name.empty()) return false;
    if (!g.empty() && g[0] == '=') {
      g.remove_prefix(1);
      f.args = getToken(g, "[],;");
    }
    out.push_back(std::move(f));
    if (!skipLabels()) return false;
    if (g.empty()) return true;
    char sep = g[0];
    g.remove_prefix(1);
    if (sep != ',' && sep != ';') return false;
  }
}

bool isKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '/' || c == '.';
}

// "key=value:key=value" as a filter reads its options.
bool readOptions(std::string_view o, std::vector<std::pair<std::string, std::string>>& out) {
  while (!o.empty()) {
    while (!o.empty() && isSpace(o[0])) o.remove_prefix(1);
    size_t k = 0;
    while (k < o.size() && isKeyChar(o[k])) ++k;
    std::string key(o.substr(0, k));
    o.remove_prefix(k);
    while (!o.empty() && isSpace(o[0])) o.remove_prefix(1);
    if (o.empty() || o[0] != '=' || key.empty()) return false;
    o.remove_prefix(1);
    out.emplace_back(key, getToken(o, ":"));
    if (!o.empty()) o.remove_prefix(1);
  }
  return true;
}

bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

void checkCaptionText(std::string_view in) {
  std::string out = zm::assEscapeText(in);
  const std::string joiner = "\u2060";
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    FUZZ_CHECK(c != '{' && c != '}');
    if (c == '\\') FUZZ_CHECK(out.compare(i + 1, joiner.size(), joiner) == 0);
  }
  // Text with nothing to neutralise and nothing around it passes unchanged.
  bool plain = !in.empty() && validUtf8(in) && !isSpace(in.front()) && !isSpace(in.back());
  for (char c : in) {
    unsigned char u = static_cast<unsigned char>(c);
    plain = plain && u >= 0x20 && u != 0x7f && c != '{' && c != '}' && c != '\\' && u < 0x80;
  }
  if (plain) FUZZ_CHECK(out == in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zm::fuzz::Input in(data, size);
  std::string a(in.until('\n'));
  std::string b(in.until('\n'));
  std::string text(in.rest());
  checkCaptionText(text);

  // File names never hold a NUL; the server's paths are absolute: a temporary folder for the
  // caption file, the workspace for the fonts.
  if (a.find('\0') != std::string::npos || b.find('\0') != std::string::npos) return 0;
  std::string captions = "/" + a + "/captions.ass";
  std::string fonts = (in.empty() && b.empty()) ? "" : "/" + b + "/.vexa-fonts";

  zm::RenderFilter f;
  f.filter = "[0:v]null[v0];[0:a]anull[a0]";
  f.videoLabel = "[v0]";
  zm::appendAssFilter(f, zm::assFilterOptions(captions, fonts));
  FUZZ_CHECK(f.videoLabel == "[outvsub]");

  std::vector<Filter> graph;
  FUZZ_CHECK(readGraph(f.filter, graph));
  FUZZ_CHECK(graph.size() == 3);
  FUZZ_CHECK(graph[0].name == "null" && graph[1].name == "anull" && graph[2].name == "ass");
  std::vector<std::pair<std::string, std::string>> opts;
  FUZZ_CHECK(readOptions(graph[2].args, opts));
  FUZZ_CHECK(opts.size() == (fonts.empty() ? 1u : 2u));
  FUZZ_CHECK(opts[0].first == "filename" && opts[0].second == captions);
  if (!fonts.empty()) FUZZ_CHECK(opts[1].first == "fontsdir" && opts[1].second == fonts);
  return 0;
}
