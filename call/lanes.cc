/*
 * Turns the imported tracks into lanes for the call project. montarTrilhas first indexes every
 * track that has a file by participant and kind and records its aligned position. It then walks
 * the tracks in order, making one lane per camera or screen and pairing it with the same
 * participant's mic or screen audio. A paired lane is re-placed by the audio's correction and
 * handed to the injected muxer. argsMux and argsDelay build the ffmpeg argument lists, and
 * usarTelaNativa decides whether a client-named screen file may replace a screen lane's file.
 */
#include "call/lanes.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/log.h"
#include "core/media_input.h"

namespace zm {

namespace {

std::string seconds6(double ms) {
  char buf[64];
  // Milliseconds to seconds with six decimals, as -itsoffset takes them: 1234.5678 becomes
  // "1.234568".
  snprintf(buf, sizeof buf, "%.6f", ms / 1000);
  return buf;
}

// The output options that put a file's index at its front, so a player can seek it at once.
std::vector<std::string> indexInFront(const std::string& out) {
  // Only a name ending in ".webm" gets its cues in front; every other name, one without an
  // extension included, gets the MP4 flag.
  if (out.ends_with(kWebm)) return {"-cues_to_front", "1"};
  return {"-movflags", "+faststart"};
}

bool oneOf(std::string_view codec, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), codec) != names.end();
}

}  // namespace

std::string_view audioDe(std::string_view kind) {
  if (kind == "camera") return "mic";
  if (kind == "screen") return "screenAudio";
  return "";
}

// The video kinds are exactly those that have an audio pairing: camera and screen.
bool ehVideo(std::string_view kind) { return !audioDe(kind).empty(); }

std::string_view streamCopyExtension(std::string_view videoCodec, std::string_view audioCodec) {
  // What ffmpeg's MP4 writer takes by stream copy among the video codecs that cameras, screens
  // and browsers record; every audio codec of a WebM (Opus, Vorbis) goes into MP4 as well.
  if (videoCodec.empty() || oneOf(videoCodec, {"h264", "hevc", "mpeg4", "av1", "vp9", "mpeg2video", "mjpeg"}))
    return kMp4;
  // VP8 goes to WebM only with Opus, Vorbis or no audio; VP8 with AAC falls through to MP4, where
  // the stream copy fails.
  if (oneOf(videoCodec, {"vp8"}) && (audioCodec.empty() || oneOf(audioCodec, {"opus", "vorbis"}))) return kWebm;
  return kMp4;
}

LaneAssembly montarTrilhas(const std::vector<FaixaImportada>& imported,
                       const std::map<std::string, OffsetResultado>& results, double inicioGravacaoMs,
                       const std::string& folder, const Muxer& mux) {
  LaneAssembly m;
  // participant → kind → the last track of that kind
  std::map<std::string, std::map<std::string, const FaixaImportada*>> groups;
  for (const FaixaImportada& f : imported) {
    // Tracks without a file appear neither in the pairing index nor in finais.
    if (f.caminho.empty()) continue;
    // A later track of the same participant and kind replaces the earlier one, so every camera of
    // a participant pairs with that participant's last mic.
    groups[f.track.participant][f.track.kind] = &f;
    auto r = results.find(f.id);
    // Until a pairing re-places it, a track's position is its sync offset, or 0 when alignment
    // gave none.
    m.finais[f.id] = r == results.end() ? 0 : r->second.OffsetMs;
  }
  for (const FaixaImportada& f : imported) {
    if (f.caminho.empty() || !ehVideo(f.track.kind)) continue;
    TrilhaMontada t;
    t.video = f;
    t.arquivo = f.caminho;
    t.offsetMs = t.offsetVideoMs = m.finais[f.id];
    const auto& group = groups[f.track.participant];
    auto a = group.find(std::string(audioDe(f.track.kind)));
    if (a == group.end()) {
      m.lanes.push_back(std::move(t));
      continue;
    }
    const FaixaImportada& audio = *a->second;
    t.audio = audio;
    double clockV = clockPosition(f.track, inicioGravacaoMs);
    double clockA = clockPosition(audio.track, inicioGravacaoMs);
    auto r = results.find(audio.id);
    // Only an audio-confirmed offset moves the pair: the correction is how far alignment moved the
    // audio from its clock position, and both picture and sound take it, so the gap between them
    // stays the clock's. Example: with the camera at 1000 and the mic at 1200, a mic offset of
    // 1150 gives a correction of -50, the video at 950 and the audio at 1150.
    double correction = r != results.end() && r->second.Confianca == "audio" ? r->second.OffsetMs - clockA : 0;
    double posV = clockV + correction, posA = clockA + correction;
    m.finais[f.id] = posV;
    m.finais[audio.id] = posA;
    t.offsetVideoMs = posV;
    // A muxed file starts with whichever stream begins first: video at 1200 and audio at 1000 give
    // 1000.
    t.offsetMs = std::min(posV, posA);
    if (!mux) {
      m.warnings.push_back("sem ffmpeg: a faixa " + f.id + " entrou sem áudio (o áudio está em " + audio.id + ")");
      // The lane stays a silent video, so it starts at the picture, while finais still hold the
      // corrected positions.
      t.offsetMs = posV;
    } else {
      const std::string stem = folder + "/" + f.id + "-av";
      // The correction cancels out here, so the audio is delayed by the clock gap alone: 200 ms
      // for a mic that starts 200 ms after the camera.
      Result<std::string> r2 = mux(f.caminho, audio.caminho, clockA - clockV, stem);
      if (r2) {
        t.arquivo = *r2;
        t.comAudio = true;
      } else {
        // Both possible outputs at the stem are removed, so a file left by an earlier import is
        // never taken for this mux's result.
        for (std::string_view ext : {kMp4, kWebm}) ::unlink((stem + std::string(ext)).c_str());
        m.warnings.push_back("não consegui juntar o áudio da faixa " + f.id + ": " + r2.error().text);
        logf("[call] remux %s falhou: %s", f.id.c_str(), cleanLogText(r2.error().text).c_str());
        t.offsetMs = posV;
      }
    }
    m.lanes.push_back(std::move(t));
  }
  return m;
}

std::vector<std::string> argsMux(const std::string& video, const std::string& audio, double deltaMs,
                                 const std::string& out) {
  std::string shift = seconds6(std::fabs(deltaMs));
  std::vector<std::string> a = {"-y", "-v", "error", "-nostdin"};
  // -itsoffset applies to the input that follows it, so it precedes the audio when deltaMs >= 0
  // and the video otherwise; -1234.5678 delays the video by 1.234568 s.
  if (deltaMs >= 0) {
    appendMediaInput(a, MediaRole::Recording, video);
    a.insert(a.end(), {"-itsoffset", shift});
  } else {
    a.insert(a.end(), {"-itsoffset", shift});
    appendMediaInput(a, MediaRole::Recording, video);
  }
  appendMediaInput(a, MediaRole::Recording, audio);
  // Takes the first video stream of input 0 and the first audio stream of input 1, both copied
  // without re-encoding.
  a.insert(a.end(), {"-map", "0:v:0", "-map", "1:a:0", "-c", "copy"});
  for (std::string& o : indexInFront(out)) a.push_back(std::move(o));
  a.push_back(out);
  return a;
}

std::vector<std::string> argsDelay(const std::string& in, double delayMs, const std::string& out) {
  std::vector<std::string> a = {"-y", "-v", "error", "-nostdin", "-itsoffset", seconds6(delayMs)};
  appendMediaInput(a, MediaRole::Recording, in);
  a.insert(a.end(), {"-c", "copy"});
  for (std::string& o : indexInFront(out)) a.push_back(std::move(o));
  a.push_back(out);
  return a;
}


NativeScreenResult usarTelaNativa(TrilhaMontada& tela, const TelaNativaReq& req, const DurationMeter& measure) {
  // The path comes from the client and may name any file of the machine; whatever is adopted
  // is placed in the project and served from there. So only a plain file that is a recording
  // and that a probe can read is taken.
  switch (checkNamedMedia(req.path, MediaRole::Recording)) {
    case NamedMedia::kMedia:
      break;
    case NamedMedia::kMissing:
    case NamedMedia::kEmpty:
      return {false, "a tela sem cursor não foi encontrada; usei a gravação com o cursor real"};
    case NamedMedia::kNotRegular:
      return {false, "a tela sem cursor não é um arquivo comum; usei a gravação com o cursor real"};
    case NamedMedia::kUnreadable:
      return {false, "não consegui ler a tela sem cursor; usei a gravação com o cursor real"};
    case NamedMedia::kOtherContent:
      return {false, "a tela sem cursor não é uma gravação; usei a gravação com o cursor real"};
  }
  // With no meter, or a measurement of 0 or less, the file is refused.
  double measured = measure ? measure(req.path) : 0;
  if (measured <= 0) return {false, "não consegui medir a duração da tela sem cursor; usei a gravação com o cursor real"};
  double expected = tela.video.track.duracaoMs();
  // The tolerance is the larger of 2 s and 10 percent. Expected 120 s allows 12 s, so 118 s passes
  // and 100 s fails; expected 10 s allows 2 s, so 12 s passes and 12.001 s fails. An unknown
  // expected length skips the comparison.
  if (expected > 0 && std::fabs(measured - expected) > std::max(2000.0, 0.1 * expected)) {
    char buf[256];
    snprintf(buf, sizeof buf, "a tela sem cursor tem %.0f s e a gravação tem %.0f s; usei a gravação com o cursor real",
             measured / 1000, expected / 1000);
    return {false, buf};
  }
  tela.arquivo = req.path;
  tela.comAudio = false;
  // The muxed file may have started with its audio; the adopted one starts with the picture.
  tela.offsetMs = tela.offsetVideoMs;
  double ff = tela.video.track.firstFrameEpochMs;
  // The start moves only when the recording began less than 10 s after the screen's first frame:
  // 2500 moves it by 2500, while 10000 or a negative gap leave it.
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
