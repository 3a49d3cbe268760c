#include "render/projects.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/file_server.h"
#include "base/files.h"
#include "base/http_json.h"
#include "base/multipart.h"
#include "base/text.h"
#include "core/file_write.h"
#include "core/layout.h"
#include "core/upload_store.h"
#include "render/project_uploads.h"
#include "render/webm_index.h"
#include "core/media_input.h"
#include "core/media_tool.h"
#include "core/output_formats.h"
#include "core/proxy_pregen.h"
#include "core/work_files.h"
#include "core/workspace.h"

namespace zm {

namespace {

constexpr int64_t kSaveFormBudget = 64LL << 20;

bool skippedFolder(std::string_view name) {
  return name == layout::kWebDir || name == layout::kPluginsDir || name == "node_modules" || name.starts_with(".");
}

struct Export {
  std::string name;
  std::string time;
};

// The entries of one project folder, appended to `out`.
void listProject(const std::string& dirAbs, const std::string& dirRel, std::vector<Json>& out) {
  // Opened without waiting, so a FIFO named like the document cannot stall the listing.
  auto text = readRegularFile(dirAbs + "/" + std::string(layout::kProjectFile));
  if (!text) return;
  auto doc = json::parseWhole(*text);
  if (!doc || !doc->is_object()) return;
  auto marker = doc->find("norvVideoProject");
  if (marker == doc->end() || marker->is_null()) return;

  std::string created;
  if (auto c = doc->find("createdAt"); c != doc->end() && c->is_string()) created = c->get<std::string>();
  double duration = 0;
  if (auto d = doc->find("durationMs"); d != doc->end() && d->is_number()) duration = d->get<double>();
  std::string title;
  if (auto n = doc->find("name"); n != doc->end() && n->is_string()) title = trimSpace(n->get<std::string>());
  if (title.empty()) title = baseName(dirAbs);

  int64_t bytes = 0;
  std::vector<Export> exports;
  if (auto names = sortedFolderNames(dirAbs)) {
    for (const auto& name : *names) {
      // A file still being written (or left by a crash) is no part of the project yet.
      if (isWorkName(name)) continue;
      struct stat st;
      bool known = ::lstat((dirAbs + "/" + name).c_str(), &st) == 0;
      if (known && S_ISDIR(st.st_mode)) continue;
      if (known) bytes += st.st_size;
      if (isProjectExport(name)) exports.push_back({name, known ? rfc3339UTC(st.st_mtime) : created});
    }
  }

  auto entry = [&](const std::string& video, const std::string& videoName, bool hasVideo,
                   const std::string& time, const std::string& entryTitle) {
    Json e = Json::object();
    e["dir"] = dirRel;
    e["projeto"] = joinRel(dirRel, layout::kProjectFile);
    e["video"] = video;
    e["videoName"] = videoName;
    e["hasVideo"] = hasVideo;
    e["createdAt"] = time;
    e["durationMs"] = duration;
    e["title"] = entryTitle;
    e["bytes"] = bytes;
    out.push_back(std::move(e));
  };
  if (exports.empty()) {
    entry("", "", false, created, title);
    return;
  }
  for (const auto& x : exports) {
    std::string t = title;
    if (exports.size() > 1) t += " \u2014 " + x.name.substr(0, x.name.size() - fileExt(x.name).size());
    entry(joinRel(dirRel, x.name), x.name, true, x.time, t);
  }
}

void walk(const std::string& dirAbs, const std::string& dirRel, std::vector<Json>& out) {
  auto names = sortedFolderNames(dirAbs);
  if (!names) return;
  for (const auto& name : *names) {
    std::string abs = dirAbs + "/" + name;
    struct stat st;
    if (::lstat(abs.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (!skippedFolder(name)) walk(abs, joinRel(dirRel, name), out);
    } else if (name == layout::kProjectFile) {
      listProject(dirAbs, dirRel, out);
    }
  }
}

// True when `name` in the project folder is a regular file that holds exactly the bytes of the
// open file `src`. Storing them again would only change the file's time, and with it make its
// preview proxy look stale.
bool alreadyStored(const WorkspacePath& dir, const std::string& name, int src) {
  Fd stored(::open((dir.abs + "/" + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st;
  if (stored.get() < 0 || ::fstat(stored.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return sameContent(stored.get(), src);
}

// alreadyStored for a file given by path.
bool alreadyStored(const WorkspacePath& dir, const std::string& name, const std::string& src) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  return in.get() >= 0 && alreadyStored(dir, name, in.get());
}

// True when the WebM `name` in the project folder says what the cue remux writes: its duration
// and seek cues.
bool hasCuesAndDuration(const WorkspacePath& dir, const std::string& name) {
  WebmIndex index = webmIndexOfFile(dir.abs + "/" + name);
  return index.duration && index.cues;
}

// The project save's store of one uploaded track: WebM uploads (exact lower-case ".webm")
// pass through the cue remux first. A track that the folder already holds byte for byte is left
// as it is. nullopt when the part is missing or the store failed.
std::optional<std::string> storeField(const http::Form& form, const ScratchDir& scratch,
                                      const WorkspacePath& dir, std::string_view field,
                                      const std::string& name) {
  const http::FilePart* part = form.file(field);
  if (part == nullptr) return std::nullopt;
  Result<StoredFile> stored;
  if (name.ends_with(".webm") && !findFFmpeg().empty()) {
    std::string saved = scratch / name;
    auto s = saveMultipartTo(form, field, saved);
    if (!s || !*s) return std::nullopt;
    // The editor may send back the stored track itself, or the take as recorded, whose remux
    // gives the stored bytes again; either way the folder already holds it. (A remux of the
    // stored track is not always the same bytes: it may move the picture by the sound's codec
    // delay.) The stored track counts as its own remux only once it knows its duration and has
    // cues: the take that the chunked capture wrote is the recorder's stream as it came, and
    // its first save brings exactly those bytes.
    if (hasCuesAndDuration(dir, name) && alreadyStored(dir, name, saved)) return joinRel(dir.rel, name);
    std::string remuxed = remuxWebmWithCues(saved);
    if (alreadyStored(dir, name, remuxed)) return joinRel(dir.rel, name);
    stored = storeUpload(dir.abs, dir.rel, name, StoreSource::file(remuxed), true);
  } else {
    if (Result<int> in = part->open()) {
      Fd bytes(*in);
      if (alreadyStored(dir, name, bytes.get())) return joinRel(dir.rel, name);
    }
    // Without a remux the part goes straight to the project folder: one copy less of what
    // may be gigabytes.
    stored = storeUpload(dir.abs, dir.rel, name, StoreSource::part(*part), true);
  }
  if (!stored) return std::nullopt;
  return stored->rel;
}

// A client-chosen name reduced to a safe base name, or `fallback`.
std::string chosenName(std::string_view value, const char* fallback) {
  std::string name = baseName(trimSpace(value));
  return safeFileName(name) ? name : fallback;
}

// Takes over the screen recording left in the system temporary folder: copies it into the
// project and deletes the source. nullopt when refused or not stored.
std::optional<std::string> storeTakenScreen(const std::string& screenPath, const WorkspacePath& dir,
                                            const std::string& name) {
  std::string real;
  auto opened = openTakenScreen(screenPath, tempDir(), root(), &real);
  if (!opened) return std::nullopt;
  Fd fd(*opened);
  struct stat src;
  bool haveSrc = ::fstat(fd.get(), &src) == 0;
  std::optional<std::string> rel;
  if (alreadyStored(dir, name, fd.get())) {
    rel = joinRel(dir.rel, name);
  } else if (auto stored = storeUpload(dir.abs, dir.rel, name, StoreSource::descriptor(fd.get()), true)) {
    rel = stored->rel;
  }
  fd.reset();
  if (!rel) return std::nullopt;
  if (!haveSrc) return rel;
  // Delete exactly the file that was copied, and never the file just stored.
  struct stat now, target;
  bool same = ::stat((dir.abs + "/" + name).c_str(), &target) == 0 && target.st_dev == src.st_dev &&
              target.st_ino == src.st_ino;
  if (!same && ::lstat(real.c_str(), &now) == 0 && now.st_dev == src.st_dev && now.st_ino == src.st_ino)
    ::unlink(real.c_str());
  return rel;
}

}  // namespace

bool isProjectWorkingMedia(std::string_view name) {
  std::string n = lowerAscii(name);
  if (n.ends_with(layout::kProxySuffix) || n.ends_with(layout::kCuesSuffix)) return true;
  if (n.starts_with("tela.") || n.starts_with("camera.") || n == "tela-adiada.mp4") return true;
  if (n.starts_with("audio-") && n.ends_with(".mp4")) return true;
  if (n.starts_with("camera-") && n.ends_with(".mp4")) {
    std::string_view num = std::string_view(n).substr(7, n.size() - 7 - 4);
    return !num.empty() && std::all_of(num.begin(), num.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

bool isProjectExport(std::string_view name) {
  std::string n = lowerAscii(name);
  if (outputFormatEnding(n) == nullptr) return false;
  return !isProjectWorkingMedia(n);
}

Json listVideoProjects(const std::string& rootAbs) {
  std::vector<Json> entries;
  walk(rootAbs, "", entries);
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    return a["createdAt"].get_ref<const std::string&>() > b["createdAt"].get_ref<const std::string&>();
  });
  Json list = Json::array();
  for (auto& e : entries) list.push_back(std::move(e));
  return list;
}

Result<int> openTakenScreen(std::string_view path, const std::string& tempFolder,
                            const std::string& workspace, std::string* realPath) {
  if (path.empty() || path[0] != '/') return fail("caminho não absoluto");
  auto tmpReal = realPathOf(tempFolder);
  // Cleaned by text first, as a client's path is read everywhere else; then links resolved.
  const std::string given = std::filesystem::path(path).lexically_normal().string();
  // The file itself must be a regular file, not a link to one; folders on the way may be links
  // (the system's temporary folder often lies behind one).
  struct stat named;
  if (::lstat(given.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return fail("não é um arquivo comum");
  auto real = realPathOf(given);
  if (!tmpReal || !real) return fail("caminho inexistente");
  if (!strictlyInside(*real, *tmpReal)) return fail("fora da pasta temporária");
  if (auto wsReal = realPathOf(workspace); !wsReal || *real == *wsReal || strictlyInside(*real, *wsReal))
    return fail("dentro do workspace");
  Fd fd(::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return fail(osErrorText("open " + *real, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != named.st_dev || st.st_ino != named.st_ino)
    return fail("não é um arquivo comum");
  if (!fdHasMediaSignature(fd.get(), MediaRole::Recording)) return fail("não é uma gravação");
  // The checks above read names; make sure the file opened is still the one they approved (a
  // folder on the way may have been swapped for a link meanwhile).
  char procPath[64], opened[PATH_MAX];
  snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd.get());
  ssize_t n = ::readlink(procPath, opened, sizeof opened - 1);
  if (n > 0 && std::string_view(opened, static_cast<size_t>(n)) != *real)
    return fail("arquivo trocado durante a verificação");
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (realPath) *realPath = *real;
  return fd.release();
}

void handleVideoProjects(http::Request&, http::Response& res) {
  Json list = listVideoProjects(root());
  Json projects = list.empty() ? Json(nullptr) : std::move(list);
  writeJSON(res, json::jmap({{"ok", true}, {"projects", std::move(projects)}}));
}

void handleVideoTrack(http::Request& req, http::Response& res) {
  WorkspacePath wp = safeRel(req.query("path"));
  if (!wp.ok) {
    http::notFound(res);
    return;
  }
  std::string target = wp.abs;
  if (!existsNotFolder(target)) {
    std::string ext = lowerAscii(fileExt(target));
    std::string other = ext == ".webm" ? ".mp4" : ext == ".mp4" ? ".webm" : "";
    if (other.empty()) {
      http::notFound(res);
      return;
    }
    target = target.substr(0, target.size() - ext.size()) + other;
    if (!existsNotFolder(target)) {
      http::notFound(res);
      return;
    }
  }
  if (isMP4File(target)) res.headers().set("Content-Type", "video/mp4");
  http::serveWorkspaceFile(req, res, target);
}

void handleVideoProjectSave(http::Request& req, http::Response& res) {
  auto form = http::parseMultipart(req, kSaveFormBudget);
  if (!form) return writeFailure(res, "Envio inválido.");
  WorkspacePath dir = resolveUploadDir(*form);
  if (!dir.ok) return writeFailure(res, "Pasta do projeto inválida.");
  std::string projeto = form->value("projeto");
  if (trimSpace(projeto).empty()) return writeFailure(res, "projeto.json ausente.");
  if (!json::parseWhole(projeto)) return writeFailure(res, "projeto.json inválido.");
  ScratchDir scratch("vexa-proj-");
  if (!scratch.ok()) return writeFailure(res, "Sem pasta temporária.");

  std::string screenName = chosenName(form->value("screenName"), layout::kScreenTrack.data());
  std::string screenPath = trimSpace(form->value("screenPath"));
  std::optional<std::string> screen = screenPath.empty()
                                          ? storeField(*form, scratch, dir, "screen", screenName)
                                          : storeTakenScreen(screenPath, dir, screenName);
  if (!screen) return writeFailure(res, "Não consegui salvar a trilha da tela.");

  Json reply = json::jmap({{"dir", dir.rel}, {"ok", true}, {"projeto", joinRel(dir.rel, layout::kProjectFile)},
                           {"screen", *screen}});
  std::string cameraName = chosenName(form->value("cameraName"), layout::kCameraTrack.data());
  if (auto camera = storeField(*form, scratch, dir, "camera", cameraName))
    json::putSorted(reply, "camera", *camera);
  if (std::string musicName = projectMusicName(projeto); !musicName.empty()) {
    if (auto music = storeField(*form, scratch, dir, "music", musicName))
      json::putSorted(reply, "music", *music);
  }
  if (!writeFileAtomic(dir.abs + "/" + std::string(layout::kProjectFile), projeto, 0644))
    return writeFailure(res, "Não consegui gravar o projeto.json.");
  pregenProxies(dir.abs);
  writeJSON(res, reply);
}

}  // namespace zm
