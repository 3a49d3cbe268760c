/*
 * Holds the output rows in one constant table. Each lookup scans that table in order, by kind, by
 * exact key, by extension or by file-name ending, and the head checks compare a row's marks with a
 * file's first bytes.
 */
#include "core/output_formats.h"

#include "base/text.h"

namespace zm {

namespace {

// A share announces a video or a picture; the WebM goes as a video like the MP4.
constexpr OutputFormat kFormats[] = {
    {OutputKind::WebM, "", ".webm", "video/mp4", {{{0, "\x1a\x45\xdf\xa3"}}}, "matroska,webm"},
    {OutputKind::MP4, "mp4", ".mp4", "video/mp4", {{{4, "ftyp"}}}, "mov,mp4"},
    {OutputKind::GIF, "gif", ".gif", "image/gif", {{{0, "GIF87a"}, {0, "GIF89a"}}}, "gif"},
};

// The size test runs first so that substr never starts before the string: "gif" against ".gif" is
// false, not an error.
bool endsWithFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equalFoldAscii(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

std::span<const OutputFormat> outputFormats() { return kFormats; }

const OutputFormat& outputFormat(OutputKind kind) {
  for (const OutputFormat& f : kFormats) {
    if (f.kind == kind) return f;
  }
  return kFormats[0];  // not reached: every kind has its row
}

const OutputFormat* outputFormatByKey(std::string_view key) {
  // The WebM row's key is empty, so without this check an empty request value would select it.
  if (key.empty()) return nullptr;
  for (const OutputFormat& f : kFormats) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

const OutputFormat* outputFormatByExt(std::string_view ext) {
  for (const OutputFormat& f : kFormats) {
    if (equalFoldAscii(ext, f.ext)) return &f;
  }
  return nullptr;
}

const OutputFormat* outputFormatEnding(std::string_view name) {
  for (const OutputFormat& f : kFormats) {
    if (endsWithFold(name, f.ext)) return &f;
  }
  return nullptr;
}

bool hasHeadMark(std::string_view head, const HeadMark& mark) {
  // An unused slot has empty bytes and must not match every head; the MP4 mark needs at least 8
  // bytes, because "ftyp" sits at offset 4.
  return !mark.bytes.empty() && head.size() >= mark.at + mark.bytes.size() &&
         head.substr(mark.at, mark.bytes.size()) == mark.bytes;
}

bool hasOutputHead(const OutputFormat& format, std::string_view head) {
  for (const HeadMark& m : format.heads) {
    if (hasHeadMark(head, m)) return true;
  }
  return false;
}

}  // namespace zm
