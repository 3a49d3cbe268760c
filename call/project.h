// The call project: the folder projects/chamada-<rec>/ with the lanes' media placed by hard link
// (or copy) and the project document projeto.json that the editor opens, every position in it
// relative to the screen.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"
#include "call/lanes.h"
#include "call/manifest.h"
#include "call/sync.h"

namespace zm {

// ---- Placing files -------------------------------------------------------------------------

// True when both paths exist and are the same file (device and inode).
bool mesmoArquivo(const std::string& a, const std::string& b);
// Makes folder/nome the same file as src: nothing when it already is, else a hard link in place
// of whatever was there, else a copy stored whole (core/upload_store.h).
Result<> ligarOuCopiar(const std::string& src, const std::string& folder, const std::string& nome);

// ---- Pieces of the document ----------------------------------------------------------------

bool ehHost(std::string_view role);

struct Roles {
  std::optional<size_t> tela;  // index of the screen lane
  std::vector<size_t> cameras; // indexes of the camera lanes, host lanes first
};
// The screen lane is the first host screen, else the first screen; camera lanes keep their
// order except that host lanes come first.
Roles separarPorPapel(const std::vector<TrilhaMontada>& lanes);

// A participant's display label: the trimmed name, else by role "Anfitrião", "Convidado" or
// "Participante".
std::string rotuloParticipante(const CallTrack& t);
// The label made unique among one document's cameras: the n-th use gets " n" appended.
std::string rotuloUnico(const CallTrack& t, std::map<std::string, int>& rotulos);

struct Interrupcao {
  double InicioMs = 0;  // from the start of the track's first upload segment
  double FimMs = 0;
};
// One gap per upload segment after the first whose start came later than the previous one's:
// the wall-clock time between the two starts that the media time did not cover.
std::vector<Interrupcao> interrupcoes(const CallTrack& t);

// "bubble" with a screen; else by the count of placed cameras: "cams-grid" (3+), "cams-side"
// (2), "cam-full" (1 or none).
std::string layoutFor(bool temTela, size_t cameras);

// ---- The document --------------------------------------------------------------------------

// What the writer needs from the outside: the ffmpeg runs and the clock.
struct ProjectTools {
  // Starts `in` delayMs later, into `outStem` + the extension of a container that holds its
  // codecs; returns the file written. Null when there is no ffmpeg.
  std::function<Result<std::string>(const std::string& in, double delayMs, const std::string& outStem)> delayStart;
  // Measures the cursor-less screen (0: cannot).
  DurationMeter measure;
  // The current time as RFC 3339 UTC with whole seconds.
  std::function<std::string()> now;
};

struct ProjectInput {
  std::string root;  // workspace root
  std::string rec;
  const CallManifest* manifest = nullptr;
  const std::vector<FaixaImportada>* imported = nullptr;
  std::vector<TrilhaMontada> lanes;  // the writer may change the screen lane
  const std::map<std::string, OffsetResultado>* results = nullptr;
  const std::map<std::string, double>* finais = nullptr;
  std::vector<std::string> warnings;
  const CallImportReq* request = nullptr;
};

// The inputs as placed in the project folder: what the document is built from.
struct CamProjeto {
  std::string id;
  std::string nome;     // display label, unique in the document
  std::string arquivo;  // file name in the project folder
  double offSeg = 0;    // start relative to the screen, seconds
  const TrilhaMontada* trilha = nullptr;
};
struct PlacedProject {
  Roles roles;
  const TrilhaMontada* tela = nullptr;  // the screen lane, placed or not
  bool temTela = false;                 // the screen placed, as telaArquivo
  std::string telaArquivo;              // "tela.mp4", or "tela.webm" for a WebM/Matroska screen
  double offTelaMs = 0;                 // the screen's start on the call timeline
  bool cursorLimpo = false;             // the cursor-less screen was adopted
  std::vector<CamProjeto> cams;         // placed cameras, the main one first
  std::map<std::string, std::string> placedAudio;  // audio track id → its file, "audio-<id>.mp4" (or .webm)
};

// The name a file is placed under in the project: `stem` + ".webm" when the file is a
// WebM/Matroska one, else + ".mp4" (what a browser plays is told by the name it is served as).
std::string placedName(const std::string& stem, const std::string& file);

// Picks the screen and the cameras, adopts the cursor-less screen, delays a late screen and
// places the media in `folder` (the folder must exist). The screen lane in `in` may change, and
// every failure becomes a warning in in.warnings.
PlacedProject placeFiles(ProjectInput& in, const std::string& folder, const ProjectTools& tools);

// The project document of the placed inputs, with every position relative to the screen; the
// warnings of `in` plus those of missing tracks and interruptions. Touches no file.
Json callDocument(const ProjectInput& in, const PlacedProject& placed,
                      const std::function<std::string()>& now);

// Builds projects/chamada-<rec>/ and writes its projeto.json (two-space indent); returns the
// document's workspace path. Only the folder and the document can fail it: media that cannot
// be placed, a failed delay and a refused cursor-less screen become warnings in the document.
Result<std::string> escreverProjetoChamada(ProjectInput in, const ProjectTools& tools);

}  // namespace zm
