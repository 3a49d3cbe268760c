// The bundle import over any upload: it writes nothing outside the new project folder, and what
// it leaves there is regular files only; a failure leaves no project folder behind. Every entry
// name the archive holds flattens to a name without separators or NUL that is the tail of the
// entry's name.
//
// Input: one flag byte (bit 0: the upload was spilled to a file), the upload's file name up to
// "\n", then the archive's bytes. Seeds (fuzz/corpus/bundle_import) were made with python3's
// zipfile after the prefix b"\x00p.zembo\n" (or b"\x01..."): a bundle with "zembo.json" and
// "projeto.json", one whose "projeto.json" sits under a folder with a "../x" and an "a\\..\\b"
// entry, one with a folder entry and a proxy, and one without "projeto.json"; then hostile ones:
// an entry inflating past the size it declares, 24 entries declaring 4 GiB each, "projeto.json"
// as a folder and as a link entry, "projeto.json" only under a hidden folder, and names that
// repeat once flattened (a link entry "evil/projeto.json" after the document, "a/x.bin" and
// "b/x.bin"), names that differ only in letter case ("X.bin", "x.bin"), and non-ASCII names that
// case-insensitive volumes join or keep apart (composed and decomposed "é" in two cases, a
// Kelvin sign, "ß", a dotless "ı") beside a work file's name.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bundle/bundle.h"
#include "fuzz/fuzz_input.h"

namespace {

namespace fs = std::filesystem;

// A folder of our own for the whole run; every import goes to <root>/projects, so anything that
// climbs out of a project folder lands in root, where the walk below sees it.
// Never destroyed, so the removal at exit can still name it.
const std::string& root() {
  static const std::string* r = [] {
    char tmpl[] = "/tmp/zm-bundle-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
    auto* path = new std::string(tmpl);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root(), ec);
    });
    return path;
  }();
  return *r;
}

void checkFlattening(const std::string& archive) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &ze);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  zip_error_fini(&ze);
  if (!za) {
    if (src) zip_source_free(src);
    return;
  }
  for (zip_int64_t i = 0, n = zip_get_num_entries(za, 0); i < n; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw) continue;
    std::string_view name = raw;
    std::string last = zm::entryLastElement(name);
    FUZZ_CHECK(last.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
    FUZZ_CHECK(name.ends_with(last));
    FUZZ_CHECK(last.size() == name.size() || name[name.size() - last.size() - 1] == '/' ||
               name[name.size() - last.size() - 1] == '\\');
  }
  zip_discard(za);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zm::fuzz::Input in(data, size);
  bool spill = in.byte() & 1;
  zm::http::FilePart upload;
  upload.field = "file";
  upload.filename = std::string(in.until('\n'));
  std::string archive(in.rest());
  upload.size = static_cast<int64_t>(archive.size());
  const std::string& base = root();
  if (spill) {
    upload.spillPath = base + "/upload";
    FILE* f = fopen(upload.spillPath.c_str(), "wb");
    FUZZ_CHECK(f && fwrite(archive.data(), 1, archive.size(), f) == archive.size() && fclose(f) == 0);
  } else {
    upload.data = archive;
  }

  checkFlattening(archive);

  std::string projects = base + "/projects";
  zm::Result<zm::BundleImport> r = zm::importBundle(upload, projects);
  if (r) {
    FUZZ_CHECK(!r->slug.empty() && r->slug.find('/') == std::string::npos && r->slug != "." && r->slug != "..");
  } else {
    FUZZ_CHECK(!r.error().text.empty());
  }

  // Walk the run's folder: only the upload, projects/, and on success projects/<slug>/ holding
  // regular files.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(base, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    fs::path rel = it->path().lexically_relative(base);
    fs::file_status st = it->symlink_status();
    std::string first = rel.begin()->string();
    if (rel == "upload") {
      FUZZ_CHECK(spill && fs::is_regular_file(st));
    } else if (rel == "projects") {
      FUZZ_CHECK(fs::is_directory(st));
    } else {
      FUZZ_CHECK(first == "projects");
      auto part = std::next(rel.begin());
      FUZZ_CHECK(r.has_value() && part->string() == r->slug);
      size_t depth = static_cast<size_t>(std::distance(rel.begin(), rel.end()));
      if (depth == 2) {
        FUZZ_CHECK(fs::is_directory(st));
      } else {
        FUZZ_CHECK(depth == 3 && fs::is_regular_file(st));
      }
    }
  }
  FUZZ_CHECK(!ec);
  if (r) FUZZ_CHECK(fs::is_directory(projects + "/" + r->slug));

  fs::remove_all(projects, ec);
  FUZZ_CHECK(!ec);
  if (spill) ::unlink(upload.spillPath.c_str());
  return 0;
}
