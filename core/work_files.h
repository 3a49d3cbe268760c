// Work files: what a writer keeps under a name of its own until the result is whole, and the
// one place that makes and recognises those names. Every writer takes its work name from here,
// so the bundle rule, the project listing and the start-up sweep know every one of them:
//   "<dst>.tmp"            an atomic replace of dst (core/file_write)
//   ".zm-store-XXXXXX"     a stored upload before it takes its free name (core/upload_store)
//   "<stem>.tmp<ext>"      a tool's output before it is renamed over "<stem><ext>"
//   "<target>.part"        a download or a preview proxy being built; downloads resume from it
//   ".importando-XXXXXX"   the folder a bundle import extracts into
// Besides, each server keeps its request-scoped temporary files (multipart spills, scratch
// folders) under a folder of its own in the system temporary folder, named after its process,
// so that what a killed server left there can be told from what a live one uses.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zm {

// ---- Making work names ----------------------------------------------------------------------

// "<dst>.tmp".
std::string tempBeside(std::string_view dst);
// "<dir>/.zm-store-XXXXXX": a template for mkstemp.
std::string storeTemplate(std::string_view dir);
// "<stem>.tmp<ext>" of the path `out` ("x.mp4" -> "x.tmp.mp4"; "x" -> "x.tmp"): the extension
// stays last, since tools pick their output format by it.
std::string toolOutputName(std::string_view out);
// "<target>.part".
std::string partName(std::string_view target);
// "<dir>/.importando-XXXXXX": a template for mkdtemp.
std::string importFolderTemplate(std::string_view dir);

// ---- Recognising them -----------------------------------------------------------------------

enum class WorkName {
  None,          // not a work name
  Scratch,       // a file nothing picks up again once its writer is gone
  Resumable,     // a ".part" file: a later download continues from it
  ImportFolder,  // a bundle import's folder (a work name only for a folder)
};

// What the last element `name` is as a work name, by its shape alone (case-sensitive).
WorkName workNameOf(std::string_view name);
// True for every work name shape.
inline bool isWorkName(std::string_view name) { return workNameOf(name) != WorkName::None; }

// ---- Start-up ---------------------------------------------------------------------------------

// Removes what writers cut short by a crash left in the workspace `root`: scratch files and
// import folders in the root, in projects/ and recordings/, and in each folder directly under
// these two (links are never followed). Resumable ".part" files stay. Each removal is logged.
// For start-up, before any request is served.
void sweepWorkFiles(const std::string& root);

// The name prefix of the per-process folders in the system temporary folder.
inline constexpr std::string_view kProcessTempPrefix = "zemlo-";

// Makes this process's folder "<tempRoot>/zemlo-<pid>-<start time>" (mode 0700) and hands it to
// base/files as the process's work temporary folder (setWorkTempDir). Fails when the process's
// start time cannot be read or the folder cannot be made.
Result<std::string> makeProcessTempDir(const std::string& tempRoot);

// Removes the per-process folders under `tempRoot` whose process is gone: no process with that
// id, or one started at another time (the id taken again). A live server's folder, this one's
// included, is never touched. Only a removal that fails is logged.
void sweepProcessTempDirs(const std::string& tempRoot);

}  // namespace zm
