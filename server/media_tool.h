// Finding ffmpeg, and the one lock that lets only one heavy media pass run at a time.
#pragma once

#include <mutex>
#include <string>

namespace zm {

// The managed copy "<root>/.vexa-ffmpeg/ffmpeg" when it is a non-empty file, else the tool
// lookup for "ffmpeg"; "" when ZV_NO_FFMPEG is set (non-empty) or nothing is found.
std::string findFFmpeg();

// Held around every preview-proxy build and the render's ffmpeg pass and GIF pass.
std::mutex& ffmpegRunMu();

}  // namespace zm
