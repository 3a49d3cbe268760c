/*
 * Takes a call import request over HTTP, checks it, and hands the work to a background job whose
 * id is answered at once. The job fetches the final manifest, waits for the recording folder's
 * lock, then downloads, aligns, builds the lanes and writes the project, setting phase and
 * percentage at each step. One closure reads the job's cancel flag and is passed to both the
 * manifest fetch and the lock wait. The flag is checked again after the downloads, so a cancel
 * returns "cancelado" rather than an error text.
 */
#include "call/import.h"

#include <chrono>
#include <ctime>
#include <utility>

#include "base/files.h"
#include "base/http_json.h"
#include "base/text.h"
#include "call/downloads.h"
#include "call/lanes.h"
#include "call/media_runs.h"
#include "call/project.h"
#include "call/room_server.h"
#include "call/sync.h"
#include "core/layout.h"
#include "core/media_tool.h"
#include "core/path_locks.h"
#include "core/probe.h"
#include "core/workspace.h"

namespace zm {

namespace {

// One import of a recording at a time: both would write the same part files, muxes and
// project folder.
PathLocks& importLocks() {
  // A function-local static, so every import in the process shares one lock table keyed by the
  // recording folder.
  static PathLocks locks;
  return locks;
}

}  // namespace

void handleCallImport(http::Request& req, http::Response& res) {
  std::optional<Json> body = readJSONBody(req);
  std::optional<CallImportReq> request = body ? readImportRequest(*body) : std::nullopt;
  if (!request) return writeFailure(res, "corpo inválido");
  // Trimmed before the emptiness check, so a value of only spaces counts as missing; the recording
  // name is checked first, so its error wins when both are wrong.
  request->roomServer = trimSpace(request->roomServer);
  Result<std::string> rec = recordingNameOf(request->recordingId);
  if (!rec) return writeFailure(res, rec.error().text);
  if (request->roomServer.empty()) return writeFailure(res, "roomServer ausente");
  std::shared_ptr<Job> job = newJob(newJobId("call-"), "Chamada " + *rec, "");
  // The id is read here because the job is moved into runJob on the next line.
  std::string id = job->id();
  runJob(std::move(job), "Não consegui iniciar a importação da chamada: ",
         [request = std::move(*request), rec = *rec](Job& j) { return importarChamada(j, request, rec); });
  writeJSON(res, json::jmap({{"jobId", id}, {"ok", true}}));
}

void handleCallJobs(http::Request&, http::Response& res) {
  writeJSON(res, json::jmap({{"jobs", snapshotJobsComPrefixo("call-")}}));
}

JobOutcome importarChamada(Job& job, const CallImportReq& req, const std::string& rec) {
  job.setPhase("manifest");
  job.setPct(2);
  const CallStop canceled = [&job] { return job.isCanceled(); };
  Result<CallManifest> fetched = buscarManifestFinal(req, rec, canceled);
  // A fetch that fails while the job is cancelled reports the cancel, not the fetch error.
  if (!fetched && job.isCanceled()) return {"", "cancelado"};
  if (!fetched) return {"", "Não consegui buscar o manifest da chamada: " + fetched.error().text};
  CallManifest manifest = std::move(*fetched);
  if (manifest.tracks.empty()) return {"", "O manifest da chamada não tem faixa nenhuma."};
  // A manifest with no recording start gets one from menorPrimeiroFrame; every later placement is
  // measured from `start`.
  if (manifest.recordingStartEpochMs == 0) manifest.recordingStartEpochMs = menorPrimeiroFrame(manifest);
  const double start = manifest.recordingStartEpochMs;

  const std::string folder = root() + "/" + std::string(layout::kRecordingsDir) + "/" + rec;
  // The import ahead may take long (a stalled track waits out its limit): a cancel ends the wait.
  std::optional<PathLocks::Held> held = importLocks().lockUnless(folder, canceled);
  // lockUnless yields nothing when the cancel comes first; `held` stays in scope to the end of the
  // function, over the downloads, muxes and project writing.
  if (!held) return {"", "cancelado"};
  // A NUL would silently cut the path short in every system call.
  if (rec.find('\0') != std::string::npos)
    return {"", "Não consegui criar a pasta da gravação: mkdir " + folder + ": invalid argument"};
  if (Result<> made = makeDirs(folder, 0755); !made)
    return {"", "Não consegui criar a pasta da gravação: " + made.error().text};

  std::vector<FaixaImportada> imported = prepararFaixas(manifest, root());
  job.setPhase("downloading");
  baixarFaixas(job, imported, folder);
  // A cancel during the downloads skips alignment, muxing and the project.
  if (job.isCanceled()) return {"", "cancelado"};

  preencherDuracoes(manifest, imported);
  job.setPhase("sync");
  job.setPct(82);
  std::map<std::string, OffsetResultado> results = alinharFaixas(faixasParaAlinhar(imported, start));

  job.setPhase("muxing");
  job.setPct(88);
  const std::string ffmpeg = findFFmpeg();
  Muxer mux;
  // Without ffmpeg the muxer and the start delay stay empty, so montarTrilhas keeps each paired
  // lane's silent video and adds a warning.
  if (!ffmpeg.empty())
    mux = [&ffmpeg](const std::string& v, const std::string& a, double d, const std::string& stem) {
      return muxLane(ffmpeg, v, a, d, stem);
    };
  LaneAssembly assembly = montarTrilhas(imported, results, start, folder, mux);

  job.setPhase("saving");
  job.setPct(94);
  ProjectTools tools;
  if (!ffmpeg.empty())
    tools.delayStart = [&ffmpeg](const std::string& in, double ms, const std::string& stem) {
      return delayLane(ffmpeg, in, ms, stem);
    };
  tools.measure = [](const std::string& path) { return duracaoPorProbe(caminhoFFprobe(), path); };
  tools.now = [] { return rfc3339UTC(std::time(nullptr)); };
  // The locals are passed by pointer and outlive this call.
  Result<std::string> doc = escreverProjetoChamada(
      {root(), rec, &manifest, &imported, std::move(assembly.lanes), &results, &assembly.finais,
       std::move(assembly.warnings), &req},
      tools);
  if (!doc) return {"", "Não consegui gravar o projeto da chamada: " + doc.error().text};
  return {*doc, ""};
}

}  // namespace zm
