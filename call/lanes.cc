#include "call/lanes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/log.h"
#include "core/media_input.h"
#include "core/work_files.h"

namespace zm {

namespace {

std::string seconds6(double ms) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.6f", ms / 1000);
  return buf;
}

}  // namespace

std::string_view audioDe(std::string_view kind) {
  if (kind == "camera") return "mic";
  if (kind == "screen") return "screenAudio";
  return "";
}

bool ehVideo(std::string_view kind) { return !audioDe(kind).empty(); }

Montagem montarTrilhas(const std::vector<FaixaImportada>& faixas,
                       const std::map<std::string, OffsetResultado>& resultados, double inicioGravacaoMs,
                       const std::string& pasta, const Muxer& mux) {
  Montagem m;
  // participant → kind → the last track of that kind
  std::map<std::string, std::map<std::string, const FaixaImportada*>> grupos;
  for (const FaixaImportada& f : faixas) {
    if (f.caminho.empty()) continue;
    grupos[f.track.participant][f.track.kind] = &f;
    auto r = resultados.find(f.id);
    m.finais[f.id] = r == resultados.end() ? 0 : r->second.OffsetMs;
  }
  for (const FaixaImportada& f : faixas) {
    if (f.caminho.empty() || !ehVideo(f.track.kind)) continue;
    TrilhaMontada t;
    t.video = f;
    t.arquivo = f.caminho;
    t.offsetMs = t.offsetVideoMs = m.finais[f.id];
    const auto& grupo = grupos[f.track.participant];
    auto a = grupo.find(std::string(audioDe(f.track.kind)));
    if (a == grupo.end()) {
      m.trilhas.push_back(std::move(t));
      continue;
    }
    const FaixaImportada& audio = *a->second;
    t.audio = audio;
    double clockV = posicaoRelogio(f.track, inicioGravacaoMs);
    double clockA = posicaoRelogio(audio.track, inicioGravacaoMs);
    auto r = resultados.find(audio.id);
    double correcao = r != resultados.end() && r->second.Confianca == "audio" ? r->second.OffsetMs - clockA : 0;
    double posV = clockV + correcao, posA = clockA + correcao;
    m.finais[f.id] = posV;
    m.finais[audio.id] = posA;
    t.offsetVideoMs = posV;
    t.offsetMs = std::min(posV, posA);
    if (!mux) {
      m.avisos.push_back("sem ffmpeg: a faixa " + f.id + " entrou sem áudio (o áudio está em " + audio.id + ")");
      t.offsetMs = posV;
    } else {
      std::string out = pasta + "/" + f.id + "-av.mp4";
      Result<> r2 = mux(f.caminho, audio.caminho, clockA - clockV, out);
      if (r2) {
        t.arquivo = out;
        t.comAudio = true;
      } else {
        ::unlink(out.c_str());
        m.avisos.push_back("não consegui juntar o áudio da faixa " + f.id + ": " + r2.error().text);
        logf("[call] remux %s falhou: %s", f.id.c_str(), cleanLogText(r2.error().text).c_str());
        t.offsetMs = posV;
      }
    }
    m.trilhas.push_back(std::move(t));
  }
  return m;
}

std::vector<std::string> argsMux(const std::string& video, const std::string& audio, double deltaMs,
                                 const std::string& out) {
  std::string shift = seconds6(std::fabs(deltaMs));
  std::vector<std::string> a = {"-y", "-v", "error", "-nostdin"};
  if (deltaMs >= 0) {
    appendMediaInput(a, MediaRole::Recording, video);
    a.insert(a.end(), {"-itsoffset", shift});
  } else {
    a.insert(a.end(), {"-itsoffset", shift});
    appendMediaInput(a, MediaRole::Recording, video);
  }
  appendMediaInput(a, MediaRole::Recording, audio);
  a.insert(a.end(), {"-map", "0:v:0", "-map", "1:a:0", "-c", "copy", "-movflags", "+faststart", out});
  return a;
}

std::vector<std::string> argsAdiar(const std::string& in, double delayMs, const std::string& out) {
  std::vector<std::string> a = {"-y", "-v", "error", "-nostdin", "-itsoffset", seconds6(delayMs)};
  appendMediaInput(a, MediaRole::Recording, in);
  a.insert(a.end(), {"-c", "copy", "-movflags", "+faststart", out});
  return a;
}

std::string saidaTemporaria(const std::string& out) { return toolOutputName(out); }

ResultadoTelaNativa usarTelaNativa(TrilhaMontada& tela, const TelaNativaReq& req, const MedidorDuracao& medir) {
  struct stat st;
  if (req.path.empty() || ::stat(req.path.c_str(), &st) != 0 || st.st_size <= 0)
    return {false, "a tela sem cursor não foi encontrada; usei a gravação com o cursor real"};
  double esperada = tela.video.track.duracaoMs();
  if (esperada > 0) {
    double medida = medir ? medir(req.path) : 0;
    if (medida <= 0) {
      logLine("[call] tela nativa sem probe: usando sem verificar duração");
    } else if (std::fabs(medida - esperada) > std::max(2000.0, 0.1 * esperada)) {
      char buf[256];
      snprintf(buf, sizeof buf, "a tela sem cursor tem %.0f s e a gravação tem %.0f s; usei a gravação com o cursor real",
               medida / 1000, esperada / 1000);
      return {false, buf};
    }
  }
  tela.arquivo = req.path;
  tela.comAudio = false;
  // The muxed file may have started with its audio; the adopted one starts with the picture.
  tela.offsetMs = tela.offsetVideoMs;
  double ff = tela.video.track.firstFrameEpochMs;
  if (req.inicioMs > 0 && ff > 0) {
    double delta = req.inicioMs - ff;
    if (delta > 0 && delta < 10000) {
      tela.offsetMs += delta;
      logf("[call] tela nativa: offset corrigido em +%.0f ms", delta);
    }
  }
  logf("[call] tela sem cursor (SCK) adotada: %s", cleanLogText(req.path).c_str());
  return {true, ""};
}

}  // namespace zm
