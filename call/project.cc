#include "call/project.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "base/files.h"
#include "base/http.h"
#include "base/log.h"
#include "base/text.h"
#include "core/file_write.h"
#include "core/layout.h"
#include "core/path_locks.h"
#include "render/render_params.h"

namespace zm {

// ---- Placing files -------------------------------------------------------------------------

bool mesmoArquivo(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Result<> copiarArquivo(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(osErrorText("open " + src, errno));
  std::string tmp = dst + ".tmp";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(osErrorText("open " + tmp, e));
  }
  Result<> copied;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copied = fail(osErrorText("read " + src, errno));
      break;
    }
    if (n == 0) break;
    copied = writeAll(out, std::string_view(buf, static_cast<size_t>(n)), "write " + tmp);
    if (!copied) break;
  }
  ::close(in);
  int closed = ::close(out);
  if (!copied || closed != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return copied ? fail(osErrorText("close " + tmp, e)) : copied;
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(osErrorText("rename " + tmp + " " + dst, e));
  }
  return {};
}

Result<> ligarOuCopiar(const std::string& src, const std::string& dst) {
  if (mesmoArquivo(src, dst)) return {};
  PathLocks::Held track = travaArquivo(dst);
  ::unlink(dst.c_str());
  if (::link(src.c_str(), dst.c_str()) == 0) return {};
  return copiarArquivo(src, dst);
}

// ---- Pieces of the document ----------------------------------------------------------------

namespace {

std::string printfText(const char* fmt, const std::string& a, long long n) {
  char buf[512];
  snprintf(buf, sizeof buf, fmt, a.c_str(), n);
  return buf;
}

}  // namespace

bool ehHost(std::string_view role) { return http::equalFold(role, "host"); }

Papeis separarPorPapel(const std::vector<TrilhaMontada>& trilhas) {
  Papeis p;
  for (size_t i = 0; i < trilhas.size(); i++) {
    const CallTrack& t = trilhas[i].video.track;
    if (t.kind == "screen") {
      if (!p.tela || (ehHost(t.role) && !ehHost(trilhas[*p.tela].video.track.role))) p.tela = i;
    } else if (t.kind == "camera") {
      p.cameras.push_back(i);
    }
  }
  std::stable_partition(p.cameras.begin(), p.cameras.end(),
                        [&](size_t i) { return ehHost(trilhas[i].video.track.role); });
  return p;
}

std::string rotuloParticipante(const CallTrack& t) {
  std::string name = trimSpace(t.name);
  if (!name.empty()) return name;
  std::string role = lowerAscii(trimSpace(t.role));
  if (role == "host") return "Anfitrião";
  if (role == "guest") return "Convidado";
  return "Participante";
}

std::string rotuloUnico(const CallTrack& t, std::map<std::string, int>& rotulos) {
  std::string label = rotuloParticipante(t);
  int n = ++rotulos[label];
  return n == 1 ? label : label + " " + std::to_string(n);
}

std::vector<Interrupcao> interrupcoes(const CallTrack& t) {
  std::vector<Interrupcao> out;
  for (size_t i = 1; i < t.segments.size(); i++) {
    const CallSegment& p = t.segments[i - 1];
    const CallSegment& s = t.segments[i];
    double wall = s.startEpochMs - p.startEpochMs;
    if (wall <= 0) continue;
    double gap = std::clamp(wall - (s.firstTimestampUs - p.firstTimestampUs) / 1000, 0.0, wall);
    double end = s.startEpochMs - t.segments.front().startEpochMs;
    out.push_back({end - gap, end});
  }
  return out;
}

std::string layoutPara(bool temTela, size_t cameras) {
  if (temTela) return "bubble";
  if (cameras >= 3) return "cams-grid";
  if (cameras == 2) return "cams-side";
  return "cam-full";
}

// ---- The document --------------------------------------------------------------------------

namespace {

struct CamProjeto {
  std::string id;
  std::string nome;
  std::string arquivo;
  double offSeg = 0;
  const TrilhaMontada* trilha = nullptr;
};

Json jsonSamples(const std::vector<AmostraMouse>& list) {
  Json a = Json::array();
  for (const AmostraMouse& m : list) a.push_back(json::jmap({{"t", m.t}, {"x", m.x}, {"y", m.y}}));
  return a;
}

}  // namespace

Result<std::string> escreverProjetoChamada(EntradaProjeto in, const FerramentasProjeto& ferramentas) {
  const std::string pastaRel = std::string(layout::kProjectsDir) + "/chamada-" + in.rec;
  const std::string pasta = in.root + "/" + pastaRel;
  if (Result<> r = makeDirs(pasta); !r) return fail(r.error().text);
  std::vector<std::string>& avisos = in.avisos;
  auto resultado = [&](const std::string& id) {
    auto it = in.resultados->find(id);
    return it == in.resultados->end() ? OffsetResultado{} : it->second;
  };
  auto final = [&](const std::string& id) {
    auto it = in.finais->find(id);
    return it == in.finais->end() ? 0.0 : it->second;
  };
  auto ligar = [&](const std::string& src, const std::string& nome) {
    if (src.empty()) return false;
    Result<> r = ligarOuCopiar(src, pasta + "/" + nome);
    if (!r) avisos.push_back("não consegui posicionar " + nome + ": " + r.error().text);
    return bool(r);
  };

  Papeis papeis = separarPorPapel(in.trilhas);
  TrilhaMontada* tela = papeis.tela ? &in.trilhas[*papeis.tela] : nullptr;
  double offTelaMs = tela ? tela->offsetMs : 0;

  bool cursorLimpo = false;
  if (tela && in.pedido->telaNativa && !in.pedido->telaNativa->path.empty()) {
    ResultadoTelaNativa r = usarTelaNativa(*tela, *in.pedido->telaNativa, ferramentas.medir);
    if (r.adotada) {
      offTelaMs = tela->offsetMs;
      cursorLimpo = true;
    } else if (!r.aviso.empty()) {
      avisos.push_back(r.aviso);
    }
  }

  const std::string adiada = pasta + "/tela-adiada.mp4";
  if (tela && !papeis.cameras.empty()) {
    double base = tela->offsetMs;
    for (size_t i : papeis.cameras) base = std::min(base, in.trilhas[i].offsetMs);
    double atraso = tela->offsetMs - base;
    if (atraso > 250) {
      if (!ferramentas.adiar) {
        avisos.push_back(
            "a tela entrou no meio da gravação e não há ffmpeg para alinhá-la: as câmeras podem sair adiantadas");
      } else if (Result<> r = ferramentas.adiar(tela->arquivo, atraso, adiada); !r) {
        ::unlink(adiada.c_str());
        avisos.push_back("não consegui alinhar a tela que entrou no meio: " + r.error().text);
        logf("[call] adiarInicio falhou: %s", cleanLogText(r.error().text).c_str());
      } else {
        tela->arquivo = adiada;
        tela->offsetMs = base;
        offTelaMs = base;
      }
    }
  }

  bool temTela = tela && ligar(tela->arquivo, "tela.mp4");
  ::unlink(adiada.c_str());

  std::map<std::string, int> rotulos;
  std::vector<CamProjeto> cams;
  for (size_t i = 0; i < papeis.cameras.size(); i++) {
    const TrilhaMontada& t = in.trilhas[papeis.cameras[i]];
    std::string nome = i == 0 ? "camera.mp4" : "camera-" + std::to_string(i + 1) + ".mp4";
    std::string id = i == 0 ? "cam1" : "cam-" + t.video.id;
    if (!ligar(t.arquivo, nome)) continue;
    cams.push_back({id, rotuloUnico(t.video.track, rotulos), nome, (t.offsetMs - offTelaMs) / 1000, &t});
  }

  double durationMs = 0;
  for (const FaixaImportada& f : *in.faixas) {
    if (f.caminho.empty()) continue;
    durationMs = std::max(durationMs, final(f.id) - offTelaMs + f.track.duracaoMs());
  }
  if (durationMs <= 0) durationMs = 1000;

  std::map<std::string, std::string> combinada;
  for (const TrilhaMontada& t : in.trilhas)
    if (t.comAudio && t.audio) combinada[t.audio->id] = t.video.id;

  Json audioTracks = Json::array();
  for (const FaixaImportada& f : *in.faixas) {
    if (f.caminho.empty() || (f.track.kind != "mic" && f.track.kind != "screenAudio")) continue;
    OffsetResultado r = resultado(f.id);
    double offMs = final(f.id) - offTelaMs;
    Json item = json::jmap({{"correlacao", r.Correlacao},
                            {"id", f.id},
                            {"kind", f.track.kind},
                            {"name", rotuloParticipante(f.track)},
                            {"offset", offMs / 1000},
                            {"offsetMs", offMs},
                            {"participant", f.track.participant},
                            {"role", f.track.role},
                            {"syncConfidence", r.Confianca}});
    if (auto c = combinada.find(f.id); c != combinada.end()) {
      json::putSorted(item, "combinadaCom", c->second);
    } else if (std::string nome = "audio-" + f.id + ".mp4"; ligar(f.caminho, nome)) {
      json::putSorted(item, "src", nome);
    }
    audioTracks.push_back(std::move(item));
  }

  Json faltando = Json::array();
  for (const FaixaImportada& f : *in.faixas) {
    if (!f.caminho.empty()) continue;
    faltando.push_back(json::jmap({{"id", f.id},
                                   {"kind", f.track.kind},
                                   {"motivo", f.motivo},
                                   {"participant", f.track.participant},
                                   {"role", f.track.role}}));
    avisos.push_back("faixa " + f.id + " ausente: " + f.motivo);
  }

  Json listaInterrupcoes = Json::array();
  for (const FaixaImportada& f : *in.faixas) {
    if (f.caminho.empty()) continue;
    std::vector<Interrupcao> gaps = interrupcoes(f.track);
    if (gaps.empty()) continue;
    double shift = final(f.id) - offTelaMs;
    for (const Interrupcao& g : gaps)
      listaInterrupcoes.push_back(
          json::jmap({{"faixa", f.id}, {"fimMs", shift + g.FimMs}, {"inicioMs", shift + g.InicioMs}}));
    avisos.push_back(printfText("faixa %s teve %lld interrupção(ões) (reconexão do participante); há buracos na mídia",
                                f.id, static_cast<long long>(gaps.size())));
  }

  int64_t w = 1920, h = 1080;
  std::vector<const TrilhaMontada*> porTamanho;
  if (tela) porTamanho.push_back(tela);
  for (size_t i : papeis.cameras) porTamanho.push_back(&in.trilhas[i]);
  for (const TrilhaMontada* t : porTamanho) {
    if (t->video.track.width > 0 && t->video.track.height > 0) {
      w = even(t->video.track.width);
      h = even(t->video.track.height);
      break;
    }
  }

  const CamProjeto* principal = cams.empty() ? nullptr : &cams.front();
  bool camHasAudio = principal && principal->trilha->comAudio;
  bool screenHasAudio = temTela && tela->comAudio;

  Json editCams = Json::array();
  Json cameras = Json::array();
  for (const CamProjeto& c : cams) {
    bool main = &c == principal;
    editCams.push_back(json::jmap({{"id", c.id},
                                   {"name", c.nome},
                                   {"offset", main ? 0.0 : c.offSeg},
                                   {"show", true},
                                   {"src", main ? Json(nullptr) : Json(c.arquivo)},
                                   {"srcId", c.id}}));
    if (!main) cameras.push_back(json::jmap({{"id", c.id}, {"name", c.nome}, {"offset", c.offSeg}, {"src", c.arquivo}}));
  }

  Json avisosJson = nullptr;
  if (!avisos.empty()) avisosJson = avisos;
  size_t nFaltando = faltando.size(), nInterrupcoes = listaInterrupcoes.size();
  Json callImport = json::jmap({{"avisos", std::move(avisosJson)},
                                {"faltando", std::move(faltando)},
                                {"importedAt", ferramentas.agora()},
                                {"interrupcoes", std::move(listaInterrupcoes)},
                                {"parcial", nFaltando > 0},
                                {"recordingId", in.manifest->recordingId},
                                {"recordingStartEpochMs", in.manifest->recordingStartEpochMs},
                                {"roomId", in.manifest->roomId}});
  Json edit = json::jmap(
      {{"aspect", "auto"},
       {"audio", json::jmap({{"mic", camHasAudio}, {"muted", false}, {"system", screenHasAudio}, {"volume", 1}})},
       {"cams", std::move(editCams)},
       {"clips", Json::array({json::jmap({{"end", durationMs / 1000}, {"id", "c1"}, {"start", 0}})})},
       {"cursor", json::jmap({{"show", cursorLimpo}})},
       {"layout", layoutPara(temTela, cams.size())}});
  Json doc = json::jmap({{"audioTracks", std::move(audioTracks)},
                         {"callImport", std::move(callImport)},
                         {"camBaked", false},
                         {"camHasAudio", camHasAudio},
                         {"camOffset", principal ? principal->offSeg : 0.0},
                         {"camera", principal ? Json(principal->arquivo) : Json(nullptr)},
                         {"cameras", std::move(cameras)},
                         {"clicks", jsonSamples(in.pedido->clicks)},
                         {"createdAt", ferramentas.agora()},
                         {"durationMs", durationMs},
                         {"edit", std::move(edit)},
                         {"mouse", jsonSamples(in.pedido->mouse)},
                         {"name", "Chamada " + in.rec},
                         {"norvVideoProject", 1},
                         {"out", json::jmap({{"h", h}, {"w", w}})},
                         {"pages", Json::array()},
                         {"screen", "tela.mp4"},
                         {"screenHasAudio", screenHasAudio},
                         {"transcript", nullptr}});
  std::optional<std::string> text = json::encode(doc, 2);
  if (!text) return fail("json: unsupported value: NaN or Inf");
  if (Result<> r = writeFileAtomic(pasta + "/" + std::string(layout::kProjectFile), *text, 0644); !r)
    return fail(r.error().text);

  char line[1024];
  snprintf(line, sizeof line, "[call] %s: %zu faixa(s), %zu faltando, %zu interrupção(ões), projeto em %s",
           cleanLogText(in.rec).c_str(), in.faixas->size(), nFaltando, nInterrupcoes,
           cleanLogText(pastaRel).c_str());
  logLine(line);
  return pastaRel + "/" + std::string(layout::kProjectFile);
}

}  // namespace zm
