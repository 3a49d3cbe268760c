/*
 * Serves the speech model's status and download endpoints and runs the download itself. Both
 * endpoints share one process-wide progress record from whisperDl. serveTranscribeDownload answers
 * ready when findWhisperModel finds a model; otherwise it hands downloadWhisperModel to
 * startManagedDownload. downloadWhisperModel creates the folder and fetches into a part file
 * through a client with no time limit. Its check hook must pass on that part file for the download
 * to succeed.
 */
#include "transcribe/model_download.h"

#include "base/files.h"
#include "base/http_json.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/process.h"
#include "core/layout.h"
#include "core/workspace.h"
#include "transcribe/speech_model.h"

namespace zm {

const char kWhisperModelURL[] = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-small.bin";

namespace {

http::Client& modelClient() {
  // No time limit: the model is hundreds of megabytes and the link may be slow.
  static http::Client* client = new http::Client(http::ClientOptions{});
  return *client;
}

}  // namespace

DownloadProgress& whisperDl() {
  // Same leaked-singleton pattern: status requests and the download thread read and write this one
  // record.
  static DownloadProgress* dl = new DownloadProgress;
  return *dl;
}

std::string whisperDir() { return root() + "/" + std::string(layout::kWhisperDir); }

std::string findWhisperModel() { return findWhisperModelIn(whisperModelFolders(root())); }

Result<> downloadWhisperModel(const std::string& sourceURL) {
  if (Result<> made = makeDirs(whisperDir()); !made) return made;
  DownloadSpec spec;
  spec.url = sourceURL;
  spec.target = whisperDir() + "/" + std::string(kWhisperModelName);
  spec.mode = 0666;  // narrowed by the process umask, like any file the user creates
  spec.progress = &whisperDl();
  // Captures spec by reference, which holds only because downloadToPart runs to its end inside
  // this call.
  spec.check = [&spec](const std::string& partPath) -> Result<> {
    if (Result<> ok = checkGgmlModel(partPath); !ok) return ok;
    logf("[whisper] modelo baixado: %s", spec.target.c_str());
    return {};
  };
  Result<> r = downloadToPart(modelClient(), spec);
  // Only HTTP status errors are reworded; a 404, for example, becomes "HTTP 404 ao baixar o
  // modelo". Other failures pass through unchanged.
  if (!r && r.error().kind == ErrorKind::HttpStatus) {
    return fail("HTTP " + std::to_string(r.error().status) + " ao baixar o modelo");
  }
  return r;
}

void handleTranscribeStatus(http::Request&, http::Response& res) {
  writeJSON(res, managedDownloadStatus(whisperDl(), [] {
              std::string model = findWhisperModel();
              bool bin = !lookBin("whisper-cli").empty();
              // ready needs both the whisper-cli binary and a model; model reports only the file's
              // base name.
              return json::jmap({{"bin", bin},
                                 {"model", model.empty() ? std::string() : baseName(model)},
                                 {"ready", bin && !model.empty()}});
            }));
}

void serveTranscribeDownload(http::Request&, http::Response& res, const std::string& sourceURL) {
  // An installed model answers at once and leaves the progress record untouched.
  if (!findWhisperModel().empty()) return writeJSON(res, json::jmap({{"ok", true}, {"ready", true}}));
  // sourceURL is captured by value because the background task outlives this request.
  writeJSON(res, startManagedDownload(whisperDl(), [sourceURL] { return downloadWhisperModel(sourceURL); }));
}

void handleTranscribeDownload(http::Request& req, http::Response& res) {
  serveTranscribeDownload(req, res, kWhisperModelURL);
}

}  // namespace zm
