#include "capture/chunk_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "base/files.h"
#include "base/http_json.h"
#include "base/json_text.h"
#include "capture/capture_platform.h"
#include "core/file_write.h"
#include "core/workspace.h"

namespace zm {
namespace {

// One piece of a chunk body in memory at a time, so memory stays flat whatever the chunk size;
// each piece is written as soon as it is complete. Pieces of 1 MiB (one buffer per connection
// thread) made 1 MiB and 16 MiB chunks markedly faster than 128 KiB ones: the thread wakes and
// reads the socket an eighth as often (bench/README.md; the file writes cost about the same).
constexpr size_t kPiece = 1 << 20;
// The write-back of a large chunk starts once every this many bytes have been written, so the
// disk works while the rest is still arriving and the flush before the reply has less left to
// do. Starting it per 128 KiB piece split the writes into many small I/Os and made a 1 MiB
// chunk's reply markedly slower; a chunk of 1 MiB or less is left whole to the flush.
constexpr int64_t kWriteback = 1 << 20;

}  // namespace

std::optional<int64_t> parseOffset(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Negative values are refused anyway, so the range is that of the non-negative ones.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative && v != 0) return std::nullopt;
  return static_cast<int64_t>(v);
}

OffsetWriter::Outcome OffsetWriter::write(const char* data, size_t n) {
  Outcome o;
  while (o.n < n) {
    ssize_t k = ::pwrite(f, data + o.n, n - o.n, off);
    if (k < 0) {
      if (errno == EINTR) continue;
      o.err = errno;
      break;
    }
    if (k == 0) {
      o.err = EIO;
      break;
    }
    o.n += static_cast<size_t>(k);
    off += k;
  }
  return o;
}

Result<TrackFile> TrackFile::open(const std::string& abs, const std::string& syncTop) {
  Result<DurableFile> f = openDurable(abs, syncTop);
  if (!f) {
    // The track's folder is made only when the open shows it is needed: every chunk after the
    // first saves a system call.
    if (auto r = makeDirs(parentOf(abs), 0755); !r) return std::unexpected(r.error());
    f = openDurable(abs, syncTop);
    if (!f) return std::unexpected(f.error());
  }
  TrackFile t;
  t.path_ = abs;
  t.fd_ = std::move(f->fd);
  t.created_ = f->created;
  return t;
}

Result<int64_t> TrackFile::size() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return fail(osErrorText("stat " + path_, errno));
  return static_cast<int64_t>(st.st_size);
}

Result<int64_t> TrackFile::copyBody(http::Request& req, int64_t offset, int64_t* written) {
  // One buffer per connection thread, reused by every chunk that thread serves.
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf = std::make_unique_for_overwrite<char[]>(kPiece);
  OffsetWriter w{fd_.get(), offset};
  size_t fill = 0;
  int64_t wbFrom = offset;
  auto flush = [&]() -> Result<> {
    auto o = w.write(buf.get(), fill);
    fill = 0;
    if (o.err != 0) return fail(osErrorText("write " + path_, o.err));
    if (w.off - wbFrom > kWriteback) {
      startWriteback(fd_.get(), wbFrom, w.off - wbFrom);
      wbFrom = w.off;
    }
    return {};
  };
  for (;;) {
    long n = req.read(buf.get() + fill, kPiece - fill);
    if (n < 0) {
      // Keep what arrived before the connection broke, as a client may resume after it.
      auto r = flush();
      if (written) *written = w.off - offset;
      if (!r) return std::unexpected(r.error());
      return fail("leitura do corpo interrompida");
    }
    if (n > 0) fill += static_cast<size_t>(n);
    if (fill == kPiece || (n == 0 && fill > 0)) {
      if (auto r = flush(); !r) {
        if (written) *written = w.off - offset;
        return std::unexpected(r.error());
      }
    }
    if (n == 0) break;
  }
  if (written) *written = w.off - offset;
  return w.off - offset;
}

Result<> TrackFile::sync() {
  int err = syncToDevice(fd_.get());
  if (err != 0) return fail(osErrorText("sync " + path_, err));
  return {};
}

void serveChunk(http::Request& req, http::Response& res, const Result<TrackPath>& track) {
  if (!track) {
    http::writeText(res, 400, track.error().text);
    return;
  }
  std::optional<int64_t> offset = parseOffset(req.query("offset"));
  if (!offset) {
    http::writeText(res, 400, "offset inválido");
    return;
  }
  // Declared before the file so that the file is closed before the lock is released.
  PathLocks::Held lock = travaArquivo(track->abs);
  Result<TrackFile> file = TrackFile::open(track->abs, root());
  if (!file) {
    http::writeText(res, 500, file.error().text);
    return;
  }
  Result<int64_t> size = file->size();
  if (!size) {
    http::writeText(res, 500, size.error().text);
    return;
  }
  if (*size < *offset) {
    writeJSONStatus(res, 409, json::jmap({{"error", "offset_adiantado"}, {"ok", false}, {"tamanho", *size}}));
    return;
  }
  Result<int64_t> n = file->copyBody(req, *offset);
  if (!n) {
    http::writeText(res, 500, n.error().text);
    return;
  }
  if (auto r = file->sync(); !r) {
    http::writeText(res, 500, r.error().text);
    return;
  }
  int64_t tamanho = std::max(*size, *offset + *n);
  writeJSON(res, json::jmap({{"bytes", *n}, {"ok", true}, {"path", track->rel}, {"tamanho", tamanho}}));
}

}  // namespace zm
