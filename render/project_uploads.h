// What a video project does to its uploads besides storing them (core/upload_store.h): seek
// cues for a browser's WebM, and the music file that a project document names.
#pragma once

#include <string>
#include <string_view>

namespace zm {

// Adds seek cues to a WebM file with an ffmpeg stream copy into "<inPath>.cues.webm" (beside
// the input, so inputs belong in scratch folders). Returns the path to use: the output, or
// inPath when there is no ffmpeg or the copy failed, timed out (3 minutes) or came out empty
// (a failed output is deleted). Never fails. The copy is deterministic and idempotent: the same
// input, or an output of an earlier copy, gives the same bytes.
std::string remuxWebmWithCues(const std::string& inPath);

// The music file name of a project document: when "edit"."music"."id" is exactly "file", the
// base name of the trimmed "edit"."music"."file". "" when the text does not read as such a
// document, for another "id", and for a name that safeFileName refuses.
std::string projectMusicName(std::string_view docText);

}  // namespace zm
