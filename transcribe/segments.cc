/*
 * Handles one transcription request end to end. It checks for the recogniser binary and a model,
 * then copies the uploaded "audio" part into a scratch folder. It runs whisper-cli over that copy,
 * parses its JSON output, and moves word times onto the WAV's speech energy when that can be read.
 * It then groups the words into segments and replies. Each failure returns straight away with a
 * message, and the ScratchDir leaves scope on every return path.
 */
#include "transcribe/segments.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/http_json.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/multipart.h"
#include "base/process.h"
#include "base/text.h"
#include "core/upload_store.h"
#include "transcribe/caption_segments.h"
#include "transcribe/model_download.h"
#include "transcribe/speech_snap.h"
#include "transcribe/wav_energy.h"
#include "transcribe/whisper_cli.h"

namespace zm {

namespace {

// Memory budget passed to the multipart parser: 512 MiB.
constexpr int64_t kUploadMemoryBudget = 512LL << 20;
// At most the last 300 characters of the recogniser's output are quoted in a failure.
constexpr size_t kOutputTail = 300;

}  // namespace

void handleTranscribeSegments(http::Request& req, http::Response& res) {
  std::string bin = lookBin("whisper-cli");
  if (bin.empty()) return writeFailure(res, "whisper-cli não encontrado — instale com `brew install whisper-cpp`.");
  std::string model = findWhisperModel();
  if (model.empty()) {
    // needModel lets the client offer the download instead of showing a plain failure.
    return writeJSON(res, json::jmap({{"message", "O modelo de transcrição ainda não foi baixado."},
                                      {"needModel", true},
                                      {"ok", false}}));
  }
  Result<http::Form> form = http::parseMultipart(req, kUploadMemoryBudget);
  if (!form) return writeFailure(res, "upload inválido");
  const http::FilePart* audio = form->file("audio");
  if (!audio) return writeFailure(res, "sem áudio no upload");
  ScratchDir work("zv-whisper-");
  if (!work.ok()) return writeFailure(res, work.error());
  const std::string wav = work / "audio.wav";
  if (Result<bool> copied = saveMultipartTo(*form, "audio", wav); !copied) return writeFailure(res, copied.error().text);

  const std::string outBase = work / "out";
  // The thread count is derived from the number of logical processors.
  Command cmd{bin, whisperArgs(model, wav, outBase, whisperThreadCount(logicalProcessors())), "", {}};
  auto t0 = std::chrono::steady_clock::now();
  // One combined stream in arrival order, since a failure quotes the end of both together; no
  // deadline: a long recording takes the recogniser as long as it takes.
  RunOutput run = runCombined(cmd);
  if (run.error) return writeFailure(res, "whisper falhou: " + tail(run.output, kOutputTail));

  // The recogniser's result is read from outBase plus ".json".
  Result<std::string> out = readWholeFile(outBase + ".json");
  if (!out) return writeFailure(res, "whisper não gerou saída");
  std::optional<std::vector<WhisperItem>> items = parseWhisperOutput(*out);
  if (!items) return writeFailure(res, "saída do whisper ilegível");

  SpeechEnergy energy = readWavEnergy(wav);
  // A rate of 0 or less is treated as no usable energy, and the words keep the recogniser's own
  // times.
  if (energy.rate > 0) snapWordsToSpeech(*items, energy.frameRms);
  std::vector<CaptionSegment> segments = groupWords(*items);
  // Measured from just before the recogniser starts, so it covers recognition, parsing, snapping
  // and grouping but not the upload.
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  logf("[whisper] %zu palavra(s) → %zu segmento(s) em %.1fs (modelo %s)", items->size(), segments.size(), elapsed,
       baseName(model).c_str());
  writeJSON(res, json::jmap({{"ok", true}, {"segments", segmentsJson(segments)}}));
}

}  // namespace zm
