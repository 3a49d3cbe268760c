// H.264 preview proxies of WebM recordings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http.h"

namespace zm {

// The /api/video/proxy handler.
void handleVideoProxy(http::Request& req, http::Response& res);

// The proxy path of a source path: its extension (from the last "." of the last element)
// replaced by ".proxy.mp4". "a/tela.webm" -> "a/tela.proxy.mp4", "b.WEBM" -> "b.proxy.mp4".
std::string proxyRelFor(std::string_view source);

// True when the proxy at `proxyAbs` is a non-empty non-folder whose modification time is not
// before `sourceMtimeNs`.
bool proxyReady(const std::string& proxyAbs, int64_t sourceMtimeNs);

// Builds one proxy with `ffmpeg`: writes its part file (partName), then renames it onto `proxy`. The
// proxy keeps the source's frame times (a late first frame stays late) and, from libx264, an
// H.264 level that fits its size and the source's moving frame rate. Tries the platform's
// hardware encoders, then libx264; on failure returns the last attempt's error
// ("<run error>: <last 500 bytes of output>", "proxy vazio", or the rename's error) and leaves
// no work file and any existing proxy untouched. A built proxy carries the modification time
// that its source had when the build began. The caller holds ffmpegRunMu.
Result<> buildProxy(const std::string& ffmpeg, const std::string& source, const std::string& proxy);

// buildProxy with the hardware encoders given: each entry is one attempt's encoder arguments
// (e.g. {"-c:v", "h264_videotoolbox", "-b:v", "8M"}), tried in order before libx264. The
// three-argument form passes proxyHardwareEncoders().
Result<> buildProxy(const std::string& ffmpeg, const std::string& source, const std::string& proxy,
                    const std::vector<std::vector<std::string>>& hardwareEncoders);

// The background proxy pass over a project folder, on the caller's thread: builds the proxies
// of tela.webm and camera.webm in `projectDirAbs` that are missing or older than their source
// (proxyReady); reports only through the log. The
// executable hands it to core's pregenProxies (core/proxy_pregen.h).
void pregenProxiesNow(const std::string& projectDirAbs);

}  // namespace zm
