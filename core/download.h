// Downloading a file into place: the body goes to the target's part file (partName) as it
// arrives, the whole file may be checked, and only then is it renamed over the target, so the
// target is never seen half written. Progress goes to a DownloadProgress record that the front end polls; the start and
// status replies of such a download are built here too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/http_client.h"
#include "base/json_text.h"

namespace zm {

// Progress of one kind of background download (one process-wide instance per kind). Every read
// and write takes the record's lock, which is never held across input or output.
class DownloadProgress {
 public:
  struct State {
    bool running = false;
    int64_t done = 0;    // bytes written to the download's temporary file so far
    int64_t total = 0;   // 0 until the server answers; then its declared length, or -1 for none
    std::string err;     // the last failed download's message; "" after a start or a success
  };

  State get() const;
  // Marks a download as started (running, done 0, total 0, err ""); false, changing nothing,
  // when one is running already. At most one download of a kind runs at a time.
  bool begin();
  void setTotal(int64_t total);
  // Counts n more bytes as written.
  void add(int64_t n);
  // Ends the running download: err "" for a success, else its failure message. done and total
  // keep their last values.
  void finish(std::string err);

 private:
  mutable std::mutex mu_;
  State s_;
};

struct DownloadSpec {
  std::string url;
  std::string target;     // the finished file; the part file is partName(target)
  unsigned mode = 0644;   // the part file's mode when it is created
  // A length above 0 that the reply declares must equal the bytes received.
  bool checkLength = false;
  // Receives the declared length (-1 for none) once the reply's head is in, then each block's
  // size after the block is on disk. May be null.
  DownloadProgress* progress = nullptr;
  // Looks at the whole part file before it is installed; an error refuses the download.
  std::function<Result<>(const std::string& partPath)> check;
  // Continues a part file that an earlier attempt left: only the bytes after it are asked for
  // ("Range: bytes=N-"). A 206 whose Content-Range starts at N is appended; a 200 starts the
  // part file over; a 206 from anywhere else empties the part file and fails the attempt
  // (Interrupted), so the next one starts from zero; a 416 means the part file is already
  // whole. A failed attempt leaves the part file for the next one, except on Incomplete and
  // Rejected.
  bool resume = false;
  // Above 0: the transfer fails (Incomplete, part file removed) once the part file would grow
  // past this many bytes.
  int64_t maxBytes = 0;
  // Asked while the transfer runs (about once a second at least); true aborts it (a cancel).
  // May be null.
  std::function<bool()> stop;
  // Above 0: a transfer that moves no byte for this long fails (a peer that went quiet).
  std::chrono::milliseconds stallLimit{0};
};

// GETs spec.url with `client` into the part file and renames it over spec.target. Any failure
// removes the part file (see DownloadSpec::resume for the exceptions) and leaves the target as
// it was. The error's kind tells the failures
// apart, its text carries the detail:
//   Connect      no reply head came; the transport's error (a stop or a stall included)
//   HttpStatus   a status other than 200 (and, when resuming, 206 and 416); the status line
//                ("404 Not Found"), and the code in the error's status
//   CreateFile   the part file could not be created; the system's text
//   Interrupted  the transfer or a write broke off after the head (a stop, a stall); the bare
//                cause
//   Incomplete   fewer or more bytes than the declared length (checkLength only), or more
//                than maxBytes
//   Rejected     the check refused the file; the check's text
//   Install      the rename over the target failed; the system's text
Result<> downloadToPart(http::Client& client, const DownloadSpec& spec);

// The length a reply's head declares, or -1. A chunked reply declares none, whatever else it
// says.
int64_t declaredLength(const http::Headers& h);

// Starts a background download for a client's request: when none of dl's kind runs, marks it
// running and runs `run` on a thread of its own, whose result ends the record ("" for a
// success, else the error's text). Answers {"downloading":true,"ok":true} while one runs, this
// one or an earlier one. When no thread can be started the record ends at once with "Não
// consegui iniciar o download: <reason>", so that a retry can start one, and the answer is
// {"message": that text, "ok":false}.
Json startManagedDownload(DownloadProgress& dl, std::move_only_function<Result<>()> run);

// A status answer: the record's "done", "downloading", "error" and "total" beside the members of
// the object `own` returns. The record is read before `own` runs, so a download that ends in
// between shows its file in place rather than neither running nor ready.
Json managedDownloadStatus(const DownloadProgress& dl, const std::function<Json()>& own);

}  // namespace zm
