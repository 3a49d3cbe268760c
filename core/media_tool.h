// Finding ffmpeg and ffprobe, and the one lock that lets only one heavy media pass run at a time.
#pragma once

#include <mutex>
#include <string>

namespace zm {

// The managed copy "<root>/.vexa-ffmpeg/ffmpeg" when it is a non-empty file, else the tool
// lookup for "ffmpeg"; "" when ZV_NO_FFMPEG is set (non-empty) or nothing is found.
std::string findFFmpeg();

// The ffprobe that goes with `ffmpeg`: the entry "ffprobe" in ffmpeg's folder when one exists
// (of any kind), else the tool lookup for "ffprobe". For an empty `ffmpeg` (none was found) it
// is the tool lookup alone; a caller that must not probe without ffmpeg checks that first.
// "" when nothing is found.
std::string ffprobeBeside(const std::string& ffmpeg);

// Held around every preview-proxy build and the render's ffmpeg pass and GIF pass.
std::mutex& ffmpegRunMu();

}  // namespace zm
