/*
 * Downloads a call's recorded tracks into a folder, several at a time, and sets each imported
 * track's path on success or its reason on failure. baixarFaixas picks the tracks that have
 * neither yet and runs one task per track on its own thread. A counting semaphore limits how many
 * of those tasks download at once. Each task calls baixarFaixa, which retries a resumable download
 * into a part file and checks the part's size against the manifest.
 */
#include "call/downloads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <semaphore>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/thread.h"
#include "call/room_server.h"
#include "core/download.h"
#include "core/layout.h"

namespace zm {

namespace {

std::string errorText(const Error& e) {
  return e.kind == ErrorKind::HttpStatus ? "HTTP " + e.text : e.text;
}

}  // namespace

Result<> baixarFaixa(const CallTrack& t, const std::string& destination, const CallStop& stop) {
  struct stat st;
  // A file already at the destination counts as done when the manifest gives no size (bytes <= 0)
  // or the sizes match exactly. Any other file is fetched again.
  if (::stat(destination.c_str(), &st) == 0 && (t.bytes <= 0 || st.st_size == t.bytes)) return {};
  DownloadSpec spec;
  spec.url = t.downloadUrl;
  spec.target = destination;
  spec.resume = true;
  spec.maxBytes = t.bytes > 0 ? t.bytes : 0;
  spec.stop = stop;
  spec.stallLimit = callStallLimit();
  if (t.bytes > 0) {
    spec.check = [bytes = t.bytes](const std::string& part) -> Result<> {
      struct stat ps;
      if (::stat(part.c_str(), &ps) != 0) return fail(osErrorText("stat " + part, errno));
      if (ps.st_size == bytes) return {};
      char buf[128];
      snprintf(buf, sizeof buf, "baixou %lld bytes, o manifest diz %lld", static_cast<long long>(ps.st_size),
               static_cast<long long>(bytes));
      return fail(buf);
    };
  }
  // This is returned as is when the retry pause ends the loop before any attempt has run.
  Error last{"operação cancelada"};
  for (int attemptsDone = 0; attemptsDone < kAttempts; attemptsDone++) {
    if (!callRetryPause().beforeAttempt(attemptsDone + 1, stop)) break;
    Result<> r = downloadToPart(callHTTP(), spec);
    if (r) return {};
    last = r.error();
    // The size check and the rename come after the transfer succeeded: trying again would
    // fetch nothing new.
    if (last.kind == ErrorKind::Rejected || last.kind == ErrorKind::Install) break;
  }
  return fail(errorText(last));
}

void baixarFaixas(Job& job, std::vector<FaixaImportada>& imported, const std::string& folder) {
  std::vector<FaixaImportada*> pending;
  for (FaixaImportada& f : imported)
    if (f.caminho.empty() && f.motivo.empty()) pending.push_back(&f);
  const int total = static_cast<int>(pending.size());
  if (total == 0) {
    job.setPct(80);
    return;
  }
  // Each task holds a slot for its whole download, so at most kConcurrentDownloads transfers run
  // together, however many threads start.
  std::counting_semaphore<kConcurrentDownloads> slots(kConcurrentDownloads);
  std::atomic<int> finished{0};
  auto task = [&](FaixaImportada* f) {
    slots.acquire();
    if (job.isCanceled()) {
      f->motivo = "import cancelado";
      slots.release();
      return;
    }
    std::string destination = folder + "/" + f->id + ".mp4";
    if (Result<> r = baixarFaixa(f->track, destination, [&job] { return job.isCanceled(); })) {
      f->caminho = destination;
    } else if (job.isCanceled()) {
      // Stopped by the cancel, not failed: as for a track that never started.
      f->motivo = "import cancelado";
      slots.release();
      return;
    } else {
      f->motivo = "falha no download: " + r.error().text;
      logf("[call] faixa %s falhou: %s", f->id.c_str(), cleanLogText(r.error().text).c_str());
    }
    // Only tracks that end, whether done or failed, move the percentage. Canceled ones leave it
    // unchanged.
    int n = ++finished;
    job.setPct(pctDownload(n, total));
    slots.release();
  };
  std::vector<std::thread> threads;
  for (FaixaImportada* f : pending) {
    Result<std::thread> t = startThread([&task, f] { task(f); });
    if (t) {
      threads.push_back(std::move(*t));
    } else {
      task(f);  // no thread to spare: this one runs here, in its turn
    }
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace zm
