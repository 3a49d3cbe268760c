/*
 * Exercises project bundles end to end: the naming and filtering rules (slugs, skipped work files,
 * manifest text, titles, entry last elements), export of a folder into a zip stream, and import of
 * an uploaded zip into a new folder under projects. Archives are built in memory with ZipWriter,
 * sometimes edited byte by byte to lie about their sizes. They are read back both with libzip and
 * with a raw central-directory parser, so header fields can be checked exactly. Import tests check
 * that every refusal leaves no folder behind, and the SmallDisk fixture mounts a 64 MiB tmpfs to
 * test free-space accounting, including across concurrent imports.
 */
#include "bundle/bundle.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/testing_files.h"
#include "base/testing_log.h"
#include "bundle/zip_testing.h"
#include "core/work_files.h"

namespace zm {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::readFile;
using testing::writeFile;

// Builds an in-memory upload part under the form field bundle; size is taken from the data before
// the move empties the string.
http::FilePart upload(std::string name, std::string data) {
  http::FilePart p;
  p.field = "bundle";
  p.filename = std::move(name);
  p.size = static_cast<int64_t>(data.size());
  p.data = std::move(data);
  return p;
}

// Slugs lower-case the base name after dropping one case-sensitive .zembo suffix; each run of
// other bytes, non-ASCII included, becomes one dash, edge dashes go, and an empty result falls
// back to projeto. Length caps at 60: 59 a's plus " bcd" is cut to 59 a's and a dash, and that
// dash is dropped too.
TEST(BundleRules, SlugFromFilename) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Projeto Novo.zembo", "projeto-novo"},
      {"Meu Vídeo Final", "meu-v-deo-final"},
      {"....zembo", "projeto"},
      {"", "projeto"},
      {"---", "projeto"},
      {"Projeto.ZEMBO", "projeto-zembo"},          // the extension is case-sensitive
      {"x.zembo.zembo", "x-zembo"},                // only one is removed
      {"pasta/sub/Demo 2.zembo", "demo-2"},        // base name only
      {"a/b", "b"},
      {"  __Olá,  Mundo!!__ ", "ol-mundo"},
      {std::string(80, 'q'), std::string(60, 'q')},
      {std::string(59, 'a') + " bcd", std::string(59, 'a')},  // the cut leaves a "-" that goes too
      {"\xff\xfe" "abc", "abc"},
  };
  for (const Case& c : cases) EXPECT_EQ(slugFromFilename(c.in), c.want) << c.in;
}

// bundleSkip matches exact, case-sensitive names: zembo.json, names ending in .proxy.mp4, and the
// .zm-part-, .zm-tmp-, .zm-store- and .zm-out- prefixes; .zm-lock and suffixes such as .tmp or
// .part are kept.
TEST(BundleRules, Skip) {
  struct Case {
    const char* name;
    bool skip;
  } cases[] = {
      {"tela.proxy.mp4", true}, {"zembo.json", true},  {"tela.webm", false},   {"tela.PROXY.mp4", false},
      {"zembo.json.bak", false}, {"Zembo.json", false}, {".proxy.mp4", true}, {"projeto.json", false},
      // Work files that are not yet in place: a proxy or download being written, an atomic write,
      // a stored upload before it has its name, a tool's output before its rename.
      {".zm-part-tela.proxy.mp4", true}, {".zm-part-Lato-Bold.ttf", true}, {".zm-tmp-projeto.json", true},
      {".zm-store-a1B2c3", true},        {".zm-out-camera-sync.mp4", true},
      // A user's names, older versions' work shapes among them, travel as any other.
      {"tela.proxy.mp4.part", false}, {"projeto.json.tmp", false}, {"notas.tmp.txt", false},
      {"camera-sync.tmp.mp4", false}, {"roteiro.tmp", false},      {"tela.PART", false},
      {"parte.mp4", false},           {"tmp", false},              {".zm-lock", false},
  };
  for (const Case& c : cases) EXPECT_EQ(bundleSkip(c.name), c.skip) << c.name;
}

TEST(BundleRules, ManifestIsCompactWithFinalNewline) {
  EXPECT_EQ(bundleManifest("demo"), "{\"app\":\"zemlo\",\"format\":\"zembo\",\"slug\":\"demo\",\"version\":1}\n");
  EXPECT_EQ(bundleManifest("a<b> \"c\""),
            "{\"app\":\"zemlo\",\"format\":\"zembo\",\"slug\":\"a\\u003cb\\u003e \\\"c\\\"\",\"version\":1}\n");
}

// bundleTitle reads a string name (the key Name works too), trimmed, and falls back to the given
// default when the value is blank or not a string, or the text is not a JSON object; the file name
// is the title's slug plus .zembo, so a slash keeps only what follows it.
TEST(BundleRules, TitleAndFileName) {
  struct Case {
    std::string doc, title, file;
  } cases[] = {
      {R"({"name":"Meu Vídeo Final"})", "Meu Vídeo Final", "meu-v-deo-final.zembo"},
      {R"({"name":"  Caixa  "})", "Caixa", "caixa.zembo"},
      {R"({"Name":"Outra Caixa"})", "Outra Caixa", "outra-caixa.zembo"},
      {R"({"name":" \t "})", "demo", "demo.zembo"},
      {R"({"name":5})", "demo", "demo.zembo"},
      {R"({"name":null})", "demo", "demo.zembo"},
      {R"(["name"])", "demo", "demo.zembo"},
      {"não é json", "demo", "demo.zembo"},
      {R"({"name":"séries/Episódio 1"})", "séries/Episódio 1", "epis-dio-1.zembo"},
  };
  for (const Case& c : cases) {
    std::string title = bundleTitle(c.doc, "demo");
    EXPECT_EQ(title, c.title) << c.doc;
    EXPECT_EQ(slugFromFilename(title) + ".zembo", c.file) << c.doc;
  }
}

// entryLastElement splits on both / and \, so backslash paths flatten too; it returns .. unchanged
// and an empty string for a trailing separator, leaving those to the importer to reject or skip.
TEST(BundleRules, EntryLastElement) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"camera.webm", "camera.webm"}, {"media/camera.webm", "camera.webm"}, {"../evil.txt", "evil.txt"},
      {"/etc/passwd", "passwd"},      {"..\\..\\win.txt", "win.txt"},       {"a/..", ".."},
      {"..", ".."},                   {"", ""},                             {"pasta/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(entryLastElement(c.in), c.want) << c.in;
}

// Repeatable pseudo-random bytes for a seed: each byte keeps the low eight bits of one mt19937
// draw, so the content hardly compresses.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Sets access and modification time together to t whole seconds; an ASSERT failure here returns
// only from this helper, not from the calling test.
void setMtime(const std::string& path, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
}

// Runs the exporter into a sink that accepts every chunk and returns the complete archive bytes.
std::string exportFolder(const std::string& folder) {
  std::string out;
  ZipWriter zip([&](const char* d, size_t n) {
    out.append(d, n);
    return true;
  });
  writeProjectBundle(folder, zip);
  return out;
}

// What a project folder holds beside its project: proxies, a stale manifest, a subfolder, a
// pipe, links. Only the manifest and the regular files (links followed) go into the bundle.
TEST(BundleExport, EntriesOrderAndLeftOuts) {
  TempDir ws;
  std::string dir = ws / "projects/demo";
  // 300 KiB of random bytes, so the entry stays large after compression and its content is checked
  // whole below.
  std::string tela = randomBytes(300 << 10, 7);
  writeFile(dir + "/projeto.json", R"({"name":"Demo"})");
  writeFile(dir + "/tela.webm", tela);
  writeFile(dir + "/tela.proxy.mp4", "proxy");
  writeFile(dir + "/zembo.json", "stale");
  writeFile(dir + "/sub/dentro.txt", "dentro");
  writeFile(dir + "/zz-ultimo.txt", "fim");
  writeFile(ws / "fora.txt", "alvo do link");
  ASSERT_EQ(mkfifo((dir + "/fila").c_str(), 0644), 0);
  ASSERT_EQ(symlink((ws / "fora.txt").c_str(), (dir + "/link.txt").c_str()), 0);
  ASSERT_EQ(symlink((ws / "nada").c_str(), (dir + "/quebrado").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/sub").c_str(), (dir + "/pasta-link").c_str()), 0);
  // Read-only mode on tela.webm must reach the entry's external attributes, checked below.
  chmod((dir + "/tela.webm").c_str(), 0444);
  // Fixed mtimes give projeto.json known DOS date and time fields below.
  setMtime(dir + "/projeto.json", 1709642096);
  setMtime(dir + "/tela.webm", 1709642100);

  // Captures the log to show that only the fifo and the dangling link are reported; the subfolder,
  // the link to it, the proxy and the stale manifest drop silently.
  LogCapture log;
  std::string bytes = exportFolder(dir);

  auto back = testing::readWithLibzip(bytes);
  ASSERT_TRUE(back);
  std::vector<std::string> names;
  for (const auto& e : *back) {
    names.push_back(e.name);
    EXPECT_EQ(e.error, "") << e.name;
  }
  // The fresh manifest comes first, then files in byte order of their names; link.txt carries its
  // target's content, read through the link.
  EXPECT_EQ(names, (std::vector<std::string>{"zembo.json", "link.txt", "projeto.json", "tela.webm", "zz-ultimo.txt"}));
  EXPECT_EQ((*back)[0].data, bundleManifest("demo"));
  EXPECT_EQ((*back)[1].data, "alvo do link");
  EXPECT_TRUE((*back)[3].data == tela);

  testing::RawArchive raw = testing::readRawArchive(bytes);
  ASSERT_TRUE(raw.ok) << raw.error;
  // The generated manifest carries no time or mode: DOS date 0 and external attributes 0.
  EXPECT_EQ(raw.entries[0].dosDate, 0);
  EXPECT_EQ(raw.entries[0].external, 0u);
  // The mtime is packed as the zip format does: date as years since 1980 << 9, month << 5, day;
  // time as hour << 11, minute << 5, seconds halved.
  EXPECT_EQ(raw.entries[2].dosDate, (44 << 9) | (3 << 5) | 5);
  EXPECT_EQ(raw.entries[2].dosTime, (12 << 11) | (34 << 5) | 28);
  // The high 16 bits hold the Unix mode; the low bit is the DOS read-only flag, set because the
  // file has no write permission.
  EXPECT_EQ(raw.entries[3].external, ((S_IFREG | 0444u) << 16) | 1);
  // Host byte 3 in version made by marks Unix attributes.
  EXPECT_EQ(raw.entries[3].madeBy >> 8, 3);

  std::vector<std::string> lines = log.lines();
  // Exactly two lines: the fifo is not a regular file, and stat fails on the dangling link.
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_EQ(lines[0], "[bundle] export pulou fila: " + dir + "/fila: não é um arquivo comum");
  EXPECT_EQ(lines[1], "[bundle] export pulou quebrado: stat " + dir + "/quebrado: No such file or directory");
}

// An export taken while a proxy is being built and a document is being saved: the work files
// beside the project stay out, and so do the proxy's and document's finished names. A user's
// files named as older versions named their work files go with the project, and come back.
TEST(BundleExport, WorkFilesInFlightStayOut) {
  TempDir ws;
  std::string dir = ws / "projects/demo";
  writeFile(dir + "/projeto.json", "{}");
  writeFile(dir + "/tela.webm", "tela");
  // partName and tempBeside give the in-progress names of a proxy and of an atomic save; both must
  // stay out of the bundle.
  writeFile(partName(dir + "/tela.proxy.mp4"), randomBytes(64 << 10, 3));
  writeFile(tempBeside(dir + "/projeto.json"), "{\"name\":\"novo\"}");
  // User files whose names only resemble work files (.tmp, .part) must travel like any other.
  const std::vector<std::string> users = {"entrega.tmp.mp4", "notas.tmp.txt", "roteiro.tmp", "x.part"};
  for (const std::string& name : users) writeFile(dir + "/" + name, "do usuário: " + name);
  std::string bundle = exportFolder(dir);
  auto back = testing::readWithLibzip(bundle);
  ASSERT_TRUE(back);
  std::vector<std::string> names;
  for (const auto& e : *back) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"zembo.json", "entrega.tmp.mp4", "notas.tmp.txt", "projeto.json",
                                             "roteiro.tmp", "tela.webm", "x.part"}));
  // Importing beside the existing demo folder claims demo-2, where each user file must arrive
  // unchanged.
  Result<BundleImport> imported = importBundle(upload("demo.zembo", bundle), ws / "projects");
  ASSERT_TRUE(imported) << imported.error().text;
  for (const std::string& name : users)
    EXPECT_EQ(readFile(ws / ("projects/demo-2/" + name)), "do usuário: " + name) << name;
}

TEST(BundleExport, UnlistableFolderGivesManifestOnly) {
  TempDir ws;
  // A folder that cannot be listed still exports a manifest whose slug comes from the path's last
  // name.
  std::string bytes = exportFolder(ws / "sumiu");
  auto back = testing::readWithLibzip(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].name, "zembo.json");
  EXPECT_EQ((*back)[0].data, bundleManifest("sumiu"));
}

TEST(BundleExport, GoneClientStopsTheExport) {
  TempDir ws;
  std::string dir = ws / "projects/demo";
  writeFile(dir + "/projeto.json", "{}");
  for (int i = 0; i < 5; ++i) writeFile(dir + "/m" + std::to_string(i) + ".webm", randomBytes(400 << 10, static_cast<uint32_t>(i)));
  int calls = 0;
  // The sink counts its calls and accepts only the first; calls == 2 shows the export stops
  // writing once one write fails instead of pushing through the remaining files.
  ZipWriter zip([&](const char*, size_t) { return ++calls < 2; }, 64 << 10);
  LogCapture log;
  writeProjectBundle(dir, zip);
  EXPECT_EQ(calls, 2);
  // One line for the file that met the closed connection, none for the files after it.
  EXPECT_EQ(log.lines().size(), 1u) << log.text();
}

// One archive entry for a hostile or test-made bundle.
struct Entry {
  std::string name;
  std::string data;
  // Defaults to a regular file readable by all and writable by its owner; folder and link modes
  // let tests forge such entries.
  uint32_t mode = S_IFREG | 0644;
  // When set, zip.end spoils the entry so readers hit a CRC error.
  bool damaged = false;
};

// Writes each entry with a fixed mtime and its own mode into an in-memory archive; EXPECTs flag a
// writer refusal without stopping the test.
std::string makeBundle(const std::vector<Entry>& entries) {
  std::string out;
  ZipWriter zip([&](const char* d, size_t n) {
    out.append(d, n);
    return true;
  });
  for (const Entry& e : entries) {
    EXPECT_TRUE(zip.begin({.name = e.name, .hasTime = true, .mtime = 1709642096, .hasMode = true, .mode = e.mode}));
    EXPECT_TRUE(zip.write(e.data));
    EXPECT_TRUE(zip.end(e.damaged));
  }
  EXPECT_TRUE(zip.close());
  return out;
}

// The names in `dir`, sorted ({} when it is missing); with `regular`, each must be a regular
// file.
std::vector<std::string> listDir(const std::string& dir, bool regular = false) {
  std::vector<std::string> out;
  std::error_code ec;
  // Passing ec makes a missing folder yield an empty range instead of throwing.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (regular) {
      EXPECT_TRUE(e.is_regular_file() && !e.is_symlink()) << e.path();
    }
    out.push_back(e.path().filename().string());
  }
  // Sorted by bytes so comparisons do not depend on directory order.
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<std::string> regularFiles(const std::string& dir) { return listDir(dir, true); }

TEST(BundleImport, FlattensAndKeepsEveryEntryInside) {
  TempDir ws;
  std::string projects = ws / "projects";
  std::string bytes = makeBundle({
      {.name = "zembo.json", .data = "{}"},
      {.name = "projeto.json", .data = R"({"name":"x"})"},
      {.name = "media/camera.webm", .data = "da pasta"},
      {.name = "../evil.txt", .data = "e"},
      {.name = "/etc/absoluto.txt", .data = "a"},
      {.name = "..\\..\\janela.txt", .data = "w"},
      {.name = "..", .data = "p"},
      {.name = "sub/..", .data = "q"},
      {.name = "pasta/", .data = "", .mode = S_IFDIR | 0755},
      {.name = "pasta-sem-barra", .data = "", .mode = S_IFDIR | 0755},
      {.name = "tela.proxy.mp4", .data = "proxy"},
      {.name = "atalho", .data = "/etc/passwd", .mode = S_IFLNK | 0777},
      // A work file's name would be swept at the next start: such entries stay out.
      {.name = "d/.zm-tmp-roteiro.txt", .data = "w"},
      {.name = ".zm-import-a1b2c3", .data = "w"},
      // Alike to the eye but kept apart by case-insensitive volumes too.
      {.name = "a.bin", .data = "a"},
      {.name = "\u00e1.bin", .data = "á"},
      {.name = "i.bin", .data = "i"},
      {.name = "\u0131.bin", .data = "ı"},
  });
  // Only the two entries whose last element is .. are logged; folder entries, the proxy, the
  // manifest and work-file names drop silently.
  LogCapture log;
  Result<BundleImport> r = importBundle(upload("Projeto Novo.zembo", bytes), projects);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->slug, "projeto-novo");
  std::string dest = projects + "/projeto-novo";
  // Each kept entry lands flat under its last element (media/camera.webm as camera.webm,
  // ../evil.txt as evil.txt); a.bin and á.bin, i.bin and dotless ı.bin stay distinct.
  EXPECT_EQ(regularFiles(dest),
            (std::vector<std::string>{"a.bin", "absoluto.txt", "atalho", "camera.webm", "evil.txt", "i.bin", "janela.txt",
                                      "projeto.json", "\u00e1.bin", "\u0131.bin"}));
  EXPECT_EQ(readFile(dest + "/camera.webm"), "da pasta");
  EXPECT_EQ(readFile(dest + "/atalho"), "/etc/passwd") << "a link entry becomes a plain file";
  EXPECT_EQ(readFile(dest + "/projeto.json"), R"({"name":"x"})");
  // Parent steps in names never place a file outside the new folder.
  EXPECT_FALSE(testing::exists(projects + "/evil.txt"));
  EXPECT_FALSE(testing::exists(ws / "evil.txt"));
  EXPECT_EQ(listDir(projects), std::vector<std::string>{"projeto-novo"}) << "nothing beside the new folder";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[bundle] import rejeitou entrada suspeita: \"..\"",
                                                   "[bundle] import rejeitou entrada suspeita: \"sub/..\""}));
}

// Each import claims the first free name among slug, slug-2, slug-3, so one bundle imported three
// times gives three folders.
TEST(BundleImport, FolderNamesAreClaimedInTurn) {
  TempDir ws;
  std::string projects = ws / "projects";
  std::string bytes = makeBundle({{.name = "projeto.json", .data = "{}"}});
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    Result<BundleImport> r = importBundle(upload("Projeto Novo.zembo", bytes), projects);
    ASSERT_TRUE(r) << r.error().text;
    got.push_back(r->slug);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"projeto-novo", "projeto-novo-2", "projeto-novo-3"}));
  // Anything at a name takes it, a dangling link or a file too.
  ASSERT_EQ(symlink("/nada", (projects + "/demo").c_str()), 0);
  writeFile(projects + "/demo-2", "arquivo");
  Result<BundleImport> r = importBundle(upload("demo.zembo", bytes), projects);
  ASSERT_TRUE(r) << r.error().text;
  // demo is a dangling link and demo-2 a plain file, so the first free name is demo-3.
  EXPECT_EQ(r->slug, "demo-3");
  EXPECT_EQ(readFile(projects + "/demo-3/projeto.json"), "{}");
  // Nothing is left after the .zembo suffix, so the slug falls back to projeto, still free here.
  r = importBundle(upload("....zembo", bytes), projects);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->slug, "projeto");
}

// `archive` with the size that entry `name` declares for its data (in the central directory, and
// in the local header when it holds one) set to `size`: a bundle that lies about an entry.
std::string declareSize(std::string archive, const std::string& name, uint32_t size) {
  // Overwrites `bytes` bytes at offset `at` with size, little-endian.
  auto put = [&](size_t at, int bytes) {
    for (int k = 0; k < bytes; ++k)
      archive[at + static_cast<size_t>(k)] = static_cast<char>((uint64_t{size} >> (8 * k)) & 0xFF);
  };
  // Central directory headers: uncompressed size at +24, name length at +28, extra length at +30,
  // name at +46.
  for (size_t p = 0; (p = archive.find("PK\x01\x02", p)) != std::string::npos; ++p) {
    size_t n = testing::rdLE(archive, p + 28, 2);
    if (archive.compare(p + 46, n, name) != 0) continue;
    // A 32-bit size other than 0xFFFFFFFF sits in the header itself; that marker sends readers to
    // the zip64 extra field.
    if (testing::rdLE(archive, p + 24, 4) != 0xFFFFFFFF) {
      put(p + 24, 4);
      continue;
    }
    // The size sits in the zip64 extra field, as its first value.
    size_t x = p + 46 + n, end = x + testing::rdLE(archive, p + 30, 2);
    while (x + 4 <= end && testing::rdLE(archive, x, 2) != 1) x += 4 + testing::rdLE(archive, x + 2, 2);
    if (x + 12 <= end) put(x + 4, 8);
  }
  // Local headers keep the size at +22 and the name at +30; only a nonzero 32-bit size below the
  // zip64 marker is rewritten, other values are left as written.
  for (size_t p = 0; (p = archive.find("PK\x03\x04", p)) != std::string::npos; ++p) {
    size_t n = testing::rdLE(archive, p + 26, 2);
    uint64_t local = testing::rdLE(archive, p + 22, 4);
    if (archive.compare(p + 30, n, name) == 0 && local != 0 && local != 0xFFFFFFFF) put(p + 22, 4);
  }
  return archive;
}

TEST(BundleImport, RefusalsLeaveNoFolder) {
  // A valid bundle whose truncated copy must be unreadable.
  std::string good = makeBundle({{.name = "projeto.json", .data = "{}"}, {.name = "tela.webm", .data = randomBytes(200000, 9)}});
  // Refusals come in three kinds: an unreadable zip, no top-level regular projeto.json entry, and
  // an entry that fails extraction for a bad CRC, data beyond its declared size, or a flattened
  // name colliding with an earlier one under case folding and Unicode normalization (composed and
  // decomposed é, K and the Kelvin sign, ß and SS).
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"not a zip", "isto não é um zip", "arquivo .zembo ilegível (zip corrompido?)"},
      {"empty", "", "arquivo .zembo ilegível (zip corrompido?)"},
      {"truncated", good.substr(0, good.size() - 30), "arquivo .zembo ilegível (zip corrompido?)"},
      {"document only in a subfolder", makeBundle({{.name = "sub/projeto.json", .data = "{}"}, {.name = "tela.webm", .data = "x"}}),
       "bundle sem projeto.json — não parece um projeto do zemlo"},
      {"document as a folder name", makeBundle({{.name = "projeto.json/", .data = "", .mode = S_IFDIR | 0755}}),
       "bundle sem projeto.json — não parece um projeto do zemlo"},
      {"bad CRC", makeBundle({{.name = "projeto.json", .data = "{}"}, {.name = "a/tela.webm", .data = randomBytes(100000, 3), .damaged = true},
                              {.name = "z.txt", .data = "z"}}),
       "falha ao extrair tela.webm: CRC error"},
      {"document entry marked as a folder",
       makeBundle({{.name = "projeto.json", .data = "", .mode = S_IFDIR | 0755}, {.name = "tela.webm", .data = "x"}}),
       "bundle sem projeto.json — não parece um projeto do zemlo"},
      {"document entry as a link", makeBundle({{.name = "projeto.json", .data = "/etc/passwd", .mode = S_IFLNK | 0777}}),
       "bundle sem projeto.json — não parece um projeto do zemlo"},
      {"entry larger than it declares",
       declareSize(makeBundle({{.name = "projeto.json", .data = "{}"}, {.name = "tela.webm", .data = std::string(8 << 20, '\0')}}),
                   "tela.webm", 1000),
       "falha ao extrair tela.webm: conteúdo maior que o tamanho declarado (1000 bytes)"},
      // Flattened names that repeat: the later entry would silently stand for the earlier.
      {"a link entry repeating the document's name",
       makeBundle({{.name = "projeto.json", .data = "{}"}, {.name = "evil/projeto.json", .data = "/etc/passwd", .mode = S_IFLNK | 0777}}),
       "falha ao extrair projeto.json: nome repetido no bundle"},
      {"one name in two folders",
       makeBundle({{.name = "projeto.json", .data = "{}"}, {.name = "a/x.bin", .data = "a"}, {.name = "b/x.bin", .data = "b"}}),
       "falha ao extrair x.bin: nome repetido no bundle"},
      {"one name twice at the top", makeBundle({{.name = "projeto.json", .data = "{}"}, {.name = "projeto.json", .data = "[]"}}),
       "falha ao extrair projeto.json: nome repetido no bundle"},
      {"a folder and a backslash name", makeBundle({{.name = "projeto.json", .data = "{}"}, {.name = "a/t.webm", .data = "a"}, {.name = "b\\t.webm", .data = "b"}}),
       "falha ao extrair t.webm: nome repetido no bundle"},
      // Names that a case-insensitive volume takes for one: the second would replace the first.
      {"letter case", makeBundle({{.name = "projeto.json", .data = "{}"}, {.name = "X.bin", .data = "a"}, {.name = "x.bin", .data = "b"}}),
       "falha ao extrair x.bin: nome repetido no bundle"},
      {"the document in capitals", makeBundle({{.name = "projeto.json", .data = "{}"}, {.name = "a/PROJETO.JSON", .data = "[]"}}),
       "falha ao extrair PROJETO.JSON: nome repetido no bundle"},
      {"accented capitals", makeBundle({{.name = "projeto.json", .data = "{}"}, {.name = "ÉDITION.txt", .data = "a"}, {.name = "édition.txt", .data = "b"}}),
       "falha ao extrair édition.txt: nome repetido no bundle"},
      {"composed and decomposed accent", makeBundle({{.name = "projeto.json", .data = "{}"}, {.name = "caf\u00e9.txt", .data = "a"}, {.name = "cafe\u0301.txt", .data = "b"}}),
       "falha ao extrair cafe\u0301.txt: nome repetido no bundle"},
      {"decomposed capital", makeBundle({{.name = "projeto.json", .data = "{}"}, {.name = "caf\u00e9.txt", .data = "a"}, {.name = "CAFE\u0301.TXT", .data = "b"}}),
       "falha ao extrair CAFE\u0301.TXT: nome repetido no bundle"},
      {"Kelvin sign", makeBundle({{.name = "projeto.json", .data = "{}"}, {.name = "\u212a.bin", .data = "a"}, {.name = "k.bin", .data = "b"}}),
       "falha ao extrair k.bin: nome repetido no bundle"},
      {"sharp s", makeBundle({{.name = "projeto.json", .data = "{}"}, {.name = "Straße.txt", .data = "a"}, {.name = "STRASSE.txt", .data = "b"}}),
       "falha ao extrair STRASSE.txt: nome repetido no bundle"},
  };
  // Each case gets its own workspace, so a folder left by one refusal cannot hide another;
  // projects must be empty or absent after each.
  for (const Case& c : cases) {
    TempDir ws;
    Result<BundleImport> r = importBundle(upload("demo.zembo", c.bytes), ws / "projects");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, c.message) << c.what;
    EXPECT_EQ(listDir(ws / "projects"), std::vector<std::string>{}) << c.what;
  }
}

// The workspace's disk as a small file system of its own: the entries' declared sizes are
// weighed against its free space before anything is written.
class SmallDisk : public ::testing::Test {
 protected:
  // Mounting a 64 MiB tmpfs over the temp folder needs root; without it the tests are skipped
  // rather than failed.
  void SetUp() override {
    if (::mount("tmpfs", disk_.path().c_str(), "tmpfs", 0, "size=64m") != 0)
      GTEST_SKIP() << "no tmpfs here (mount needs root): " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    // A lazy detach unmounts even while files on the mount are still open.
    if (mounted_) ::umount2(disk_.path().c_str(), MNT_DETACH);
  }
  std::string projects() const { return disk_ / "projects"; }
  uint64_t used() const {
    struct statvfs vs;
    ::statvfs(disk_.path().c_str(), &vs);
    // Bytes in use on the mount: total blocks minus free blocks, times the fragment size statvfs
    // counts them in.
    return static_cast<uint64_t>(vs.f_blocks - vs.f_bfree) * vs.f_frsize;
  }

  TempDir disk_;
  // Set only after a successful mount, so TearDown never unmounts what SetUp did not mount.
  bool mounted_ = false;
};

// A bundle of the document and `count` entries of `mib` MiB of zeros each (a few KiB packed).
std::string zerosBundle(int count, int mib) {
  std::string out;
  ZipWriter zip([&](const char* d, size_t n) {
    out.append(d, n);
    return true;
  });
  EXPECT_TRUE(zip.add({.name = "projeto.json"}, "{}"));
  const std::string piece(1 << 20, '\0');
  for (int i = 0; i < count; ++i) {
    // Each part declares its full size up front through sizeHint, the figure the import weighs
    // against free space, then streams it in 1 MiB writes.
    EXPECT_TRUE(zip.begin({.name = "parte" + std::to_string(i) + ".bin", .sizeHint = int64_t{mib} << 20}));
    for (int k = 0; k < mib; ++k) EXPECT_TRUE(zip.write(piece));
    EXPECT_TRUE(zip.end());
  }
  EXPECT_TRUE(zip.close());
  return out;
}

TEST_F(SmallDisk, DeclaredSizesBeyondTheFreeSpaceAreRefusedBeforeWriting) {
  // 64 MiB, of which 32 stay free: one entry of 80 MiB, or three of 12 MiB that each fit.
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"one entry too large", zerosBundle(1, 80), "falha ao extrair parte0.bin: sem espaço em disco"},
      {"entries that each fit", zerosBundle(3, 12), "falha ao extrair parte2.bin: sem espaço em disco"},
      {"an entry that lies about its size",
       declareSize(zerosBundle(1, 80), "parte0.bin", 4096),
       "falha ao extrair parte0.bin: conteúdo maior que o tamanho declarado (4096 bytes)"},
  };
  // The same mount serves every case, so used() under 4 MiB after each refusal shows nothing large
  // was written or left.
  for (const Case& c : cases) {
    Result<BundleImport> r = importBundle(upload("bomba.zembo", c.bytes), projects());
    ASSERT_FALSE(r) << c.what;
    // Three 12 MiB parts: the first two (24 MiB) fit in the 32 MiB that may be used, the third
    // would pass it, so parte2.bin is named; starts_with allows detail after the message.
    EXPECT_TRUE(r.error().text.starts_with(c.message)) << c.what << ": " << r.error().text;
    EXPECT_EQ(listDir(projects()), std::vector<std::string>{}) << c.what;
    EXPECT_LT(used(), uint64_t{4} << 20) << c.what;
  }
  // Two 12 MiB parts, 24 MiB in all, fit and land in cabe.
  Result<BundleImport> fits = importBundle(upload("cabe.zembo", zerosBundle(2, 12)), projects());
  ASSERT_TRUE(fits) << fits.error().text;
  EXPECT_EQ(regularFiles(projects() + "/cabe"), (std::vector<std::string>{"parte0.bin", "parte1.bin", "projeto.json"}));
}

// Imports running together: each fits the free space alone, all three would fill the disk.
TEST_F(SmallDisk, ParallelImportsShareTheFreeSpace) {
  // 64 MiB with 32 kept free: one 25 MiB project fits; a second would leave less than the margin.
  const std::string bytes = zerosBundle(1, 25);
  constexpr int kImports = 3;
  // Every slot starts as a failure, so a thread that never ran cannot count as a success.
  std::vector<Result<BundleImport>> got(kImports, fail("não rodou"));
  // The latch releases all threads at once so the imports overlap.
  std::latch start(kImports);
  std::vector<std::thread> threads;
  for (int i = 0; i < kImports; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[static_cast<size_t>(i)] = importBundle(upload("grande.zembo", bytes), projects());
    });
  }
  for (std::thread& t : threads) t.join();
  int ok = 0;
  for (const Result<BundleImport>& r : got) {
    if (r) {
      ++ok;
      continue;
    }
    EXPECT_TRUE(r.error().text.starts_with("falha ao extrair parte0.bin: sem espaço em disco")) << r.error().text;
  }
  // Exactly one import succeeds and only it claims grande; the refused ones leave no grande-2 or
  // grande-3.
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(listDir(projects()), std::vector<std::string>{"grande"});
  // The winner's part is whole: 25 MiB.
  EXPECT_EQ(std::filesystem::file_size(projects() + "/grande/parte0.bin"), uint64_t{25} << 20);
  // The promises of refused and finished imports are given back: what is free now is free.
  Result<BundleImport> small = importBundle(upload("pequeno.zembo", zerosBundle(1, 4)), projects());
  // 64 MiB less the 32 kept free leaves 32 usable; after 25 MiB, 7 remain, so 4 MiB fits only if
  // the refused imports gave their share back.
  EXPECT_TRUE(small) << small.error().text;
}

TEST(BundleImport, SpilledUploadAndItsFailures) {
  TempDir ws;
  std::string bytes = makeBundle({{.name = "projeto.json", .data = "{}"}, {.name = "tela.webm", .data = "video"}});
  writeFile(ws / "spill", bytes);
  // The data lives in a spill file: the in-memory data is empty, while size and spillPath are set.
  http::FilePart part = upload("demo.zembo", "");
  part.size = static_cast<int64_t>(bytes.size());
  part.spillPath = ws / "spill";
  Result<BundleImport> r = importBundle(part, ws / "projects");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(readFile(ws / "projects/demo/tela.webm"), "video");

  // A spill path that does not exist fails with the open call's system error.
  part.spillPath = ws / "sumiu";
  r = importBundle(part, ws / "projects");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "open " + ws / "sumiu" + ": No such file or directory");

  // projects/ cannot be made: the system's words.
  TempDir other;
  // A plain file where projects should be makes the folder creation fail with ENOTDIR's text.
  writeFile(other / "projects", "um arquivo");
  r = importBundle(upload("demo.zembo", bytes), other / "projects");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "mkdir " + other / "projects" + ": Not a directory");
}

// Export and import agree: what a folder holds comes back byte for byte.
TEST(BundleRoundTrip, ExportThenImport) {
  TempDir ws;
  std::string dir = ws / "projects/origem";
  std::string tela = randomBytes(2 << 20, 5);
  writeFile(dir + "/projeto.json", R"({"name":"Origem"})");
  writeFile(dir + "/tela.webm", tela);
  writeFile(dir + "/notas.txt", std::string(100000, 'n'));
  std::string bytes = exportFolder(dir);
  // The source folder origem already exists beside it, so the import claims origem-2.
  Result<BundleImport> r = importBundle(upload("origem.zembo", bytes), ws / "projects");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->slug, "origem-2");
  // The manifest is not written into the folder; only the project's own files come back, each a
  // regular file.
  EXPECT_EQ(regularFiles(ws / "projects/origem-2"), (std::vector<std::string>{"notas.txt", "projeto.json", "tela.webm"}));
  EXPECT_TRUE(readFile(ws / "projects/origem-2/tela.webm") == tela);
  EXPECT_EQ(readFile(ws / "projects/origem-2/notas.txt"), std::string(100000, 'n'));
}

}  // namespace
}  // namespace zm
