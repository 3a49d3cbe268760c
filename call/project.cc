/*
 * Builds a call's project folder: it places the lane and audio files inside it, then writes the
 * JSON document that describes them. escreverProjetoChamada creates the folder and calls
 * placeFiles, which picks the screen and cameras by role, can delay a screen that joined late, and
 * hard-links or copies each file under a fixed name; callDocument then turns that placement into
 * JSON. Every time in the document is measured from the screen's start (offTelaMs), which
 * placeFiles may move. A file that cannot be placed becomes a warning; only folder creation, JSON
 * encoding and the final write fail the import.
 */
#include "call/project.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "core/file_write.h"
#include "core/layout.h"
#include "core/media_input.h"
#include "core/path_locks.h"
#include "core/upload_store.h"
#include "core/video_size.h"

namespace zm {

// ---- Placing files -------------------------------------------------------------------------

bool mesmoArquivo(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // If either path cannot be stat'ed, the answer is false, so a missing destination never counts
  // as the same file.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Matching device and inode means one file, even when reached through two hard links.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<> ligarOuCopiar(const std::string& src, const std::string& folder, const std::string& nome) {
  const std::string dst = folder + "/" + nome;
  // When dst is src itself or a link to it, nothing is done; otherwise the unlink below could
  // delete the source.
  if (mesmoArquivo(src, dst)) return {};
  // The destination's lock covers the unlink, the link and the copy's replace together.
  PathLocks::Held track = travaArquivo(dst);
  ::unlink(dst.c_str());
  if (::link(src.c_str(), dst.c_str()) == 0) return {};
  // Another file system: a copy, placed as every store places a file. The track's lock is held
  // already, and storeUpload would wait for it, so the copy goes through a pending file here.
  Result<PendingFile> copy = PendingFile::in(folder, 0644);
  if (!copy) return std::unexpected(copy.error());
  if (Result<> c = StoreSource::file(src).copyTo(copy->fd()); !c) return c;
  // The copy is complete before it replaces dst, so dst never holds a partial file.
  return copy->replace(dst);
}

// ---- Pieces of the document ----------------------------------------------------------------

namespace {

std::string printfText(const char* fmt, const std::string& a, long long n) {
  char buf[512];
  // snprintf truncates the result to 511 characters.
  snprintf(buf, sizeof buf, fmt, a.c_str(), n);
  return buf;
}

}  // namespace

// The role comparison ignores ASCII case, so "Host" also counts.
bool ehHost(std::string_view role) { return equalFoldAscii(role, "host"); }

Roles separarPorPapel(const std::vector<TrilhaMontada>& lanes) {
  Roles p;
  for (size_t i = 0; i < lanes.size(); i++) {
    const CallTrack& t = lanes[i].video.track;
    if (t.kind == "screen") {
      // The first screen lane wins unless a later one belongs to the host and the current pick
      // does not; for screens of guest, host, host, index 1 is chosen.
      if (!p.tela || (ehHost(t.role) && !ehHost(lanes[*p.tela].video.track.role))) p.tela = i;
    } else if (t.kind == "camera") {
      p.cameras.push_back(i);
    }
  }
  // Host cameras move to the front and every group keeps its order, so [guest0, host1, guest2]
  // becomes [host1, guest0, guest2].
  std::stable_partition(p.cameras.begin(), p.cameras.end(),
                        [&](size_t i) { return ehHost(lanes[i].video.track.role); });
  return p;
}

std::string rotuloParticipante(const CallTrack& t) {
  std::string name = trimSpace(t.name);
  // A trimmed, non-empty name wins; otherwise the trimmed, lowercased role picks a generic label.
  if (!name.empty()) return name;
  std::string role = lowerAscii(trimSpace(t.role));
  if (role == "host") return "Anfitrião";
  if (role == "guest") return "Convidado";
  return "Participante";
}

std::string rotuloUnico(const CallTrack& t, std::map<std::string, int>& rotulos) {
  std::string label = rotuloParticipante(t);
  // The map counts each label across calls: the first "Anfitrião" stays as is and the second
  // becomes "Anfitrião 2".
  int n = ++rotulos[label];
  return n == 1 ? label : label + " " + std::to_string(n);
}

std::vector<Interrupcao> interrupcoes(const CallTrack& t) {
  std::vector<Interrupcao> out;
  for (size_t i = 1; i < t.segments.size(); i++) {
    const CallSegment& p = t.segments[i - 1];
    const CallSegment& s = t.segments[i];
    // This is the wall time between consecutive segment starts; pairs that do not move forward are
    // skipped.
    double wall = s.startEpochMs - p.startEpochMs;
    if (wall <= 0) continue;
    // The gap is the wall time that the media timestamps did not cover, clamped to [0, wall]. For
    // example, starts 10000 ms apart with timestamps 7000000 µs apart give a 3000 ms gap.
    double gap = std::clamp(wall - (s.firstTimestampUs - p.firstTimestampUs) / 1000, 0.0, wall);
    double end = s.startEpochMs - t.segments.front().startEpochMs;
    // End is measured from the first segment's start, so the example ends at 10000 and the
    // interruption is [7000, 10000].
    out.push_back({end - gap, end});
  }
  return out;
}

std::string layoutFor(bool temTela, size_t cameras) {
  // Any screen means the bubble layout, whatever the camera count; zero or one camera gives
  // cam-full.
  if (temTela) return "bubble";
  if (cameras >= 3) return "cams-grid";
  if (cameras == 2) return "cams-side";
  return "cam-full";
}

// ---- The document --------------------------------------------------------------------------

namespace {

Json jsonSamples(const std::vector<AmostraMouse>& list) {
  Json a = Json::array();
  for (const AmostraMouse& m : list) a.push_back(json::jmap({{"t", m.t}, {"x", m.x}, {"y", m.y}}));
  return a;
}

// Audio track id -> id of the video track it was muxed into.
std::map<std::string, std::string> muxedFiles(const std::vector<TrilhaMontada>& lanes) {
  std::map<std::string, std::string> out;
  for (const TrilhaMontada& t : lanes)
    if (t.comAudio && t.audio) out[t.audio->id] = t.video.id;
  return out;
}

bool ehAudio(const FaixaImportada& f) {
  return !f.caminho.empty() && (f.track.kind == "mic" || f.track.kind == "screenAudio");
}

template <typename V>
V valueOf(const std::map<std::string, V>* m, const std::string& id) {
  auto it = m->find(id);
  // The map must not be null; an unknown id gives V{}, which is 0 for a double.
  return it == m->end() ? V{} : it->second;
}

}  // namespace

std::string placedName(const std::string& stem, const std::string& file) {
  std::string head;
  // If the file cannot be opened, head stays empty and the file is named .mp4.
  if (Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)); fd.get() >= 0) head = readMediaHead(fd.get());
  // WebM is chosen only when the head is not MP4 but still has a recording signature.
  bool matroska = !isMP4Head(head) && hasMediaSignature(head, MediaRole::Recording);
  return stem + std::string(matroska ? kWebm : kMp4);
}

PlacedProject placeFiles(ProjectInput& in, const std::string& folder, const ProjectTools& tools) {
  std::vector<std::string>& warnings = in.warnings;
  auto ligar = [&](const std::string& src, const std::string& nome) {
    // An empty source returns false without a warning; a failed placement adds a warning.
    if (src.empty()) return false;
    Result<> r = ligarOuCopiar(src, folder, nome);
    if (!r) warnings.push_back("não consegui posicionar " + nome + ": " + r.error().text);
    return bool(r);
  };

  PlacedProject c;
  c.roles = separarPorPapel(in.lanes);
  // c.tela and each camera's lane pointer point into in.lanes, so `in` must outlive the result.
  TrilhaMontada* tela = c.roles.tela ? &in.lanes[*c.roles.tela] : nullptr;
  c.tela = tela;
  c.offTelaMs = tela ? tela->offsetMs : 0;

  if (tela && in.request->telaNativa && !in.request->telaNativa->path.empty()) {
    NativeScreenResult r = usarTelaNativa(*tela, *in.request->telaNativa, tools.measure);
    if (r.adopted) {
      // The offset is read again after the native screen is adopted; cursorLimpo becomes the
      // document's cursor "show" flag.
      c.offTelaMs = tela->offsetMs;
      c.cursorLimpo = true;
    } else if (!r.warning.empty()) {
      warnings.push_back(r.warning);
    }
  }

  // This is a stem only; delayStart adds the extension the codecs call for.
  const std::string adiada = folder + "/tela-adiada";
  auto removeAdiada = [&] {
    // Both extensions are removed because either one may have been written.
    for (std::string_view ext : {kMp4, kWebm}) ::unlink((adiada + std::string(ext)).c_str());
  };
  if (tela && !c.roles.cameras.empty()) {
    double base = tela->offsetMs;
    for (size_t i : c.roles.cameras) base = std::min(base, in.lanes[i].offsetMs);
    // For example, a screen at 4000 ms with cameras at 1000 and 2500 gives base 1000 and lateBy
    // 3000.
    double lateBy = tela->offsetMs - base;
    // A lateness of 250 ms or less is left as it is.
    if (lateBy > 250) {
      if (!tools.delayStart) {
        warnings.push_back(
            "a tela entrou no meio da gravação e não há ffmpeg para alinhá-la: as câmeras podem sair adiantadas");
      } else if (Result<std::string> r = tools.delayStart(tela->arquivo, lateBy, adiada); !r) {
        // On failure the screen keeps its original file and offset.
        removeAdiada();
        warnings.push_back("não consegui alinhar a tela que entrou no meio: " + r.error().text);
        logf("[call] adiarInicio falhou: %s", cleanLogText(r.error().text).c_str());
      } else {
        tela->arquivo = *r;
        tela->offsetMs = base;
        // The delayed file starts at base, so the document's origin moves there with it.
        c.offTelaMs = base;
      }
    }
  }

  if (tela) {
    c.telaArquivo = placedName("tela", tela->arquivo);
    c.temTela = ligar(tela->arquivo, c.telaArquivo);
  }
  // The delayed file is removed after placement; the placed name keeps it through a hard link or a
  // copy.
  removeAdiada();

  std::map<std::string, int> rotulos;
  for (size_t i = 0; i < c.roles.cameras.size(); i++) {
    const TrilhaMontada& t = in.lanes[c.roles.cameras[i]];
    // Names follow the position in the roles list, with host cameras first: camera, camera-2,
    // camera-3, and so on. A camera that fails to place still uses up its number.
    std::string nome = placedName(i == 0 ? "camera" : "camera-" + std::to_string(i + 1), t.arquivo);
    std::string id = i == 0 ? "cam1" : "cam-" + t.video.id;
    if (!ligar(t.arquivo, nome)) continue;
    // The offset is in seconds relative to the screen's origin.
    c.cams.push_back({id, rotuloUnico(t.video.track, rotulos), nome, (t.offsetMs - c.offTelaMs) / 1000, &t});
  }

  std::map<std::string, std::string> combinada = muxedFiles(in.lanes);
  for (const FaixaImportada& f : *in.imported) {
    // Audio already muxed into a lane is not placed a second time.
    if (!ehAudio(f) || combinada.contains(f.id)) continue;
    std::string nome = placedName("audio-" + f.id, f.caminho);
    if (ligar(f.caminho, nome)) c.placedAudio[f.id] = nome;
  }
  return c;
}

namespace {

// Where track `id` starts relative to the screen, in ms.
double fromScreenMs(const ProjectInput& in, const std::string& id, double offTelaMs) {
  // A track missing from in.finais counts as starting at 0 ms.
  return valueOf(in.finais, id) - offTelaMs;
}

// The document's length: the latest end among the tracks with a file, 1 s when none has one.
double documentDurationMs(const ProjectInput& in, double offTelaMs) {
  double durationMs = 0;
  for (const FaixaImportada& f : *in.imported) {
    if (f.caminho.empty()) continue;
    durationMs = std::max(durationMs, fromScreenMs(in, f.id, offTelaMs) + f.track.duracaoMs());
  }
  // When no track has a file, or every end is at or before 0, the length is 1000 ms.
  return durationMs <= 0 ? 1000 : durationMs;
}

// Every audio track, with where its sound is found: muxed into a lane, placed on its own, or
// nowhere.
Json audioTrackList(const ProjectInput& in, const PlacedProject& c) {
  std::map<std::string, std::string> combinada = muxedFiles(in.lanes);
  Json audioTracks = Json::array();
  for (const FaixaImportada& f : *in.imported) {
    if (!ehAudio(f)) continue;
    OffsetResultado r = valueOf(in.results, f.id);
    double offMs = fromScreenMs(in, f.id, c.offTelaMs);
    Json item = json::jmap({{"correlacao", r.Correlacao},
                            {"id", f.id},
                            {"kind", f.track.kind},
                            {"name", rotuloParticipante(f.track)},
                            {"offset", offMs / 1000},
                            {"offsetMs", offMs},
                            {"participant", f.track.participant},
                            {"role", f.track.role},
                            {"syncConfidence", r.Confianca}});
    // Muxed audio names its video track under combinadaCom; placed audio gets src; unplaced audio
    // gets neither.
    if (auto m = combinada.find(f.id); m != combinada.end()) {
      json::putSorted(item, "combinadaCom", m->second);
    } else if (auto placed = c.placedAudio.find(f.id); placed != c.placedAudio.end()) {
      json::putSorted(item, "src", placed->second);
    }
    audioTracks.push_back(std::move(item));
  }
  return audioTracks;
}

// A message as the document carries it to whoever opens it, here or on another machine: the
// workspace's paths relative to it, nothing else of this machine's (tools' output tails hold
// absolute paths and pointer addresses).
std::string forDocument(const ProjectInput& in, std::string_view text) { return withoutMachineDetails(text, in.root); }

// The tracks without a file, each with its reason, and a warning for each.
Json missingTrackList(const ProjectInput& in, std::vector<std::string>& warnings) {
  Json missing = Json::array();
  for (const FaixaImportada& f : *in.imported) {
    if (!f.caminho.empty()) continue;
    // The reason goes through forDocument here; the warning keeps the raw text until callDocument
    // converts it.
    missing.push_back(json::jmap({{"id", f.id},
                                   {"kind", f.track.kind},
                                   {"motivo", forDocument(in, f.motivo)},
                                   {"participant", f.track.participant},
                                   {"role", f.track.role}}));
    warnings.push_back("faixa " + f.id + " ausente: " + f.motivo);
  }
  return missing;
}

// The upload gaps of the tracks with a file, relative to the screen, and a warning per track
// that has any.
Json interruptionList(const ProjectInput& in, double offTelaMs, std::vector<std::string>& warnings) {
  Json list = Json::array();
  for (const FaixaImportada& f : *in.imported) {
    if (f.caminho.empty()) continue;
    std::vector<Interrupcao> gaps = interrupcoes(f.track);
    if (gaps.empty()) continue;
    double shift = fromScreenMs(in, f.id, offTelaMs);
    for (const Interrupcao& g : gaps)
      list.push_back(json::jmap({{"faixa", f.id}, {"fimMs", shift + g.FimMs}, {"inicioMs", shift + g.InicioMs}}));
    warnings.push_back(printfText("faixa %s teve %lld interrupção(ões) (reconexão do participante); há buracos na mídia",
                                  f.id, static_cast<long long>(gaps.size())));
  }
  return list;
}

// The output size: the first size given by the screen lane or, in order, the camera lanes (made
// even), else 1920×1080.
Json outputSize(const ProjectInput& in, const PlacedProject& c) {
  int64_t w = 1920, h = 1080;
  std::vector<const TrilhaMontada*> bySize;
  if (c.tela) bySize.push_back(c.tela);
  for (size_t i : c.roles.cameras) bySize.push_back(&in.lanes[i]);
  for (const TrilhaMontada* t : bySize) {
    // The first lane with both sides positive decides the size, and it is made even.
    if (t->video.track.width > 0 && t->video.track.height > 0) {
      w = even(t->video.track.width);
      h = even(t->video.track.height);
      break;
    }
  }
  return json::jmap({{"h", h}, {"w", w}});
}

// The editor's camera list (every placed camera, the main one without a file of its own) and
// the document's list of the other cameras.
struct CameraLists {
  Json edit = Json::array();
  Json others = Json::array();
};

CameraLists cameraLists(const PlacedProject& c) {
  CameraLists lists;
  const CamProjeto* primary = c.cams.empty() ? nullptr : &c.cams.front();
  for (const CamProjeto& cam : c.cams) {
    // The primary camera is recognised by address as the first placed camera.
    bool main = &cam == primary;
    lists.edit.push_back(json::jmap({{"id", cam.id},
                                     {"name", cam.nome},
                                     {"offset", main ? 0.0 : cam.offSeg},
                                     {"show", true},
                                     {"src", main ? Json(nullptr) : Json(cam.arquivo)},
                                     {"srcId", cam.id}}));
    if (!main)
      lists.others.push_back(
          json::jmap({{"id", cam.id}, {"name", cam.nome}, {"offset", cam.offSeg}, {"src", cam.arquivo}}));
  }
  return lists;
}

}  // namespace

Json callDocument(const ProjectInput& in, const PlacedProject& c, const std::function<std::string()>& now) {
  // This is a copy, because the list builders below add their own warnings to it.
  std::vector<std::string> warnings = in.warnings;
  const double durationMs = documentDurationMs(in, c.offTelaMs);
  Json audioTracks = audioTrackList(in, c);
  Json missing = missingTrackList(in, warnings);
  Json interruptions = interruptionList(in, c.offTelaMs, warnings);

  const CamProjeto* primary = c.cams.empty() ? nullptr : &c.cams.front();
  bool camHasAudio = primary && primary->trilha->comAudio;
  bool screenHasAudio = c.temTela && c.tela->comAudio;
  CameraLists cams = cameraLists(c);

  // The value stays null when there are no warnings.
  Json warningsJson = nullptr;
  for (const std::string& w : warnings) warningsJson.push_back(forDocument(in, w));
  // The import is partial when any track has no file.
  bool partial = !missing.empty();
  Json callImport = json::jmap({{"avisos", std::move(warningsJson)},
                                {"faltando", std::move(missing)},
                                {"importedAt", now()},
                                {"interrupcoes", std::move(interruptions)},
                                {"parcial", partial},
                                {"recordingId", in.manifest->recordingId},
                                {"recordingStartEpochMs", in.manifest->recordingStartEpochMs},
                                {"roomId", in.manifest->roomId}});
  Json edit = json::jmap(
      {{"aspect", "auto"},
       {"audio", json::jmap({{"mic", camHasAudio}, {"muted", false}, {"system", screenHasAudio}, {"volume", 1}})},
       {"cams", std::move(cams.edit)},
       {"clips", Json::array({json::jmap({{"end", durationMs / 1000}, {"id", "c1"}, {"start", 0}})})},
       {"cursor", json::jmap({{"show", c.cursorLimpo}})},
       {"layout", layoutFor(c.temTela, c.cams.size())}});
  return json::jmap({{"audioTracks", std::move(audioTracks)},
                     {"callImport", std::move(callImport)},
                     {"camBaked", false},
                     {"camHasAudio", camHasAudio},
                     {"camOffset", primary ? primary->offSeg : 0.0},
                     {"camera", primary ? Json(primary->arquivo) : Json(nullptr)},
                     {"cameras", std::move(cams.others)},
                     {"clicks", jsonSamples(in.request->clicks)},
                     {"createdAt", now()},
                     {"durationMs", durationMs},
                     {"edit", std::move(edit)},
                     {"mouse", jsonSamples(in.request->mouse)},
                     {"name", "Chamada " + in.rec},
                     {"norvVideoProject", 1},
                     {"out", outputSize(in, c)},
                     {"pages", Json::array()},
                     {"screen", c.temTela ? c.telaArquivo : std::string("tela.mp4")},
                     {"screenHasAudio", screenHasAudio},
                     {"transcript", nullptr}});
}

Result<std::string> escreverProjetoChamada(ProjectInput in, const ProjectTools& tools) {
  const std::string folderRel = std::string(layout::kProjectsDir) + "/chamada-" + in.rec;
  const std::string folder = in.root + "/" + folderRel;
  // Nothing is placed if the folder cannot be created.
  if (Result<> r = makeDirs(folder); !r) return fail(r.error().text);

  PlacedProject placed = placeFiles(in, folder, tools);
  Json doc = callDocument(in, placed, tools.now);
  std::optional<std::string> text = json::encode(doc, 2);
  // Encoding fails only for non-finite numbers, such as a NaN offset; the files placed by then
  // remain in the folder.
  if (!text) return fail("json: unsupported value: NaN or Inf");
  if (Result<> r = writeFileAtomic(folder + "/" + std::string(layout::kProjectFile), *text, 0644); !r)
    return fail(r.error().text);

  // The log counts come from the document just written, so they match what it holds.
  const Json& callImport = doc["callImport"];
  char line[1024];
  snprintf(line, sizeof line, "[call] %s: %zu faixa(s), %zu faltando, %zu interrupção(ões), projeto em %s",
           cleanLogText(in.rec).c_str(), in.imported->size(), callImport["faltando"].size(),
           callImport["interrupcoes"].size(), cleanLogText(folderRel).c_str());
  logLine(line);
  // The path is returned relative to in.root, with the same prefix as the folder.
  return folderRel + "/" + std::string(layout::kProjectFile);
}

}  // namespace zm
