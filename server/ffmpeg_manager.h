// The managed copy of ffmpeg: a static build downloaded on request into
// "<root>/.vexa-ffmpeg/ffmpeg", with progress the front end polls. Which ffmpeg runs is decided
// by findFFmpeg (core/media_tool.h), which prefers this copy once it is in place.
#pragma once

#include <string>

#include "base/http.h"
#include "core/download.h"

namespace zm {

// The ffmpeg download's progress record.
DownloadProgress& ffmpegDl();

// "<root>/.vexa-ffmpeg" and the managed copy "ffmpeg" in it.
std::string ffmpegDir();
std::string ffmpegManaged();

// Where this platform's static ffmpeg build is downloaded from; "" when the platform has none
// (everything but macOS on arm64).
std::string ffmpegURL();

// /api/ffmpeg/status: {"available","done","downloading","error","ready","total"}.
void handleFFmpegStatus(http::Request& req, http::Response& res);
// /api/ffmpeg/download (register behind postOnly): {"ok":true,"ready":true} when ffmpeg is
// found; the platform refusal when there is no source; else starts the download in the
// background (unless one runs) and answers {"downloading":true,"ok":true} at once. When no
// thread can be started the download ends at once with that error and the reply is
// {"message": the error, "ok": false}.
void handleFFmpegDownload(http::Request& req, http::Response& res);

// handleFFmpegDownload with the download source given. Production code passes ffmpegURL() only:
// the source must never come from a client, a setting or the environment, since the file it
// names is then run as ffmpeg.
void serveFFmpegDownload(http::Request& req, http::Response& res, const std::string& sourceURL);

// The download itself, run to its end on the calling thread, after ffmpegDl().begin() succeeded:
// fetches sourceURL into the part file beside the managed copy (partName), counting bytes as
// they reach the file, checks a declared length, renames the part file over the managed copy and makes it
// executable. Any failure removes the part file and ends the record with its message.
void downloadFFmpeg(const std::string& sourceURL);

}  // namespace zm
