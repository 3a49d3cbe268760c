// The names of the workspace's own files and folders. Every subsystem spells them through
// these constants, so a project written by one is found by the others.
#pragma once

#include <string_view>

namespace zm::layout {

// Folders directly under the workspace root.
inline constexpr std::string_view kProjectsDir = "projects";      // one folder per video project
inline constexpr std::string_view kRecordingsDir = "recordings";  // one folder per call recording
inline constexpr std::string_view kWebDir = "web";                // the front end
inline constexpr std::string_view kPluginsDir = "plugins";
inline constexpr std::string_view kFFmpegDir = ".vexa-ffmpeg";  // the managed ffmpeg copy
inline constexpr std::string_view kWhisperDir = ".whisper";     // speech models
inline constexpr std::string_view kFontsDir = ".vexa-fonts";    // caption fonts
inline constexpr std::string_view kAiAttachDir = ".ai-attach";  // files attached for the assistant

// Files directly under the workspace root.
inline constexpr std::string_view kAiSettingsFile = "ai.json";  // the assistant's settings

// Files inside a project folder.
inline constexpr std::string_view kProjectFile = "projeto.json";
inline constexpr std::string_view kScreenTrack = "tela.webm";
inline constexpr std::string_view kCameraTrack = "camera.webm";

// Suffixes of files derived from a track: its preview proxy and its remux with seek cues.
inline constexpr std::string_view kProxySuffix = ".proxy.mp4";
inline constexpr std::string_view kCuesSuffix = ".cues.webm";

// Files not yet whole (an atomic write's temporary, a download's part file) are named by
// core/work_files.h.

}  // namespace zm::layout
