// Video projects: a workspace folder holding the editor's document "projeto.json" and its media.
// Three endpoints: the project listing, the project save and the track server.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/json_text.h"

namespace zm {

// True for a project's working media, which the listing never reports as exported videos:
// preview proxies (*.proxy.mp4), the recording's and a call's own tracks (tela.*, camera.*,
// camera-<n>.mp4, audio-*.mp4, tela-adiada.mp4) and WebM remux outputs (*.cues.webm).
// Letter case is ignored.
bool isProjectWorkingMedia(std::string_view name);

// True for a file the listing reports as an exported video of its project: a name ending in an
// output format's extension (any letter case, core/output_formats.h) that is not working media.
bool isProjectExport(std::string_view name);

// "2024-03-04T05:06:07Z".
std::string rfc3339UTC(time_t t);

// Every video project under the folder rootAbs, one entry per exported video (one entry with
// "hasVideo" false for a project without any), newest "createdAt" first. Unreadable folders and
// documents are passed over. An empty array when there is none.
Json listVideoProjects(const std::string& rootAbs);

// Opens the screen file that a save takes over from the system temporary folder: `path` must
// be absolute and name a regular file, not a link; its real path (links on the way resolved)
// must lie strictly inside the real tempFolder and outside the real workspace; and its first
// bytes must be a recording's (WebM/Matroska or MP4/MOV). Returns the open descriptor (the
// caller closes it) and, through realPath, the file's real path.
Result<int> openTakenScreen(std::string_view path, const std::string& tempFolder,
                            const std::string& workspace, std::string* realPath);

// /api/video/projects (any method): {"ok":true,"projects":[...]} ("projects" null when none).
void handleVideoProjects(http::Request& req, http::Response& res);

// /api/video/track?path=<workspace path> (any method): serves a project's media file with
// ranges and conditional requests; a missing .webm/.mp4 falls back to the sibling with the
// other of the two extensions. 404 "404 page not found" for anything not found.
void handleVideoTrack(http::Request& req, http::Response& res);

// /api/video/project (POST, multipart): stores the screen, optional camera and music and the
// document in the project folder "dir", then builds preview proxies in the background.
void handleVideoProjectSave(http::Request& req, http::Response& res);

}  // namespace zm
