#include "core/upload_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "core/file_write.h"
#include "core/media_input.h"
#include "core/path_locks.h"
#include "core/work_files.h"

namespace zm {

namespace {

// Copies `in` from its current position to its end into `out`: in the kernel where it can,
// else through a buffer. A failure to read `in` is of kind ReadFailed.
Result<> copyStream(int in, int out) {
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
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osErrorText("read", errno), ErrorKind::ReadFailed);
    }
    auto w = writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n)));
    if (!w) return w;
  }
}

// A pending file in dirAbs holding all of `src`.
Result<PendingFile> filled(const std::string& dirAbs, const StoreSource& src) {
  Result<PendingFile> pending = PendingFile::in(dirAbs, 0644);
  if (!pending) return pending;
  if (Result<> c = src.copyTo(pending->fd()); !c) return std::unexpected(c.error());
  return pending;
}

}  // namespace

// ---- Names -------------------------------------------------------------------------------

std::string fileExt(std::string_view name) {
  for (size_t i = name.size(); i > 0; i--) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(name.substr(i - 1));
  }
  return "";
}

bool safeFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255 || isReservedName(name)) return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string joinRel(std::string_view dirRel, std::string_view name) {
  if (dirRel.empty()) return std::string(name);
  std::string out(dirRel);
  out += '/';
  out += name;
  return out;
}

// ---- ScratchDir ----------------------------------------------------------------------------

ScratchDir::ScratchDir(std::string_view prefix) {
  std::string tmpl = workTempDir() + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr) {
    path_ = tmpl;
  } else {
    error_ = osErrorText("mkdtemp " + tmpl, errno);
  }
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchDir::operator/(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

// ---- Upload functions ----------------------------------------------------------------------

Result<bool> saveMultipartTo(const http::Form& form, std::string_view field, const std::string& dst) {
  const http::FilePart* part = form.file(field);
  if (part == nullptr) return false;
  Result<> w = writeFileWith(dst, 0666, [part](int fd) { return part->writeTo(fd); });
  if (!w) return std::unexpected(w.error());
  return true;
}

bool isMP4File(const std::string& path) {
  // Non-blocking, so a FIFO planted under a media name cannot hang the caller.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return false;
  // An ftyp box holds at least its size, its type and the major brand.
  std::string head = readMediaHead(fd.get());
  return head.size() >= 12 && isMP4Head(head);
}

WorkspacePath resolveUploadDir(const http::Form& form) {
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

StoreSource StoreSource::descriptor(int fd) {
  StoreSource s;
  s.kind_ = Kind::Descriptor;
  s.fd_ = fd;
  return s;
}

StoreSource StoreSource::part(const http::FilePart& part) {
  StoreSource s;
  s.kind_ = Kind::Part;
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
      if (part_->inMemory()) return writeAll(out, part_->data);
      Result<int> in = part_->open();
      if (!in) return fail(in.error().text, ErrorKind::ReadFailed);
      Fd bytes(*in);
      return copyStream(bytes.get(), out);
    }
    case Kind::File: {
      Fd in(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
      if (in.get() < 0) return fail(osErrorText("open " + path_, errno), ErrorKind::ReadFailed);
      return copyStream(in.get(), out);
    }
  }
  return fail("fonte desconhecida");
}

const char kNoFreeNameError[] = "nenhum nome livre";

Result<StoredFile> storeUpload(const std::string& dirAbs, const std::string& dirRel,
                               const std::string& name, const StoreSource& src, bool overwrite) {
  if (!overwrite) return storeUploadFirstFree(dirAbs, dirRel, freeNameCandidates(name), src);
  if (!safeFileName(name)) return fail("nome de arquivo inválido: " + name);
  Result<PendingFile> pending = filled(dirAbs, src);
  if (!pending) return std::unexpected(pending.error());
  std::string target = dirAbs + "/" + name;
  // Replacing a track while a chunk is being written to it would leave the chunk's bytes in the
  // unlinked file: wait for the chunk, whose writer holds the same lock.
  PathLocks::Held track = travaArquivo(target);
  if (Result<> r = pending->replace(target); !r) return std::unexpected(r.error());
  return StoredFile{name, joinRel(dirRel, name)};
}

Result<StoredFile> storeUploadFirstFree(const std::string& dirAbs, const std::string& dirRel,
                                        const std::vector<std::string>& names, const StoreSource& src) {
  if (names.empty()) return fail(kNoFreeNameError, ErrorKind::NoFreeName);
  if (!safeFileName(names.front())) return fail("nome de arquivo inválido: " + names.front());
  Result<PendingFile> pending = filled(dirAbs, src);
  if (!pending) return std::unexpected(pending.error());
  for (const auto& n : names) {
    // Later names are derived from the first; one that grew past what a file name may hold
    // (" (9999)" after a 249-byte name) is as unusable as a taken one, not a fault.
    if (!safeFileName(n)) continue;
    // A name taken, or too long for the file system, is passed over; any other failure is a
    // fault of the folder that no other name would cure.
    Result<bool> placed = pending->placeIfFree(dirAbs + "/" + n);
    if (!placed) return std::unexpected(placed.error());
    if (*placed) return StoredFile{n, joinRel(dirRel, n)};
  }
  return fail(kNoFreeNameError, ErrorKind::NoFreeName);
}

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

}  // namespace zm
