/*
 * Two helpers for what a project save does with its uploads, sharing no state. remuxWebmWithCues
 * runs ffmpeg as a stream copy into a sibling file and falls back to the input whenever that
 * output is unusable. projectMusicName walks a parsed document down edit, music and its fields,
 * and returns "" for any shape it does not expect.
 */
#include "render/project_uploads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "base/process.h"
#include "base/text.h"
#include "core/layout.h"
#include "core/media_input.h"
#include "core/media_tool.h"
#include "core/upload_store.h"

namespace zm {

std::string remuxWebmWithCues(const std::string& inPath) {
  std::string ffmpeg = findFFmpeg();
  // With no ffmpeg the input path comes back as it is, so callers need no check of their own for
  // the tool.
  if (ffmpeg.empty()) return inPath;
  std::string out = inPath + std::string(layout::kCuesSuffix);
  std::vector<std::string> args = {"-y"};
  appendMediaInput(args, MediaRole::Recording, inPath);
  // bitexact: no random track and segment identifiers, so the same take always gives the same
  // bytes and a save that brings it again changes nothing on disk.
  args.insert(args.end(), {"-c", "copy", "-fflags", "+genpts+bitexact", out});
  Command cmd{ffmpeg, std::move(args), "", {}};
  RunOutput run = runWithTimeout(cmd, std::chrono::minutes(3));
  struct stat st;
  // The output counts only when the run reported no error and the file exists with a size above
  // zero; otherwise it is removed so no partial copy stays beside the input.
  if (run.error || ::stat(out.c_str(), &st) != 0 || st.st_size == 0) {
    ::unlink(out.c_str());
    return inPath;
  }
  return out;
}

std::string projectMusicName(std::string_view docText) {
  std::optional<Json> doc = json::parseWhole(docText);
  if (!doc) return "";
  json::Fields top(*doc);
  const Json* edit = top.member("edit");
  if (!top.ok() || edit == nullptr) return "";
  json::Fields e(*edit);
  const Json* music = e.member("music");
  if (!e.ok() || music == nullptr) return "";
  std::string id, file;
  json::Fields m(*music);
  m.str("id", id).str("file", file);
  // The id must equal "file" exactly, letter case included.
  if (!m.ok() || id != "file") return "";
  std::string name = baseName(trimSpace(file));
  // "." and "/" are refused here by name; any other base name must also pass safeFileName.
  if (name == "." || name == "/" || !safeFileName(name)) return "";
  return name;
}

}  // namespace zm
