/*
 * Writes uploaded or generated files into workspace folders without exposing half-written files. A
 * StoreSource says where the bytes come from: memory, a path, an open descriptor or a multipart
 * part. storeUpload and storeUploadFirstFree first fill a hidden PendingFile in the target folder,
 * which is chmodded, copied, fsynced and closed. They then rename it into place, either replacing
 * an existing file or trying freeNameCandidates in order with renameNoReplace. The PendingFile
 * deletes itself unless it was placed. Beside this sit name checks, self-removing scratch folders,
 * an MP4 sniff, a WebM cue remux and the lookup of a project's music file name.
 */
#include "render/uploads.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/json_text.h"
#include "base/process.h"
#include "core/layout.h"
#include "core/media_tool.h"

namespace zm {

namespace {

// Copies `in` from its current position to its end into `out`: in the kernel where it can,
// else through a buffer. A failure to read `in` is of kind ReadFailed.
Result<> copyStream(int in, int out) {
  // Each call moves up to 1 GiB and advances both offsets. A positive count loops again, and 0
  // means the input is exhausted.
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // The kernel reports one errno for both ends. A failed call has moved neither offset, so
    // the buffered copy goes on from the same place and finds out which end is at fault (or
    // simply copies, when the kernel path is not offered for these files).
    break;
  }
  // The fallback uses a 1 MiB buffer. A short read is written out as it is and the loop reads
  // again until read returns 0.
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osErrorText("read", errno), ErrorKind::ReadFailed);
    }
    // A write failure keeps whatever kind writeAll gives it, so callers can tell a bad destination
    // from a bad source, which is ReadFailed.
    auto w = writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!w) return w;
  }
}

// An open temporary file in the target folder, removed unless it was renamed into place.
class PendingFile {
 public:
  // mkostemp replaces the XXXXXX with unique characters and creates the file exclusively. On
  // failure, errno is kept for openError and path_ stays empty, so the destructor unlinks nothing.
  explicit PendingFile(const std::string& dirAbs) {
    std::string tmpl = dirAbs + "/.zm-store-XXXXXX";
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ >= 0) {
      path_ = tmpl;
    } else {
      err_ = errno;
    }
  }
  // The destructor closes the descriptor only if fill did not, and it removes the temporary name
  // unless placed() recorded a successful rename.
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !placed_) ::unlink(path_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const { return fd_; }
  int openError() const { return err_; }
  const std::string& path() const { return path_; }
  void placed() { placed_ = true; }

  // Fills, syncs and closes the file.
  Result<> fill(const StoreSource& src) {
    // mkostemp creates the file readable by its owner only. 0644 gives the stored file ordinary
    // read permission once it is renamed into place.
    if (::fchmod(fd_, 0644) != 0) return fail(osErrorText("chmod " + path_, errno));
    auto c = src.copyTo(fd_);
    if (!c) return c;
    // The data is synced before the caller renames, so the final name never points at contents
    // that are still only in cache.
    if (::fsync(fd_) != 0) return fail(osErrorText("sync " + path_, errno));
    // fd_ is cleared before close, so the destructor never closes the descriptor a second time,
    // even when close reports an error.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(osErrorText("close " + path_, errno));
    return {};
  }

 private:
  int fd_ = -1;
  int err_ = 0;
  std::string path_;
  bool placed_ = false;
};

// A creation failure is reported with the errno saved by the constructor; otherwise the file is
// filled.
Result<> prepare(PendingFile& pending, const std::string& dirAbs, const StoreSource& src) {
  if (pending.fd() < 0) return fail(osErrorText("create in " + dirAbs, pending.openError()));
  return pending.fill(src);
}

}  // namespace

// ---- Names -------------------------------------------------------------------------------

std::string fileExt(std::string_view name) {
  // The scan runs backwards and stops at the first '/'. So "x.tar.gz" gives ".gz", "a.b/c" gives
  // "", and ".bashrc" gives ".bashrc", the whole name.
  for (size_t i = name.size(); i > 0; i--) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(name.substr(i - 1));
  }
  return "";
}

bool safeFileName(std::string_view name) {
  // The limit is 255 bytes. The three-character view is needed so the NUL counts as a forbidden
  // character rather than ending the literal.
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string joinRel(std::string_view dirRel, std::string_view name) {
  // With an empty folder the name comes back bare, with no leading '/'.
  if (dirRel.empty()) return std::string(name);
  std::string out(dirRel);
  out += '/';
  out += name;
  return out;
}

// ---- ScratchDir ----------------------------------------------------------------------------

ScratchDir::ScratchDir(std::string_view prefix) {
  std::string tmpl = tempDir() + "/" + std::string(prefix) + "XXXXXX";
  // On failure path_ stays empty, and the destructor then removes nothing.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
  // left behind.
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

// ---- Upload functions ----------------------------------------------------------------------

Result<bool> saveMultipartTo(const http::Form& form, std::string_view field, const std::string& dst) {
  const http::FilePart* part = form.file(field);
  // A missing field gives false, not an error, so callers can tell "not sent" from "failed to
  // save".
  if (part == nullptr) return false;
  int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(osErrorText("open " + dst, errno));
  auto w = part->writeTo(fd);
  // A close error is reported only when the write succeeded; otherwise the write's error wins. A
  // partly written dst is left in place.
  if (::close(fd) != 0 && w) return fail(osErrorText("close " + dst, errno));
  if (!w) return std::unexpected(w.error());
  return true;
}

bool isMP4File(const std::string& path) {
  // Non-blocking, so a FIFO planted under a media name cannot hang the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char head[12];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // All 12 bytes must be present, and bytes 4 to 7 must read "ftyp", the type of the leading box
  // in an MP4 file.
  return got == sizeof head && memcmp(head + 4, "ftyp", 4) == 0;
}

WorkspacePath resolveUploadDir(const http::Form& form) {
  // The result is an empty WorkspacePath when the relative folder is refused, lies in the tool
  // folder, or cannot be created.
  WorkspacePath wp = safeRel(trimSpace(form.value("dir")));
  if (!wp.ok) return wp;
  if (inToolFolder(wp.rel)) return WorkspacePath{};
  if (!makeDirs(wp.abs)) return WorkspacePath{};
  return wp;
}

StoreSource StoreSource::bytes(std::string_view data) {
  StoreSource s;
  s.kind_ = Kind::Bytes;
  s.data_ = data;
  return s;
}

StoreSource StoreSource::file(std::string path) {
  StoreSource s;
  s.kind_ = Kind::File;
  s.path_ = std::move(path);
  return s;
}

// copyTo reads from the descriptor's current position and leaves it open; the caller keeps
// ownership.
StoreSource StoreSource::descriptor(int fd) {
  StoreSource s;
  s.kind_ = Kind::Descriptor;
  s.fd_ = fd;
  return s;
}

StoreSource StoreSource::part(const http::FilePart& part) {
  StoreSource s;
  s.kind_ = Kind::Part;
  // Only a pointer to the part is kept, so the part must outlive this source.
  s.part_ = &part;
  return s;
}

Result<> StoreSource::copyTo(int out) const {
  switch (kind_) {
    case Kind::Bytes:
      return writeAll(out, data_);
    case Kind::Descriptor:
      return copyStream(fd_, out);
    case Kind::Part: {
      // Parts held in memory are written directly. Others are opened, copied and closed, and an
      // open failure counts as a read fault.
      if (part_->inMemory()) return writeAll(out, part_->data);
      Result<int> in = part_->open();
      if (!in) return fail(in.error().text, ErrorKind::ReadFailed);
      auto r = copyStream(*in, out);
      ::close(*in);
      return r;
    }
    case Kind::File: {
      int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (in < 0) return fail(osErrorText("open " + path_, errno), ErrorKind::ReadFailed);
      auto r = copyStream(in, out);
      ::close(in);
      return r;
    }
  }
  // Every Kind returns inside the switch; this line only satisfies the compiler.
  return fail("fonte desconhecida");
}

const char kNoFreeNameError[] = "nenhum nome livre";

Result<StoredFile> storeUpload(const std::string& dirAbs, const std::string& dirRel,
                               const std::string& name, const StoreSource& src, bool overwrite) {
  // Without overwrite, the work goes to the first-free search over the name and its numbered
  // variants.
  if (!overwrite) return storeUploadFirstFree(dirAbs, dirRel, freeNameCandidates(name), src);
  if (!safeFileName(name)) return fail("nome de arquivo inválido: " + name);
  PendingFile pending(dirAbs);
  auto p = prepare(pending, dirAbs, src);
  if (!p) return std::unexpected(p.error());
  std::string target = dirAbs + "/" + name;
  // rename atomically replaces any existing file of that name, so readers see either the old or
  // the new contents.
  if (::rename(pending.path().c_str(), target.c_str()) != 0)
    return fail(osErrorText("rename " + target, errno));
  pending.placed();
  return StoredFile{name, joinRel(dirRel, name)};
}

Result<StoredFile> storeUploadFirstFree(const std::string& dirAbs, const std::string& dirRel,
                                        const std::vector<std::string>& names, const StoreSource& src) {
  if (names.empty()) return fail(kNoFreeNameError, ErrorKind::NoFreeName);
  // Only the first name is a caller fault when invalid; later ones are derived from it and are
  // skipped instead.
  if (!safeFileName(names.front())) return fail("nome de arquivo inválido: " + names.front());
  // The temporary file is written once, before any name is tried, so each attempt below is only a
  // rename.
  PendingFile pending(dirAbs);
  auto p = prepare(pending, dirAbs, src);
  if (!p) return std::unexpected(p.error());
  for (const auto& n : names) {
    // Later names are derived from the first; one that grew past what a file name may hold
    // (" (9999)" after a 249-byte name) is as unusable as a taken one, not a fault.
    if (!safeFileName(n)) continue;
    std::string target = dirAbs + "/" + n;
    // renameNoReplace returns 0 on success or an errno value, and it never replaces a taken name.
    int err = renameNoReplace(pending.path(), target);
    if (err == 0) {
      pending.placed();
      return StoredFile{n, joinRel(dirRel, n)};
    }
    // A name too long for the file system is as unusable as a taken one; anything else is a
    // fault of the folder that no other name would cure.
    if (err != EEXIST && err != ENAMETOOLONG) return fail(osErrorText("rename " + target, err));
  }
  return fail(kNoFreeNameError, ErrorKind::NoFreeName);
}

// For "clip.webm" with limit 3, the result is "clip.webm", "clip (1).webm" and "clip (2).webm".
// For "notes" the second name is "notes (1)".
std::vector<std::string> freeNameCandidates(std::string_view name, int limit) {
  std::vector<std::string> out;
  if (limit <= 0) return out;
  out.reserve(static_cast<size_t>(limit));
  out.emplace_back(name);
  std::string ext = fileExt(name);
  std::string base(name.substr(0, name.size() - ext.size()));
  for (int n = 1; n < limit; n++) {
    char num[24];
    snprintf(num, sizeof num, " (%d)", n);
    out.push_back(base + num + ext);
  }
  return out;
}

std::string remuxWebmWithCues(const std::string& inPath) {
  std::string ffmpeg = findFFmpeg();
  // Without ffmpeg the input is returned unchanged, so callers always get a usable path.
  if (ffmpeg.empty()) return inPath;
  std::string out = inPath + std::string(layout::kCuesSuffix);
  // This is a stream copy with regenerated timestamps into inPath plus kCuesSuffix. -y lets a
  // leftover output from an earlier run be overwritten.
  Command cmd{ffmpeg, {"-y", "-i", inPath, "-c", "copy", "-fflags", "+genpts", out}, "", {}};
  RunOutput run = runWithTimeout(cmd, std::chrono::minutes(3));
  struct stat st;
  // A run that failed, timed out after three minutes or produced no bytes has its output deleted,
  // and the input path is returned. The input is never removed here.
  if (run.error || ::stat(out.c_str(), &st) != 0 || st.st_size == 0) {
    ::unlink(out.c_str());
    return inPath;
  }
  return out;
}

std::string projectMusicName(std::string_view docText) {
  // The result is non-empty only for edit.music with id "file". It is the base name of the trimmed
  // file value, and it must pass safeFileName. Any other shape gives "".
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
  if (!m.ok() || id != "file") return "";
  std::string name = baseName(trimSpace(file));
  if (name == "." || name == "/" || !safeFileName(name)) return "";
  return name;
}

}  // namespace zm
