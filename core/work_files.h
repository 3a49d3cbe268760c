// Work files: what a writer keeps under a name of its own until the result is whole, and the
// one place that makes and recognises those names. Every writer takes its work name from here,
// so the bundle rule, the project listing and the start-up sweep know every one of them:
//   ".zm-tmp-<name>"       an atomic replace of <name> (core/file_write)
//   ".zm-store-XXXXXX"     a stored upload before it takes its free name (core/upload_store)
//   ".zm-out-<name>"       a tool's output before it is renamed over <name>
//   ".zm-part-<name>"      a download or a preview proxy being built; downloads resume from it
//   ".zm-import-XXXXXX"    the folder a bundle import extracts into
// All of them begin with the work marker ".zm-", which no client may use: the workspace path
// rules (core/workspace) and the file-name check (core/upload_store) refuse any name that begins
// with it, in any letter case. So a name of one of these shapes was made by this program, and a
// user's file is never taken for one, whatever its name ("notas.tmp", "x.part" are plain files).
// Besides, each server keeps its request-scoped temporary files (multipart spills, scratch
// folders) under a folder of its own in the system temporary folder, named after its process,
// so that what a killed server left there can be told from what a live one uses.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zm {

// ---- The marker -------------------------------------------------------------------------------

// The first bytes of every work name, and of the workspace lock file.
inline constexpr std::string_view kWorkMarker = ".zm-";

// True when the path element `name` begins with the work marker, letters compared without
// regard to case (the volumes of one target platform ignore it; the marker holds no letter
// that another script folds to). Such a name is reserved: no client may name a file so.
bool isReservedName(std::string_view name);

// ---- Making work names ----------------------------------------------------------------------
// Each keeps the folder part of its argument and names a sibling in the same folder. The
// element made from a target's name keeps that name's extension last, since tools pick their
// output format by it; a name too long for the file system with the marker in front is cut
// and marked with a hash of the whole name, so distinct targets keep distinct work names.

// ".zm-tmp-<name>" beside dst.
std::string tempBeside(std::string_view dst);
// "<dir>/.zm-store-XXXXXX": a template for mkstemp.
std::string storeTemplate(std::string_view dir);
// ".zm-out-<name>" beside the path `out` ("r/camera.mp4" -> "r/.zm-out-camera.mp4").
std::string toolOutputName(std::string_view out);
// ".zm-part-<name>" beside target.
std::string partName(std::string_view target);
// "<dir>/.zm-import-XXXXXX": a template for mkdtemp.
std::string importFolderTemplate(std::string_view dir);

// ---- Recognising them -----------------------------------------------------------------------

enum class WorkName {
  None,          // not a work name
  Scratch,       // a file nothing picks up again once its writer is gone
  Resumable,     // a part file: a later download continues from it
  ImportFolder,  // a bundle import's folder (a work name only for a folder)
};

// What the last element `name` is as a work name, by its shape alone: only the shapes made
// above count, spelled exactly as made (a reserved name of another shape, or in capitals, is
// none of ours).
WorkName workNameOf(std::string_view name);
// True for every work name shape.
inline bool isWorkName(std::string_view name) { return workNameOf(name) != WorkName::None; }

// ---- Start-up ---------------------------------------------------------------------------------

// Removes what writers cut short by a crash left in the workspace `root`: scratch files and
// import folders in the root, in projects/ and recordings/, and in each folder directly under
// these two (links are never followed). Part files stay. Each removal is logged.
// Names that older versions gave their work files ("x.tmp", "x.tmp.mp4", "x.part",
// ".importando-…") stay too: clients could make those names, so such a file may be a user's.
// For start-up, once the workspace is held (holdWorkspace), before any request is served.
void sweepWorkFiles(const std::string& root);

// The file in the workspace root whose lock marks the workspace as served.
inline constexpr std::string_view kWorkspaceLockFile = ".zm-lock";

// Whether this process serves the workspace (holdWorkspace).
struct WorkspaceHold {
  enum Outcome {
    Held,           // this process holds the workspace until it ends
    HeldElsewhere,  // another live process serves it; detail: its process id, "" when unknown
    Unlockable,     // the lock could not be taken at all; detail: the system's text
  };
  Outcome outcome = Unlockable;
  std::string detail;
};

// Takes the lock that makes this process the workspace's one server: an exclusive advisory
// lock (flock) on "<root>/.zm-lock", created when missing, held until the process ends (the
// descriptor is never closed, nor passed to child processes); the kernel drops it when the
// process dies, however it dies, so a crash never locks the workspace out. The holder writes
// its process id into the file; a refused start writes nothing. `root` must exist.
WorkspaceHold holdWorkspace(const std::string& root);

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
