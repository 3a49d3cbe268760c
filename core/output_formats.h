// The files a render can end as, one row per format: the name a render request asks for it by,
// the file name's extension, the content type a share announces, the bytes it begins with and
// the ffmpeg demuxers that read it. Every place that names an output, lists exports, publishes
// one or opens one with ffmpeg reads these rows, so a new format is one new row here (and its
// render steps in render/output_steps.h).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace zm {

enum class OutputKind {
  WebM,  // the client's own composite, kept as it is when there is no ffmpeg to transcode it
  MP4,   // every other render, and what a request that names no known format gets
  GIF,   // an animated picture made from the rendered MP4
};

// Bytes that a file begins with: `bytes` at offset `at`. An empty mark is an unused slot.
struct HeadMark {
  size_t at = 0;
  std::string_view bytes;
};

struct OutputFormat {
  OutputKind kind;
  // The render request's "format" value that asks for it, compared exactly; "" when no request
  // can ask for it (the WebM only comes from a client composite that stays as it is).
  std::string_view key;
  std::string_view ext;        // the file name's ending, with the dot, in lower case
  std::string_view shareType;  // the content type a share of the file announces
  // The file's first bytes: it begins like this format when any used mark is there.
  std::array<HeadMark, 2> heads;
  // ffmpeg's demuxer names for it (`ffmpeg -demuxers`), comma-separated, as a
  // -format_whitelist takes them.
  std::string_view demuxers;
};

// Every row, WebM, MP4, GIF in this order (the order in which joined lists name them).
std::span<const OutputFormat> outputFormats();

// The row of `kind`.
const OutputFormat& outputFormat(OutputKind kind);

// The row whose key is exactly `key` ("GIF" is not "gif"); nullptr for any other text, "" included.
const OutputFormat* outputFormatByKey(std::string_view key);

// The row whose extension equals `ext` (with its dot) in any case; nullptr when none does.
const OutputFormat* outputFormatByExt(std::string_view ext);

// The row whose extension ends `name` in any case ("Clip.MP4", "x.webm"); nullptr when none
// does. No extension ends another, so at most one row matches.
const OutputFormat* outputFormatEnding(std::string_view name);

// True when `head`, a file's first bytes, holds the mark's bytes at its offset; an unused mark
// is never there.
bool hasHeadMark(std::string_view head, const HeadMark& mark);

// True when `head`, a file's first bytes, begins like a file of `format`.
bool hasOutputHead(const OutputFormat& format, std::string_view head);

}  // namespace zm
