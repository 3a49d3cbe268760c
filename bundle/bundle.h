// Project bundles: one ".zembo" file (a zip archive) that carries a project folder from one
// workspace to another. It holds a manifest "zembo.json" followed by the folder's top-level
// files; subfolders, preview proxies (rebuilt by the receiving side) and any stale manifest are
// left out.
//
// The export streams the archive as it reads the folder, one file at a time, so nothing of the
// size of the project is ever held or stored. The import unpacks an archive into a new folder
// under projects/, flattening every entry to its last name element, so no entry can land
// outside that folder; the new folder either ends up complete or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/multipart.h"
#include "core/layout.h"
#include "bundle/zip_writer.h"

namespace zm {

// Name of the manifest entry.
inline constexpr std::string_view kBundleManifest = "zembo.json";
// Longest slug, in bytes.
inline constexpr size_t kSlugMax = 60;
// How many numbered folder names an import tries before it gives up.
inline constexpr int kSlugTries = 10000;

// True for the names a bundle leaves out (case-sensitive): names ending in ".proxy.mp4", work
// names (core/work_files.h: files not yet whole, written under a name that no client can give)
// and the manifest's own name. A user's file whose name merely ends like an older version's
// work file ("notas.tmp", "x.part") travels as any other. Folders are left out by the caller.
bool bundleSkip(std::string_view name);

// The folder and file name form of a text: its base name without one trailing ".zembo", lower
// case, every run of characters other than a-z and 0-9 turned into one "-", no "-" at either
// end, at most 60 bytes; "projeto" when nothing is left.
std::string slugFromFilename(std::string_view text);

// The manifest's bytes for a project folder named `folderName`: compact JSON with a final
// newline.
std::string bundleManifest(std::string_view folderName);

// The title an export names its file after: the trimmed "name" of the project document when
// the document is a JSON object whose "name" is a text that is not blank, else the folder's
// base name.
std::string bundleTitle(std::string_view projectDocText, std::string_view folderName);

// Writes the bundle of the project folder `folder` (an absolute path) into `zip` and closes the
// archive. A file that cannot be read is logged ("[bundle] export pulou <name>: <error>") and
// left out, or, when its read fails part-way, kept with a CRC that marks it damaged. Only
// regular files are read (links are followed); pipes, devices and sockets are logged and left
// out without being waited on. Stops early when the client is gone.
void writeProjectBundle(const std::string& folder, ZipWriter& zip);

// The last element of an archive entry's name, with both "/" and "\" taken as separators: the
// name an entry is extracted under.
std::string entryLastElement(std::string_view entryName);

// Room an import leaves free on the workspace's disk beyond what its entries declare.
inline constexpr uint64_t kImportDiskMargin = uint64_t{32} << 20;

// What an import made: the new folder's slug (its name under projects/).
struct BundleImport {
  std::string slug;
};

// Unpacks the uploaded archive into a new folder under `projectsDir` (an absolute path; made
// with its parents when missing). The entries are extracted into a hidden work folder
// (importFolderTemplate), which is then moved to the first free form of
// slugFromFilename(upload.filename): the slug, then "<slug>-2", "<slug>-3", ...; each is claimed
// by the move itself, so two imports never share a folder and a project appears whole or not at
// all; the search gives up after kSlugTries names. Nothing is written when the entries' declared
// sizes exceed the disk's free space less kImportDiskMargin and less what the other imports of
// this process still have to write there, and an entry is stopped when its data runs past its
// declared size. Nothing is written either when two extracted entries flatten to one name. Failures carry the reply's message: the system's text when
// the stored upload cannot be opened, "arquivo .zembo ilegível (zip corrompido?)", "bundle sem
// projeto.json — não parece um projeto do zemlo" (also when that entry is a folder or a link),
// the system's text when a folder cannot be made or moved, or "falha ao extrair <name>:
// <error>" (no space for the entries, a name repeated after flattening, an entry larger than it
// said, a damaged entry; the work folder is then removed with everything in it). Folder entries and skipped names are not
// extracted; names with nothing left to extract under ("..", ".", "") are logged as suspicious
// and skipped. Link entries other than the document become plain files holding the link text.
Result<BundleImport> importBundle(const http::FilePart& upload, const std::string& projectsDir);

}  // namespace zm
