// The multipart parser over any body: however the body is cut into reads, the same fields,
// the same files with the same bytes, or the same error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/http_testing.h"
#include "base/multipart.h"
#include "fuzz/fuzz_input.h"

namespace {

using zm::http::testing::StringBody;

// A body whose reads follow a repeating list of sizes.
class SplitBody : public zm::http::BodySource {
 public:
  SplitBody(std::string data, std::vector<size_t> steps) : data_(std::move(data)), steps_(std::move(steps)) {}
  long read(char* buf, size_t n) override {
    // Cycles through the step sizes, one per read; with steps {3,5}, reads ask for at most 3, 5,
    // 3, 5… bytes. The caller's buffer size and the bytes left cap each read.
    size_t step = steps_[turn_++ % steps_.size()];
    // Returns 0 once pos_ reaches the end of data_, which ends the body.
    size_t k = std::min({n, step, data_.size() - pos_});
    memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return static_cast<long>(k);
  }

 private:
  std::string data_;
  std::vector<size_t> steps_;
  size_t turn_ = 0;
  size_t pos_ = 0;
};

// On failure only error is set; on success error stays empty. The defaulted == compares every
// field in order.
struct Outcome {
  bool ok = false;
  std::string error;
  std::vector<std::pair<std::string, std::string>> text;
  // field, filename, type, bytes
  std::vector<std::vector<std::string>> files;
  bool operator==(const Outcome&) const = default;
};

Outcome parse(const std::string& contentType, zm::http::BodySource* body, int64_t budget) {
  zm::http::Request req;
  req.method = "POST";
  req.headers.add("Content-Type", contentType);
  req.body = body;
  zm::Result<zm::http::Form> form = zm::http::parseMultipart(req, budget);
  Outcome o;
  if (!form) {
    o.error = form.error().text;
    return o;
  }
  o.ok = true;
  for (const auto& [k, v] : form->textFields) o.text.emplace_back(k, v);
  for (const zm::http::FilePart& p : form->fileParts) {
    // Asks for one byte more than p.size, so a part holding more bytes than it reports fails the
    // size check below.
    zm::Result<std::string> bytes = p.head(static_cast<size_t>(p.size) + 1);
    FUZZ_CHECK(bytes.has_value());
    FUZZ_CHECK(static_cast<int64_t>(bytes->size()) == p.size);
    // A part is in memory exactly when it has no spill path.
    FUZZ_CHECK(p.inMemory() == (p.spillPath.empty()));
    o.files.push_back({p.field, p.filename, p.contentType, *bytes});
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zm::fuzz::Input in(data, size);
  // A small budget makes file parts spill to disk.
  int64_t budget = (in.byte() & 1) ? 1 << 20 : 16;
  std::vector<size_t> steps;
  // Makes 1 to 4 steps, each 1 to 64 bytes, so every read before the end yields at least one byte.
  for (int i = 0, n = 1 + in.byte() % 4; i < n; ++i) steps.push_back(1 + in.byte() % 64);
  std::string contentType(in.until('\n'));
  std::string body(in.rest());

  StringBody all(body);
  // Both parses share the content type and budget and differ only in read sizes, so any difference
  // comes from how the body is split.
  Outcome whole = parse(contentType, &all, budget);
  SplitBody split(body, steps);
  Outcome pieces = parse(contentType, &split, budget);
  if (!(whole == pieces)) {
    // Prints only a summary of each outcome before aborting.
    fprintf(stderr, "whole: ok=%d err=%s files=%zu text=%zu\npieces: ok=%d err=%s files=%zu text=%zu\n",
            whole.ok, whole.error.c_str(), whole.files.size(), whole.text.size(), pieces.ok,
            pieces.error.c_str(), pieces.files.size(), pieces.text.size());
    abort();
  }
  return 0;
}
