#include "render/render_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "base/files.h"
#include "base/http_json.h"
#include "base/json_text.h"
#include "base/text.h"
#include "render/captions.h"
#include "core/upload_store.h"
#include "core/jobs.h"
#include "core/media_input.h"
#include "core/media_tool.h"
#include "core/video_size.h"
#include "core/work_files.h"
#include "core/probe.h"
#include "core/output_formats.h"
#include "render/output_steps.h"

namespace zm {

namespace {

constexpr int64_t kFormMemoryBudget = int64_t{64} << 20;
constexpr size_t kMaxNameBytes = 200;

// Saves the first file of `field` to dst when it has the expected signature. False when the
// part is missing, of another kind or cannot be saved whole (nothing is left at dst then).
bool saveMedia(const http::Form& form, std::string_view field, const std::string& dst, MediaRole kind) {
  const http::FilePart* part = form.file(field);
  if (part == nullptr) return false;
  Result<std::string> head = part->head(kMediaSignatureBytes);
  if (!head || !hasMediaSignature(*head, kind)) return false;
  Result<bool> saved = saveMultipartTo(form, field, dst);
  if (saved && *saved) return true;
  ::unlink(dst.c_str());
  return false;
}


bool writeWhole(const std::string& path, std::string_view data, mode_t mode) {
  return writeSmallFile(path, data, mode).has_value();
}

}  // namespace

std::string crfForQuality(std::string_view quality) {
  if (quality == "vexa") return "17";
  if (quality == "web") return "23";
  if (quality == "social") return "20";
  if (quality == "weblow") return "28";
  return "20";
}

int shrinkCRF(std::string_view quality) {
  std::string q = lowerAscii(trimSpace(quality));
  if (q == "vexa") return 0;
  if (q == "web") return 26;
  if (q == "social") return 23;
  if (q == "weblow") return 29;
  return 26;
}

Result<std::string> renderOutputName(std::string_view name, bool webmFinal, std::string_view format) {
  if (name.find('\0') != std::string_view::npos) return fail("Envio inválido.");
  std::string n = trimSpace(name);
  // The name is a file name inside the destination folder, never a path out of it.
  size_t slash = n.find_last_of("/\\");
  if (slash != std::string::npos) n.erase(0, slash + 1);
  // Stored under a work file's name, the finished video would be swept at the next start.
  if (isReservedName(n)) return fail("Nome de arquivo inválido.");
  if (n.empty() || n == "." || n == "..") n = "video-final";
  if (const OutputFormat* ending = outputFormatEnding(n)) n.resize(n.size() - ending->ext.size());
  // Room for the extension and a " (9999)" of the free-name search within 255 bytes.
  if (n.size() > kMaxNameBytes) {
    size_t cut = kMaxNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(n[cut]) & 0xC0) == 0x80) --cut;
    n.resize(cut);
  }
  return n + std::string(outputFormat(webmFinal ? OutputKind::WebM : requestedOutput(format)).ext);
}

std::vector<RenderDoc> parseRenderDocs(std::string_view text) {
  std::vector<RenderDoc> docs;
  if (text.empty()) return docs;
  std::optional<Json> v = json::parseWhole(text);
  if (!v || !v->is_array()) return docs;
  for (const Json& elem : *v) {
    RenderDoc d;
    if (elem.is_object()) {
      // Each field on its own, so a bad "seconds" still links the document.
      json::Fields(elem).str("path", d.path);
      json::Fields(elem).f64("seconds", d.seconds);
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

// The graph reads each recording on its own clock: ffmpeg would otherwise move a take whose
// first frame or sample comes late to time 0, and every clip would show later source time.
std::vector<std::string> compositionArgs(const RenderFilter& f, const std::string& crf,
                                         const std::string& outPath) {
  std::vector<std::string> a = {"-y", "-copyts"};
  a.insert(a.end(), f.inputs.begin(), f.inputs.end());
  a.insert(a.end(), {"-filter_complex", f.filter, "-map", f.videoLabel});
  if (!f.audioLabel.empty()) {
    a.insert(a.end(), {"-map", f.audioLabel, "-c:a", "aac", "-b:a", "192k", "-ar", "48000"});
  } else {
    a.push_back("-an");
  }
  a.insert(a.end(), {"-c:v", "libx264", "-crf", crf, "-preset", "medium", "-pix_fmt", "yuv420p", "-movflags",
                     "+faststart", outPath});
  return a;
}

namespace {

// The client composite's picture at the rate it moves, its last frame held to where its clock
// ends: a composite recorded over a still ending has no frames while the sound goes on. "" when
// the composite's packets cannot be read.
std::string compositePicture(const std::string& ffprobe, const std::string& compPath) {
  const RecordingClock clock = recordingClock(ffprobe, compPath);
  return heldPicture(clock.seconds(), renderFrameRate({clock.movingRate}));
}

void appendPicture(std::vector<std::string>& a, const std::string& picture) {
  if (!picture.empty()) a.insert(a.end(), {"-vf", picture});
}

}  // namespace

// A browser's recorder writes a 1 ms time base, which the mp4 muxer's constant-rate default
// takes for the frame rate: the frames keep the times they have, those of the held picture or,
// without one, the client's own.
std::vector<std::string> transcodeArgs(const std::string& compPath, const std::string& picture,
                                       const std::string& crf, const std::string& outPath) {
  std::vector<std::string> a = {"-y"};
  appendMediaInput(a, MediaRole::Recording, compPath);
  appendPicture(a, picture);
  a.insert(a.end(), {"-fps_mode", "vfr", "-c:v", "libx264", "-crf", crf, "-preset", "medium", "-pix_fmt", "yuv420p",
                     "-c:a", "aac", "-b:a", "192k", "-ar", "48000", "-movflags", "+faststart", outPath});
  return a;
}

std::vector<std::string> shrinkArgs(const std::string& compPath, const std::string& picture, int64_t crf,
                                    const std::string& outPath) {
  std::vector<std::string> a = {"-y"};
  appendMediaInput(a, MediaRole::Recording, compPath);
  appendPicture(a, picture);
  a.insert(a.end(), {"-fps_mode", "vfr", "-c:v", "libx264", "-crf", std::to_string(crf), "-preset", "medium",
                     "-pix_fmt", "yuv420p", "-g", "120", "-keyint_min", "30", "-c:a", "copy", "-movflags", "+faststart",
                     outPath});
  return a;
}

namespace {

// What the client's own composition turned out to be once saved.
struct ClientComposition {
  bool mp4 = false;
  int64_t bytes = 0;
};

// The client composited the video: its upload, and the tracks kept for the project.
Result<ClientComposition> saveClientUploads(const http::Form& form, const RenderPlan& plan) {
  if (!saveMedia(form, "composited", plan.compPath, MediaRole::Recording)) return fail("Composição do cliente ausente.");
  if (!plan.p.tracksInPlace) {
    saveMedia(form, "screen", plan.screenPath, MediaRole::Recording);
    if (plan.p.hasCamera) saveMedia(form, "camera", plan.camPath, MediaRole::Recording);
  }
  bool mp4 = isMP4File(plan.compPath);
  return ClientComposition{mp4, mp4 ? std::max<int64_t>(regularFileSize(plan.compPath), 0) : 0};
}

// The one pass over the client's composition: a shrink of its MP4 when asked for, a transcode
// of its WebM, or none (an MP4 kept as it is; without ffmpeg the WebM itself is the output).
// Returns whether the output stays a WebM.
bool planClientPass(RenderPlan& plan, const ClientComposition& comp) {
  const VideoRenderParams& p = plan.p;
  if (comp.mp4) {
    int64_t crf = p.shrinkCrf > 0 ? p.shrinkCrf : shrinkCRF(p.quality);
    if (p.shrink && crf > 0 && outputSteps(requestedOutput(p.format)).mayShrink && !plan.bin.empty()) {
      plan.shrinking = true;
      plan.compBytes = comp.bytes;
      plan.args = shrinkArgs(plan.compPath, compositePicture(ffprobeBeside(plan.bin), plan.compPath), crf,
                             plan.outPath);
    } else {
      plan.skipTranscode = true;
    }
    return false;
  }
  if (plan.bin.empty()) {
    plan.skipTranscode = true;
    plan.outPath = plan.tmpDir + "/final.webm";
    return true;
  }
  plan.args = transcodeArgs(plan.compPath, compositePicture(ffprobeBeside(plan.bin), plan.compPath),
                            crfForQuality(p.quality), plan.outPath);
  return false;
}

// The inputs of a server composition in the temporary folder.
struct ServerInputs {
  RenderInputs media;
  std::string captions;  // the subtitle file, "" without captions
};

Result<ServerInputs> saveServerUploads(const http::Form& form, const RenderPlan& plan) {
  const VideoRenderParams& p = plan.p;
  const std::string& t = plan.tmpDir;
  ServerInputs in;
  in.media.screen = plan.screenPath;
  in.media.camera = plan.camPath;
  in.media.background = t + "/bg.png";
  in.media.screenMask = t + "/screenMask.png";
  in.media.cameraMask = t + "/cameraMask.png";
  in.media.frame = t + "/cameraFrame.png";
  if (!saveMedia(form, "screen", plan.screenPath, MediaRole::Recording)) return fail("Trilha da tela ausente.");
  if (!saveMedia(form, "bg", in.media.background, MediaRole::Picture)) return fail("Fundo ausente.");
  if (!saveMedia(form, "screenMask", in.media.screenMask, MediaRole::Picture)) return fail("Máscara da tela ausente.");
  if (p.hasCamera) {
    bool cam = saveMedia(form, "camera", plan.camPath, MediaRole::Recording);
    bool mask = saveMedia(form, "cameraMask", in.media.cameraMask, MediaRole::Picture);
    in.media.hasCam = cam && mask;
    if (in.media.hasCam) in.media.hasFrame = saveMedia(form, "cameraFrame", in.media.frame, MediaRole::Picture);
  }
  if (!p.captions.empty()) {
    const std::string assPath = t + "/captions.ass";
    if (writeWhole(assPath, buildCaptionsASS(p.captions, p.clipList(), even(p.canvasW), even(p.canvasH)), 0644))
      in.captions = assPath;
  }
  return in;
}

// The composition pass of the server's filter graph over the saved inputs.
void planServerPass(RenderPlan& plan, ServerInputs in) {
  const VideoRenderParams& p = plan.p;
  // The output runs at the rate of its moving sources; a still picture never sets it.
  const std::string ffprobe = ffprobeBeside(plan.bin);
  const RecordingClock screen = recordingClock(ffprobe, plan.screenPath);
  std::vector<double> rates = {screen.movingRate};
  double sourceEnd = screen.end;
  if (in.media.hasCam) {
    const RecordingClock cam = recordingClock(ffprobe, plan.camPath);
    rates.push_back(cam.movingRate);
    sourceEnd = std::max(sourceEnd, cam.end);
  }
  in.media.fps = renderFrameRate(rates);
  in.media.sourceEnd = sourceEnd;
  RenderFilter f = buildRenderFilter(p, in.media);
  if (!in.captions.empty()) appendAssFilter(f, assFilterOptions(in.captions, ensureCaptionFont()));
  plan.args = compositionArgs(f, crfForQuality(p.quality), plan.outPath);
}

// The music goes with the request's uploads, but the job needs it after the request.
void saveMusic(const http::Form& form, RenderPlan& plan) {
  const std::string music = plan.tmpDir + "/music.upload";
  Result<bool> held = saveMultipartTo(form, "music", music);
  if (held && *held) {
    plan.musicPath = music;
  } else {
    ::unlink(music.c_str());
  }
}

}  // namespace

Result<RenderPlan> planRender(const http::Form& form, const std::string& bin) {
  WorkspacePath dir = resolveUploadDir(form);
  if (!dir.ok) return fail("Pasta de destino inválida.");

  bool hasParams = false;
  std::string paramsText = form.value("params", &hasParams);
  std::optional<VideoRenderParams> parsed;
  if (hasParams) parsed = parseRenderParams(paramsText);
  if (!parsed) return fail("Parâmetros inválidos.");

  RenderPlan plan;
  plan.scratch = std::make_unique<ScratchDir>("vexa-render-");
  if (!plan.scratch->ok()) return fail("Não consegui criar a pasta temporária.");
  plan.p = std::move(*parsed);
  const VideoRenderParams& p = plan.p;
  const std::string& t = plan.scratch->path();
  plan.tmpDir = t;
  plan.bin = bin;
  plan.dirAbs = dir.abs;
  plan.dirRel = dir.rel;
  plan.screenPath = t + "/tela.webm";
  plan.camPath = t + "/camera.webm";
  plan.compPath = t + "/composited.webm";
  plan.outPath = t + "/final.mp4";

  if (const OutputSteps& asked = outputSteps(requestedOutput(p.format)); asked.withoutFFmpeg && bin.empty())
    return fail(asked.withoutFFmpeg);

  bool webmFinal = false;
  if (p.composited) {
    Result<ClientComposition> comp = saveClientUploads(form, plan);
    if (!comp) return std::unexpected(comp.error());
    webmFinal = planClientPass(plan, *comp);
  } else {
    if (bin.empty())
      return fail(
          "Este export precisa do renderizador (ffmpeg) — instale-o ou use o caminho padrão (WebCodecs).");
    if (p.canvasW < 2 || p.canvasH < 2 || p.screenW < 2 || p.screenH < 2) return fail("Dimensões inválidas.");
    Result<ServerInputs> inputs = saveServerUploads(form, plan);
    if (!inputs) return std::unexpected(inputs.error());
    planServerPass(plan, *inputs);
  }

  plan.clipDur = plan.shrinking ? 0 : clipDuration(p.clipList());
  if (!plan.args.empty()) plan.args.insert(plan.args.begin(), {"-progress", "pipe:1", "-nostats"});

  Result<std::string> name = renderOutputName(form.value("name"), webmFinal, p.format);
  if (!name) return std::unexpected(name.error());
  plan.name = std::move(*name);
  plan.projeto = form.value("projeto");
  plan.docs = parseRenderDocs(form.value("docs"));
  saveMusic(form, plan);
  return plan;
}

void handleVideoRender(http::Request& req, http::Response& res) {
  const std::string bin = findFFmpeg();
  Result<http::Form> form = http::parseMultipart(req, kFormMemoryBudget);
  if (!form) return writeFailure(res, "Envio inválido.");
  Result<RenderPlan> plan = planRender(*form, bin);
  if (!plan) return writeFailure(res, plan.error().text);

  std::string title = trimSpace(form->value("title"));
  if (title.empty()) title = plan->name;
  std::string doc = plan->docs.empty() ? "" : plan->docs.front().path;
  std::shared_ptr<Job> job = newJob(newJobId("rnd-"), std::move(title), std::move(doc));
  plan->job = job;
  // Without a thread the plan (and its temporary folder) goes with the refused work.
  runJob(job, "O render falhou: ",
         [plan = std::move(*plan)](Job&) mutable { return runRenderJob(std::move(plan)); });
  writeJSON(res, json::jmap({{"jobId", job->id()}, {"ok", true}}));
}

}  // namespace zm
