// An in-memory transport for handler tests: a request built from strings, a response recorded
// into a string.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "base/http.h"

namespace zm::http::testing {

// A body served from a string, at most `step` bytes per read (to exercise split reads).
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string data, size_t step = 1 << 20) : data_(std::move(data)), step_(step) {}
  long read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size() - pos_});
    memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return static_cast<long>(k);
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// Records what a handler sent.
class RecordingSink : public ResponseSink {
 public:
  int status = 0;
  Headers headers;
  int64_t length = -2;
  bool noBody = false;
  std::string body;

  bool writeHead(int s, const Headers& h, int64_t len, bool nb) override {
    status = s;
    headers = h;
    length = len;
    noBody = nb;
    return true;
  }
  bool writeBody(const char* data, size_t n) override {
    body.append(data, n);
    return true;
  }
  bool sendFile(int fd, int64_t offset, int64_t len) override {
    std::string buf(static_cast<size_t>(len), '\0');
    ssize_t got = pread(fd, buf.data(), buf.size(), offset);
    if (got != len) return false;
    body += buf;
    return true;
  }
};

// A request and its recorded response, ready to hand to a handler:
//   Exchange ex("GET", "/web/a.txt");  handler(ex.req, ex.res);  ex.sink.status ...
struct Exchange {
  Exchange(std::string method, std::string target, std::string body = "", size_t step = 1 << 20)
      : bodySrc(std::move(body), step), res(&sink, method == "HEAD") {
    req.method = std::move(method);
    req.target = target;
    size_t q = target.find('?');
    req.rawPath = target.substr(0, q);
    if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
    if (!pathDecode(req.rawPath, req.path)) req.path = req.rawPath;
    req.body = &bodySrc;
  }
  Request req;
  StringBody bodySrc;
  RecordingSink sink;
  Response res;
};

}  // namespace zm::http::testing
