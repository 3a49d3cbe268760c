// Range, conditional headers and HTTP dates, through the static-content path that answers
// them: whatever the headers, the reply is one of the statuses that path may give, and every
// byte it sends is the file's byte at the place the reply says. A date written by httpDate()
// reads back as the same second.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file_server.h"
#include "base/http_testing.h"
#include "base/text.h"
#include "fuzz/fuzz_input.h"

namespace {

using zm::http::testing::Exchange;

// "bytes a-b/size" -> a, b; false when the text has another shape.
bool parseContentRange(const std::string& v, int64_t size, int64_t& a, int64_t& b) {
  long long x, y, s;
  char tail;
  if (sscanf(v.c_str(), "bytes %lld-%lld/%lld%c", &x, &y, &s, &tail) != 3) return false;
  if (s != size || x < 0 || y < x || y >= size) return false;
  a = x;
  b = y;
  return true;
}

void checkReply(const Exchange& ex, const std::string& content, bool head) {
  int64_t size = static_cast<int64_t>(content.size());
  const auto& sink = ex.sink;
  switch (sink.status) {
    case 200:
      FUZZ_CHECK(sink.length == size);
      FUZZ_CHECK(head ? sink.body.empty() : sink.body == content);
      break;
    case 206: {
      std::string type = sink.headers.get("Content-Type");
      if (!type.starts_with("multipart/byteranges; boundary=")) {
        int64_t a, b;
        FUZZ_CHECK(parseContentRange(sink.headers.get("Content-Range"), size, a, b));
        FUZZ_CHECK(sink.length == b - a + 1);
        FUZZ_CHECK(head ? sink.body.empty() : sink.body == content.substr(a, b - a + 1));
        break;
      }
      FUZZ_CHECK(sink.length == static_cast<int64_t>(sink.body.size()) || head);
      if (head) break;
      // Each part: its Content-Range and exactly those bytes.
      std::string boundary = type.substr(type.find('=') + 1);
      std::string_view body = sink.body;
      int parts = 0;
      size_t pos = 0;
      for (;;) {
        std::string open = (parts ? "\r\n--" : "--") + boundary;
        FUZZ_CHECK(body.substr(pos, open.size()) == open);
        pos += open.size();
        if (body.substr(pos) == "--\r\n") break;
        size_t headEnd = body.find("\r\n\r\n", pos);
        FUZZ_CHECK(headEnd != std::string_view::npos);
        std::string_view headers = body.substr(pos, headEnd - pos);
        size_t cr = headers.find("Content-Range: ");
        FUZZ_CHECK(cr != std::string_view::npos);
        std::string range(headers.substr(cr + 15, headers.find("\r\n", cr) - cr - 15));
        int64_t a, b;
        FUZZ_CHECK(parseContentRange(range, size, a, b));
        pos = headEnd + 4;
        FUZZ_CHECK(body.substr(pos, b - a + 1) == std::string_view(content).substr(a, b - a + 1));
        pos += b - a + 1;
        ++parts;
      }
      FUZZ_CHECK(parts >= 2);
      break;
    }
    case 304:
    case 412:
      FUZZ_CHECK(sink.body.empty());
      break;
    case 416:
      FUZZ_CHECK(!sink.headers.has("Content-Range") ||
                 sink.headers.get("Content-Range") == "bytes */" + std::to_string(size));
      break;
    default:
      fprintf(stderr, "unexpected status %d\n", sink.status);
      abort();
  }
}

const char* const kNames[] = {"Range", "If-Range", "If-Modified-Since", "If-Unmodified-Since",
                              "If-Match", "If-None-Match"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zm::fuzz::Input in(data, size);
  size_t fileSize = in.byte() % 40;
  // Any second from 1970 to about 2^35 (the year 3058): what a file system may hold.
  time_t mtime = 1 + static_cast<time_t>(in.u64() % (int64_t{1} << 35));
  bool head = in.byte() & 1;
  std::string content;
  for (size_t i = 0; i < fileSize; ++i) content.push_back(static_cast<char>('a' + i % 26));

  int fd = memfd_create("content", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()));

  // Round trip of the date writer and reader, seen through If-Modified-Since and If-Range.
  {
    Exchange ex(head ? "HEAD" : "GET", "/f.bin");
    ex.req.headers.add("If-Modified-Since", zm::httpDate(mtime));
    zm::http::serveContent(ex.req, ex.res, "f.bin", fd, mtime, static_cast<int64_t>(fileSize));
    FUZZ_CHECK(ex.sink.status == 304);
  }
  if (fileSize > 1) {
    Exchange ex("GET", "/f.bin");
    ex.req.headers.add("Range", "bytes=1-");
    ex.req.headers.add("If-Range", zm::httpDate(mtime));
    zm::http::serveContent(ex.req, ex.res, "f.bin", fd, mtime, static_cast<int64_t>(fileSize));
    FUZZ_CHECK(ex.sink.status == 206);
    FUZZ_CHECK(ex.sink.body == content.substr(1));
  }

  // Any headers, each "name-index value" on its own line.
  Exchange ex(head ? "HEAD" : (in.byte() & 1) ? "GET" : "PUT", "/f.bin");
  while (!in.empty()) {
    uint8_t which = in.byte();
    ex.req.headers.add(kNames[which % 6], in.until('\n'));
  }
  zm::http::serveContent(ex.req, ex.res, "f.bin", fd, mtime, static_cast<int64_t>(fileSize));
  checkReply(ex, content, head);
  close(fd);
  return 0;
}
