// Burned-in captions of a server composition: the ASS v4+ subtitle file, its place in the
// filter graph, and the caption font (Lato) kept in the workspace folder ".vexa-fonts".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/filter_graph.h"
#include "render/render_params.h"

namespace zm {

// Maps a source time onto the output timeline of the kept clips (sorted by start): a time
// inside a cut or before the first clip lands where the next kept stretch begins, a time after
// the last clip at the output's end. An empty list leaves t unchanged.
double srcToOutSec(double t, const std::vector<VideoClip>& clips);

// "H:MM:SS.CC" (hours not padded), rounded to the nearest hundredth; negative times count as 0.
std::string assTime(double seconds);

// A caption as one line of dialogue text: "{" and "}" become "(" and ")" so no override block
// can start; a backslash is followed by U+2060 WORD JOINER so that no "\N", "\n" or "\h"
// escape can form (libass has no way to escape a backslash itself); CR, LF and every other
// control character become spaces (a NUL would end libass's reading of the file); surrounding
// white space is removed.
std::string assEscapeText(std::string_view text);

// A path as a value inside one ffmpeg filter option: "\" -> "\\", ":" -> "\:", "'" -> "\'".
std::string assFilterEscape(std::string_view path);

// Text placed inside a -filter_complex graph: a backslash before each of \ ' [ ] , ; so the
// graph parser hands the text to the filter unchanged (it takes off one level of escaping
// and splits on the others). Ordinary paths pass unchanged.
std::string filterGraphEscape(std::string_view text);

// The "ass" filter's option text: "filename=" + the escaped caption file path, then
// ":fontsdir=" + the escaped folder when fontsDir is not empty. Option-level escaping only.
std::string assFilterOptions(const std::string& captionsPath, const std::string& fontsDir);

// Appends the "ass" filter with option text `options` to the composition's video: the graph
// gets ";" + video label + "ass=" + options (escaped for the graph) + "[outvsub]", and
// "[outvsub]" becomes the video label.
void appendAssFilter(RenderFilter& f, const std::string& options);

// The caption file for an output of w x h pixels (the even canvas size): the script header,
// the "Legenda" style scaled to h (and w for the side margins) and one Dialogue line per
// caption, in the given order, with times moved onto the output timeline; captions with empty
// text or shorter than 0.05 s on the output are left out.
std::string buildCaptionsASS(const std::vector<CaptionSeg>& captions, const std::vector<VideoClip>& clips,
                             int64_t w, int64_t h);

// File name -> download address of the caption fonts ("Lato-Regular.ttf", "Lato-Bold.ttf").
using FontTable = std::vector<std::pair<std::string, std::string>>;
const FontTable& captionFontURLs();

// Makes sure the caption fonts are in <root>/.vexa-fonts, downloading each missing one from
// captionFontURLs() (30 s per request). Returns the folder's absolute path when at least one
// font is there afterwards, else "". Runs one at a time in the process.
std::string ensureCaptionFont();

// ensureCaptionFont over an explicit folder and table (the folder is created with its parents,
// mode 0755). A file present with a size above 0 is never fetched again; a download goes to
// its part file (partName) first and is renamed into place only when whole; a failed one
// leaves nothing.
std::string ensureCaptionFontIn(const std::string& folder, const FontTable& table);

}  // namespace zm
