#include "render/camera.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "base/files.h"
#include "base/http_json.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/multipart.h"
#include "base/process.h"
#include "base/text.h"
#include "render/filter_graph.h"
#include "render/render_params.h"
#include "core/upload_store.h"
#include "render/project_uploads.h"
#include "core/media_input.h"
#include "core/media_tool.h"
#include "core/proxy_pregen.h"
#include "core/workspace.h"

namespace zm {

namespace {

constexpr int64_t kCameraFormBudget = 64LL << 20;
constexpr int64_t kComposeFormBudget = 512LL << 20;
constexpr double kShortestSpan = 0.05;
constexpr double kSmallestGap = 0.01;
// The longest reaction a compose makes: far beyond any recording session, yet a gap that a
// client states by mistake cannot set ffmpeg writing frames for days.
constexpr double kLongestCompose = 12 * 3600;
constexpr int kComposeFps = 30;

void replyStored(http::Response& res, const std::string& name, const std::string& rel) {
  writeJSON(res, json::jmap({{"name", name}, {"ok", true}, {"path", rel}}));
}

std::string indexed(const char* fmt, size_t i) {
  char buf[64];
  snprintf(buf, sizeof buf, fmt, i);
  return buf;
}

}  // namespace

std::optional<std::vector<ComposeTake>> parseComposeMeta(std::string_view text) {
  auto v = json::parseWhole(text);
  if (!v || !(v->is_array() || v->is_null())) return std::nullopt;
  std::vector<ComposeTake> takes;
  if (v->is_array()) {
    for (const Json& item : *v) {
      ComposeTake t;
      json::Fields f(item);
      f.f64("t0", t.t0).f64("dur", t.dur);
      if (!f.ok() || !std::isfinite(t.t0) || !std::isfinite(t.dur) || !(t.dur > 0)) return std::nullopt;
      takes.push_back(t);
    }
  }
  if (takes.empty()) return std::nullopt;
  // Each take lasts until the next one starts (at least kShortestSpan), the last one its own
  // length; the track is at most their sum.
  double length = takes.back().dur;
  for (size_t i = 0; i + 1 < takes.size(); i++)
    length += std::max(takes[i + 1].t0 - takes[i].t0, kShortestSpan);
  if (!(length <= kLongestCompose)) return std::nullopt;
  return takes;
}

std::vector<ClipCut> composeCuts(const std::vector<ComposeTake>& takes) {
  std::vector<ClipCut> cuts;
  const size_t n = takes.size();
  double at = 0;  // where the take starts in the track
  for (size_t i = 0; i < n; i++) {
    double eff = takes[i].dur, gap = 0;
    if (i + 1 < n) {
      double span = std::max(takes[i + 1].t0 - takes[i].t0, kShortestSpan);
      if (span < takes[i].dur) {
        eff = span;
      } else {
        gap = span - takes[i].dur;
      }
    }
    if (gap <= kSmallestGap) gap = 0;
    // The take's start, its last instant of its own and its end rounded to the track's frames
    // and samples: each take starts where the rounding of the ones before left off, so the
    // takes never drift, and has at least one frame and one sample of its own.
    auto grid = [](double t, int rate) { return std::llround(t * rate); };
    ClipCut c;
    c.pad = true;
    c.frames = std::max<int64_t>(grid(at + eff, kComposeFps) - grid(at, kComposeFps), 1);
    c.holdFrames = std::max<int64_t>(grid(at + eff + gap, kComposeFps) - grid(at, kComposeFps) - c.frames, 0);
    c.samples = std::max<int64_t>(grid(at + eff, kRenderSampleRate) - grid(at, kRenderSampleRate), 1);
    c.holdSamples =
        std::max<int64_t>(grid(at + eff + gap, kRenderSampleRate) - grid(at, kRenderSampleRate) - c.samples, 0);
    cuts.push_back(c);
    at += eff + gap;
  }
  return cuts;
}

std::string composeFilterGraph(const std::vector<ComposeTake>& takes, bool audio) {
  std::string g;
  const std::vector<ClipCut> cuts = composeCuts(takes);
  // Each take from its own time 0 (a recorder warming up writes no frames and no sound at
  // first), held on its last frame and silent to its end: a still ending keeps the picture as
  // long as the sound, and the next take starts where it should.
  for (size_t i = 0; i < cuts.size(); i++) {
    const std::string idx = std::to_string(i);
    appendClipChain(g, idx + ":v", cuts[i], kComposeFps, true);
    g += ",scale=trunc(iw/2)*2:trunc(ih/2)*2[v" + idx + "];";
    if (audio) {
      appendClipChain(g, idx + ":a", cuts[i], kComposeFps, false);
      g += "[a" + idx + "];";
    }
  }
  for (size_t i = 0; i < cuts.size(); i++) {
    g += "[v" + std::to_string(i) + "]";
    if (audio) g += "[a" + std::to_string(i) + "]";
  }
  g += "concat=n=" + std::to_string(cuts.size()) + (audio ? ":v=1:a=1[vo][ao]" : ":v=1:a=0[vo]");
  return g;
}

std::vector<std::string> composeArgs(const std::string& scratch, size_t takes, const std::string& graph,
                                     bool audio) {
  // Each take on its own clock: a take whose first frame comes late keeps that offset.
  std::vector<std::string> a{"-y", "-copyts"};
  for (size_t i = 0; i < takes; i++)
    appendMediaInput(a, MediaRole::Recording, scratch + "/" + indexed("seg%zu.webm", i));
  a.insert(a.end(), {"-filter_complex", graph, "-map", "[vo]"});
  if (audio) a.insert(a.end(), {"-map", "[ao]", "-c:a", "aac", "-b:a", "160k"});
  a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "22", "-pix_fmt", "yuv420p",
                     "-movflags", "+faststart", scratch + "/reacao.mp4"});
  return a;
}

std::vector<std::string> reactionCameraNames() {
  std::vector<std::string> names;
  for (size_t n = 2; n <= 98; n++) names.push_back(indexed("camera-%zu.mp4", n));
  return names;
}

void handleVideoCameraImport(http::Request& req, http::Response& res) {
  auto form = http::parseMultipart(req, kCameraFormBudget);
  if (!form) return writeFailure(res, "Envio inválido.");
  WorkspacePath dir = resolveUploadDir(*form);
  if (!dir.ok) return writeFailure(res, "Pasta do projeto inválida.");
  std::string name = baseName(trimSpace(form->value("name")));
  std::string ext = lowerAscii(fileExt(name));
  if (ext != ".mp4" && ext != ".mov" && ext != ".m4v" && ext != ".webm")
    return writeFailure(res, "Formato de câmera não suportado.");
  if (!safeFileName(name)) return writeFailure(res, "Nome de arquivo inválido.");
  ScratchDir scratch("vexa-cam-");
  if (!scratch.ok()) return writeFailure(res, "Sem pasta temporária.");
  std::string saved = scratch / name;
  auto s = saveMultipartTo(*form, "file", saved);
  if (!s || !*s) return writeFailure(res, "Não recebi o arquivo da câmera.");
  if (ext == ".webm") saved = remuxWebmWithCues(saved);
  Fd fd(::open(saved.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return writeFailure(res, "Não consegui ler o arquivo enviado.");
  // The copy streams the file, so reading it can still fail halfway through the store.
  StoreSource src = StoreSource::descriptor(fd.get());
  auto stored = storeUpload(dir.abs, dir.rel, name, src, true);
  fd.reset();
  if (!stored) {
    return writeFailure(res, stored.error().kind == ErrorKind::ReadFailed
                                 ? "Não consegui ler o arquivo enviado."
                                 : "Não consegui gravar a câmera na pasta do projeto.");
  }
  pregenProxies(dir.abs);
  replyStored(res, stored->name, stored->rel);
}

void handleVideoCameraCompose(http::Request& req, http::Response& res) {
  std::string ffmpeg = findFFmpeg();
  if (ffmpeg.empty()) return writeFailure(res, "A gravação de reação precisa do ffmpeg instalado.");
  auto form = http::parseMultipart(req, kComposeFormBudget);
  if (!form) return writeFailure(res, "Envio inválido.");
  WorkspacePath dir = resolveUploadDir(*form);
  if (!dir.ok) return writeFailure(res, "Pasta do projeto inválida.");
  auto takes = parseComposeMeta(form->value("meta"));
  if (!takes) return writeFailure(res, "Metadados dos segmentos inválidos.");
  ScratchDir scratch("vexa-react-");
  if (!scratch.ok()) return writeFailure(res, "Sem pasta temporária.");
  for (size_t i = 0; i < takes->size(); i++) {
    auto s = saveMultipartTo(*form, indexed("seg%zu", i), scratch / indexed("seg%zu.webm", i));
    if (!s || !*s) return writeFailure(res, indexed("Segmento %zu não chegou.", i));
  }

  bool audio = form->value("audio") != "0";
  std::string graph = composeFilterGraph(*takes, audio);
  // Nobody takes the track of a client that left: its ffmpeg stops with it.
  RunOutput run = runStderr(Command{ffmpeg, composeArgs(scratch.path(), takes->size(), graph, audio), "", {}},
                            [&req] { return req.clientGone(); });
  if (run.error) {
    logf("[compose] ffmpeg falhou: %s \u2014 %s", run.error->text.c_str(),
         cleanLogText(tail(run.output, 600)).c_str());
    return writeFailure(res, "ffmpeg falhou ao montar a reação.");
  }

  Fd fd(::open((scratch / "reacao.mp4").c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return writeFailure(res, "Não consegui ler o arquivo montado.");
  std::vector<std::string> names = reactionCameraNames();
  bool anyFree = false;
  for (const auto& n : names) {
    struct stat st;
    if (::lstat((dir.abs + "/" + n).c_str(), &st) != 0 && errno == ENOENT) {
      anyFree = true;
      break;
    }
  }
  if (!anyFree) return writeFailure(res, "Sem nome livre pra câmera nova.");
  // The name is chosen as the file is put in place, so two composes into one folder at the
  // same moment get two numbers.
  StoreSource src = StoreSource::descriptor(fd.get());
  auto stored = storeUploadFirstFree(dir.abs, dir.rel, names, src);
  fd.reset();
  if (!stored) {
    if (stored.error().kind == ErrorKind::NoFreeName) return writeFailure(res, "Sem nome livre pra câmera nova.");
    if (stored.error().kind == ErrorKind::ReadFailed) return writeFailure(res, "Não consegui ler o arquivo montado.");
    return writeFailure(res, "Não consegui gravar a câmera na pasta do projeto.");
  }
  replyStored(res, stored->name, stored->rel);
}

}  // namespace zm
