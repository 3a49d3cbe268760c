#include "bundle/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "core/work_files.h"

namespace zm {

namespace {

// Files are read, and archive entries extracted, in pieces of this size.
constexpr size_t kCopyPiece = size_t{1} << 20;

// Why a file was not added: `skipSilently` for folders, which a bundle never holds.
struct AddOutcome {
  bool skipSilently = false;
};

// Adds the file `name` of `folder` to the archive. Reads at most the size the file had when
// opened, so the entry's header stays true to a file that grows meanwhile.
Result<AddOutcome> addFile(const std::string& folder, const std::string& name, ZipWriter& zip,
                           std::vector<char>& buf) {
  std::string path = folder + "/" + name;
  // stat first: a pipe or a device is never opened, so nothing can block or be triggered.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(osErrorText("stat " + path, errno));
  if (S_ISDIR(st.st_mode)) return AddOutcome{.skipSilently = true};
  if (!S_ISREG(st.st_mode)) return fail(path + ": não é um arquivo comum");
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return fail(osErrorText("open " + path, errno));
  // The name may have been replaced between stat and open; what was opened is what counts.
  if (::fstat(fd.get(), &st) != 0) return fail(osErrorText("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return AddOutcome{.skipSilently = true};
    return fail(path + ": não é um arquivo comum");
  }

  ZipEntryInfo info;
  info.name = name;
  info.hasTime = true;
  info.mtime = st.st_mtim.tv_sec;
  info.hasMode = true;
  info.mode = st.st_mode;
  info.sizeHint = st.st_size;
  if (Result<> r = zip.begin(info); !r) return std::unexpected(r.error());
  uint64_t left = static_cast<uint64_t>(st.st_size);
  while (left > 0) {
    ssize_t n = ::read(fd.get(), buf.data(), std::min<uint64_t>(left, buf.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      (void)zip.end(true);
      return fail(osErrorText("read " + path, err));
    }
    if (n == 0) break;  // the file shrank while being read: it ends here
    left -= static_cast<uint64_t>(n);
    if (Result<> r = zip.write(std::string_view(buf.data(), static_cast<size_t>(n))); !r) {
      (void)zip.end(true);
      return std::unexpected(r.error());
    }
  }
  fd.reset();
  if (Result<> r = zip.end(); !r) return std::unexpected(r.error());
  return AddOutcome{};
}

bool isFolderEntry(zip_t* za, zip_uint64_t i, std::string_view name) {
  if (!name.empty() && name.back() == '/') return true;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0) return false;
  if (opsys == ZIP_OPSYS_UNIX) return S_ISDIR(attr >> 16);
  if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) return (attr & 0x10) != 0;
  return false;
}

// An entry the import extracts: its index, the name it lands under and its declared size.
struct Planned {
  zip_uint64_t index;
  std::string last;
  uint64_t size;
};

// Bytes that may still be written on the file system holding `path` by an unprivileged process;
// nullopt when that cannot be read.
std::optional<uint64_t> freeBytes(const std::string& path) {
  struct statvfs vs;
  if (::statvfs(path.c_str(), &vs) != 0) return std::nullopt;
  return static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
}

// Bytes promised to the imports running in this process, per file system: what each declared
// and has not written yet. Every import weighs its own size against the free space less these
// promises, so imports that each fit cannot together fill the disk.
class DiskPromises {
 public:
  // A promise of `bytes` on one file system, kept until it is written or dropped.
  class Held {
   public:
    Held(DiskPromises* owner, dev_t dev, uint64_t bytes) : owner_(owner), dev_(dev), left_(bytes) {}
    Held(Held&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), dev_(o.dev_), left_(o.left_) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (owner_) owner_->release(dev_, left_);
    }
    // `n` bytes of the promise are now on the disk, counted in its free space.
    void wrote(uint64_t n) {
      n = std::min(n, left_);
      left_ -= n;
      if (owner_) owner_->release(dev_, n);
    }

   private:
    DiskPromises* owner_;
    dev_t dev_;
    uint64_t left_;
  };

  // Promises the planned entries' sizes on the file system of `dir`, or fails with the reply's
  // message when the free space less kImportDiskMargin and the other promises cannot hold them.
  // Without a readable free space nothing is checked (and nothing promised).
  Result<Held> promise(const std::string& dir, const std::vector<Planned>& plan) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return Held(nullptr, 0, 0);
    std::lock_guard lock(mu_);
    std::optional<uint64_t> free = freeBytes(dir);
    if (!free) return Held(nullptr, 0, 0);
    uint64_t& promised = promised_[st.st_dev];
    uint64_t room = *free > kImportDiskMargin ? *free - kImportDiskMargin : 0;
    room = room > promised ? room - promised : 0;
    uint64_t total = 0;
    for (const Planned& p : plan) {
      total = p.size > UINT64_MAX - total ? UINT64_MAX : total + p.size;
      if (total > room) {
        return fail("falha ao extrair " + p.last + ": sem espaço em disco (o projeto ocupa " + std::to_string(total) +
                    " bytes ou mais; livres " + std::to_string(room) + ")");
      }
    }
    promised += total;
    return Held(this, st.st_dev, total);
  }

 private:
  void release(dev_t dev, uint64_t n) {
    std::lock_guard lock(mu_);
    uint64_t& promised = promised_[dev];
    promised -= std::min(n, promised);
  }

  std::mutex mu_;
  std::map<dev_t, uint64_t> promised_;
};

DiskPromises& importPromises() {
  static DiskPromises* promises = new DiskPromises();  // imports may outlive main
  return *promises;
}

// Copies entry i into `target`, a new regular file (never a link, never through one). An entry
// whose data runs past its `declared` size is stopped there: the sizes were what the free space
// was checked against.
Result<> extractEntry(zip_t* za, zip_uint64_t i, const std::string& target, uint64_t declared,
                      std::vector<char>& buf, DiskPromises::Held& room) {
  zip_file_t* zf = zip_fopen_index(za, i, 0);
  if (!zf) return fail(zip_strerror(za));
  Result<> out = writeFileWith(
      target, 0666,
      [&](int fd) -> Result<> {
        uint64_t written = 0;
        for (;;) {
          zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
          if (n < 0) return fail(zip_file_strerror(zf));
          if (n == 0) return {};
          written += static_cast<uint64_t>(n);
          if (written > declared)
            return fail("conteúdo maior que o tamanho declarado (" + std::to_string(declared) + " bytes)");
          if (Result<> w = writeAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)), "write " + target); !w)
            return w;
          room.wrote(static_cast<uint64_t>(n));
        }
      },
      O_NOFOLLOW);
  zip_fclose(zf);
  return out;
}

// Moves the finished `work` folder to the first free name for `slug` under `projectsDir`; a
// name is taken by the move itself, so two imports never share a folder.
Result<std::string> claimFolder(const std::string& work, const std::string& projectsDir, const std::string& slug) {
  std::string last;
  for (int n = 1; n <= kSlugTries; ++n) {
    std::string cand = n == 1 ? slug : slug + "-" + std::to_string(n);
    last = projectsDir + "/" + cand;
    int err = renameNoReplace(work, last);
    if (err == 0) return cand;
    if (err != EEXIST && err != ENOTEMPTY) return fail(osErrorText("rename " + work + " " + last, err));
  }
  return fail(osErrorText("rename " + work + " " + last, EEXIST));
}

// Makes a new, empty work folder under `projectsDir`, named by importFolderTemplate.
Result<std::string> makeWorkFolder(const std::string& projectsDir) {
  std::string path = importFolderTemplate(projectsDir);
  if (!::mkdtemp(path.data())) return fail(osErrorText("mkdir " + path, errno));
  // mkdtemp makes the folder private; the project it becomes is an ordinary folder.
  if (::chmod(path.c_str(), 0755) != 0) {
    int err = errno;
    ::rmdir(path.c_str());
    return fail(osErrorText("chmod " + path, err));
  }
  return path;
}

// True when entry i holds a plain file: not a folder, and, when the archive records a Unix file
// type, a regular file (not a link, a device...).
bool isFileEntry(zip_t* za, zip_uint64_t i) {
  const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
  if (!name || isFolderEntry(za, i, name)) return false;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0 || opsys != ZIP_OPSYS_UNIX) return true;
  mode_t type = (attr >> 16) & S_IFMT;
  return type == 0 || type == S_IFREG;
}

struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using OpenArchive = std::unique_ptr<zip_t, ZipCloser>;

// Opens the uploaded bytes, in memory or spilled to a file, as a zip archive.
Result<OpenArchive> openUploadArchive(const http::FilePart& upload) {
  // Every zip ends in a 22-byte record; libzip would take an empty file for an empty archive.
  constexpr int64_t kSmallestZip = 22;
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = nullptr;
  if (upload.inMemory()) {
    src = zip_source_buffer_create(upload.data.data(), upload.data.size(), 0, &ze);
  } else {
    // Opened only to tell a missing or unreadable spill file by its own error.
    if (Fd probe(::open(upload.spillPath.c_str(), O_RDONLY | O_CLOEXEC)); probe.get() < 0)
      return fail(osErrorText("open " + upload.spillPath, errno));
    src = zip_source_file_create(upload.spillPath.c_str(), 0, upload.size, &ze);
  }
  zip_t* raw = src && upload.size >= kSmallestZip ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  zip_error_fini(&ze);
  if (!raw) {
    if (src) zip_source_free(src);
    return fail("arquivo .zembo ilegível (zip corrompido?)");
  }
  return OpenArchive(raw);
}

// Runs one ICU string transform (normalize, fold) into a fresh buffer sized by a first pass.
template <class Transform>
std::optional<std::u16string> icuPass(const std::u16string& in, Transform transform) {
  UErrorCode st = U_ZERO_ERROR;
  int32_t n = transform(in, nullptr, 0, &st);
  if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st)) return std::nullopt;
  std::u16string out(static_cast<size_t>(n), u'\0');
  st = U_ZERO_ERROR;
  transform(in, out.data(), n, &st);
  if (U_FAILURE(st)) return std::nullopt;
  return out;
}

// The name under which a case-insensitive volume stores `name`: the canonical caseless form
// (NFD of the full case folding of the NFD), so "X.bin" and "x.bin", "É" in one code point and
// "E" with a combining accent, "Straße" and "STRASSE", a Kelvin sign and "k" all meet. Full
// folding equates a few pairs that some volumes keep apart ("ß" and "ss"); refusing such a
// rare archive costs less than a file silently lost on the volumes that do join them. Bytes
// that are not UTF-8 are compared as they are.
std::string volumeKey(std::string_view name) {
  UErrorCode st = U_ZERO_ERROR;
  const UNormalizer2* nfd = unorm2_getNFDInstance(&st);
  if (U_FAILURE(st)) return std::string(name);
  std::u16string wide(name.size(), u'\0');
  int32_t len = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &len, name.data(), static_cast<int32_t>(name.size()), &st);
  if (U_FAILURE(st)) return std::string(name);
  wide.resize(static_cast<size_t>(len));
  auto normalize = [nfd](const std::u16string& in, UChar* out, int32_t cap, UErrorCode* e) {
    return unorm2_normalize(nfd, in.data(), static_cast<int32_t>(in.size()), out, cap, e);
  };
  auto fold = [](const std::u16string& in, UChar* out, int32_t cap, UErrorCode* e) {
    return u_strFoldCase(out, cap, in.data(), static_cast<int32_t>(in.size()), U_FOLD_CASE_DEFAULT, e);
  };
  std::optional<std::u16string> key = icuPass(wide, normalize);
  if (key) key = icuPass(*key, fold);
  if (key) key = icuPass(*key, normalize);
  if (!key) return std::string(name);
  std::string out(key->size() * 3, '\0');
  st = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len, key->data(), static_cast<int32_t>(key->size()), &st);
  if (U_FAILURE(st)) return std::string(name);
  out.resize(static_cast<size_t>(len));
  return out;
}

// The entries an import extracts, in archive order, with the size each declares. Refuses an
// archive without the project document, and one where two extracted entries flatten to the
// same name, or to names that a case-insensitive volume takes for one (volumeKey): whichever
// came last would silently stand for both (a link entry under a folder taking the document's
// place).
Result<std::vector<Planned>> planImport(zip_t* za) {
  zip_int64_t doc = zip_name_locate(za, std::string(layout::kProjectFile).c_str(), ZIP_FL_ENC_RAW);
  if (doc < 0 || !isFileEntry(za, static_cast<zip_uint64_t>(doc))) {
    return fail("bundle sem projeto.json — não parece um projeto do zemlo");
  }
  std::vector<Planned> plan;
  std::set<std::string, std::less<>> taken;
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (!rawName) continue;
    std::string_view name = rawName;
    if (isFolderEntry(za, index, name)) continue;
    std::string last = entryLastElement(name);
    if (bundleSkip(last)) continue;
    // Only a plain name stays inside the new folder once joined to it.
    if (last.empty() || last == "." || last == "..") {
      logf("[bundle] import rejeitou entrada suspeita: %s", quoteForLog(name, LogQuoting::kAsciiControlsUtf8).c_str());
      continue;
    }
    if (!taken.insert(volumeKey(last)).second) return fail("falha ao extrair " + last + ": nome repetido no bundle");
    zip_stat_t st;
    zip_stat_init(&st);
    uint64_t size = zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    plan.push_back({index, std::move(last), size});
  }
  return plan;
}

// Extracts the planned entries into a hidden work folder under `projectsDir` (made with its
// parents when missing) and moves the finished folder to the first free form of `slug`.
Result<std::string> extractPlanned(zip_t* za, const std::vector<Planned>& plan, const std::string& projectsDir,
                                   const std::string& slug) {
  if (Result<> r = makeDirs(projectsDir, 0755); !r) return std::unexpected(r.error());
  Result<DiskPromises::Held> room = importPromises().promise(projectsDir, plan);
  if (!room) return std::unexpected(room.error());

  // Everything lands in a hidden work folder first, which listings skip; only a complete project
  // is moved to its name.
  Result<std::string> made = makeWorkFolder(projectsDir);
  if (!made) return std::unexpected(made.error());
  const std::string work = *made;
  auto discard = [&work] {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  };
  std::vector<char> buf(kCopyPiece);
  for (const Planned& p : plan) {
    if (Result<> r = extractEntry(za, p.index, work + "/" + p.last, p.size, buf, *room); !r) {
      discard();
      return fail("falha ao extrair " + p.last + ": " + r.error().text);
    }
  }
  Result<std::string> claimed = claimFolder(work, projectsDir, slug);
  if (!claimed) discard();
  return claimed;
}

}  // namespace

bool bundleSkip(std::string_view name) {
  return name.ends_with(layout::kProxySuffix) || isWorkName(name) || name == kBundleManifest;
}

std::string slugFromFilename(std::string_view text) {
  size_t slash = text.rfind('/');
  if (slash != std::string_view::npos) text.remove_prefix(slash + 1);
  if (text.ends_with(".zembo")) text.remove_suffix(6);
  std::string out;
  bool dash = false;
  for (char ch : text) {
    char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      dash = false;
    } else if (!dash) {
      out += '-';
      dash = true;
    }
  }
  auto trim = [](std::string& s) {
    size_t b = s.find_first_not_of('-');
    if (b == std::string::npos) {
      s.clear();
      return;
    }
    s = s.substr(b, s.find_last_not_of('-') - b + 1);
  };
  trim(out);
  if (out.size() > kSlugMax) {
    out.resize(kSlugMax);
    trim(out);
  }
  return out.empty() ? "projeto" : out;
}

std::string bundleManifest(std::string_view folderName) {
  Json m = json::jmap({{"app", "zemlo"}, {"format", "zembo"}, {"slug", std::string(folderName)}, {"version", 1}});
  return json::encode(m).value_or("") + "\n";
}

std::string bundleTitle(std::string_view projectDocText, std::string_view folderName) {
  std::optional<Json> doc = json::parseWhole(projectDocText);
  if (doc && doc->is_object()) {
    std::string name;
    bool found = false;
    // Keys match exactly, else without regard to case, as every record read does.
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      if (it.key() == "name") {
        found = true;
        if (it->is_string()) name = it->get<std::string>();
        break;
      }
    }
    if (!found) {
      for (auto it = doc->begin(); it != doc->end(); ++it) {
        if (equalFoldAscii(it.key(), "name")) {
          if (it->is_string()) name = it->get<std::string>();
          break;
        }
      }
    }
    std::string trimmed = trimSpace(name);
    if (!trimmed.empty()) return trimmed;
  }
  return baseName(folderName);
}

void writeProjectBundle(const std::string& folder, ZipWriter& zip) {
  // The manifest is best effort: a bundle without it still imports.
  (void)zip.add(ZipEntryInfo{.name = std::string(kBundleManifest)}, bundleManifest(baseName(folder)));
  std::vector<char> buf(kCopyPiece);
  for (const std::string& name : sortedFolderNames(folder).value_or(std::vector<std::string>{})) {
    if (zip.broken()) break;
    if (bundleSkip(name)) continue;
    Result<AddOutcome> r = addFile(folder, name, zip, buf);
    if (!r) logf("[bundle] export pulou %s: %s", cleanLogText(name).c_str(), cleanLogText(r.error().text).c_str());
  }
  (void)zip.close();
}

std::string entryLastElement(std::string_view entryName) {
  size_t cut = entryName.find_last_of("/\\");
  if (cut != std::string_view::npos) entryName.remove_prefix(cut + 1);
  return std::string(entryName);
}

Result<BundleImport> importBundle(const http::FilePart& upload, const std::string& projectsDir) {
  Result<OpenArchive> za = openUploadArchive(upload);
  if (!za) return std::unexpected(za.error());
  Result<std::vector<Planned>> plan = planImport(za->get());
  if (!plan) return std::unexpected(plan.error());
  Result<std::string> slug = extractPlanned(za->get(), *plan, projectsDir, slugFromFilename(upload.filename));
  if (!slug) return std::unexpected(slug.error());
  return BundleImport{.slug = *slug};
}

}  // namespace zm
