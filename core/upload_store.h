// The workspace's upload store: uploaded files (and files made from them) stored in workspace
// folders, request-scoped scratch folders, saving form parts, and the checks on the names that
// clients choose. Every subsystem that keeps an upload stores it here.
//
// Media files run to several gigabytes (an hour of screen recording), so nothing here reads a
// file whole into memory: uploads are streamed from their multipart part or temporary file into
// a temporary file of the target folder and then renamed into place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/multipart.h"
#include "base/text.h"
#include "core/workspace.h"

namespace zm {

// ---- Names -------------------------------------------------------------------------------

// The extension of the last path element, from its last "." with the dot; "" when none.
std::string fileExt(std::string_view name);

// The one check on file names that clients choose (screen, camera, music names), applied after
// they are reduced to base names: false for "", ".", "..", a name holding "/", "\" or NUL, a
// name longer than 255 bytes, and a name reserved for work files (isReservedName). A name that
// passes stays inside the folder it is joined to and is never taken for a work file.
bool safeFileName(std::string_view name);

// A workspace-relative path of `name` in folder `dirRel`: "dir/name", or "name" at the root.
std::string joinRel(std::string_view dirRel, std::string_view name);

// ---- Request-scoped scratch space ---------------------------------------------------------

// A fresh folder "<prefix>XXXXXX" in this process's temporary folder (workTempDir) that is
// removed with everything in it when the object goes away (so on every path out of a request).
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // False when the folder could not be created; error() then tells why.
  bool ok() const { return !path_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
  std::string error_;
};

// ---- Upload functions ----------------------------------------------------------------------

// Copies the first file part of `field` into `dst` (created or truncated, mode 0666 before the
// umask; a plain, non-atomic write). Returns false when the form has no file under `field`,
// true when copied whole, and an error when the copy failed (a partial dst is left in place).
Result<bool> saveMultipartTo(const http::Form& form, std::string_view field, const std::string& dst);

// True when the file opens, holds at least 12 bytes and bytes 4..7 are "ftyp".
bool isMP4File(const std::string& path);

// The project folder of an upload request: the form value "dir", trimmed, resolved inside the
// workspace ("" is the root) and created with its missing parents (mode 0755). ok is false when
// the path is refused (outside the workspace, or in a tool folder: see inToolFolder) or the
// folder cannot be created.
WorkspacePath resolveUploadDir(const http::Form& form);

// Where the bytes of a store come from. The referenced data, file descriptor or part must
// outlive the store call.
class StoreSource {
 public:
  static StoreSource bytes(std::string_view data);
  // The file at `path`, read from its start.
  static StoreSource file(std::string path);
  // An open descriptor, read from its current position to its end (it is not closed).
  static StoreSource descriptor(int fd);
  static StoreSource part(const http::FilePart& part);

  // Writes every byte into the open descriptor `out`. A failure to open or read the source is
  // of kind ErrorKind::ReadFailed, so that callers (and the stores that pass the error on) can
  // tell it from a fault on the writing side.
  Result<> copyTo(int out) const;

 private:
  enum class Kind { Bytes, File, Descriptor, Part };
  Kind kind_ = Kind::Bytes;
  std::string_view data_;
  std::string path_;
  int fd_ = -1;
  const http::FilePart* part_ = nullptr;
};

struct StoredFile {
  std::string name;  // the file name chosen in the folder
  std::string rel;   // joinRel(dirRel, name)
};

// The error text of a store that found every candidate name taken (kind ErrorKind::NoFreeName).
extern const char kNoFreeNameError[];

// How many candidates a free-name search tries before it gives up.
inline constexpr int kFreeNameLimit = 10000;

// Stores `src` as `name` (which must pass safeFileName) in the existing folder dirAbs: the
// bytes go to a temporary file of that folder (mode 0644) that is flushed, renamed into place
// and its folder flushed (a PendingFile, core/file_write.h), so readers see the old file or the
// whole new one, never a part, also after a crash.
// With `overwrite`, an existing file of that name is replaced. Without it, the first free name
// of: name, "base (1)ext", "base (2)ext", ... (kFreeNameLimit candidates in all) is taken, the
// choice and the write being one step: a name that exists, even as a dangling link, is never
// replaced, and two concurrent stores never pick the same name.
// On failure nothing is left in the folder (but for a file whose folder flush failed after the
// rename: that error is returned with the file in place).
Result<StoredFile> storeUpload(const std::string& dirAbs, const std::string& dirRel,
                               const std::string& name, const StoreSource& src, bool overwrite);

// Stores `src` under the first of `names` that is free when the file is put in place (the
// choice and the write are one step, as above). The first name must pass safeFileName; a later
// one that does not (a derived name grown past 255 bytes) counts as taken. All names taken (or
// none given): the error kNoFreeNameError, of kind NoFreeName.
Result<StoredFile> storeUploadFirstFree(const std::string& dirAbs, const std::string& dirRel,
                                        const std::vector<std::string>& names, const StoreSource& src);

// The free-name sequence of `name`: name, then "%s (%d)%s" of base, n, ext for n = 1, 2, ...,
// `limit` names in all ("clip" -> "clip (1)", "a.tar.gz" -> "a.tar (1).gz").
std::vector<std::string> freeNameCandidates(std::string_view name, int limit = kFreeNameLimit);

}  // namespace zm
