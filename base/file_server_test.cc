/*
 * Tests the file server through both of its entry points: fileServer mounted under "/web" over a
 * temporary root, and serveContent called directly on an open file. The fixture writes files with
 * a fixed modification time, kT, so that Last-Modified and the date conditions give predictable
 * results. Each Exchange records the status, headers, announced length and body that the server
 * wrote, and the checks compare them with hand-worked values for content types, ranges, multipart
 * bodies, preconditions, folders, redirects and error mapping.
 */
#include "base/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_testing.h"
#include "base/testing_files.h"
#include "base/text.h"

namespace zm::http {
namespace {

namespace fs = std::filesystem;
using testing::Exchange;
using namespace std::string_literals;

// 2023-11-14 22:13:20 UTC.
constexpr time_t kT = 1700000000;

// The root sits one level below the temporary folder, so a file written to top_ lies outside what
// the server may reach.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = tmp_.path();
    root_ = top_ / "root";
    fs::create_directories(root_);
  }

  // Every file gets the same mtime, kT, unless told otherwise, so Last-Modified is always
  // httpDate(kT).
  fs::path put(const std::string& rel, const std::string& data, time_t mtime = kT) {
    fs::path p = root_ / rel;
    zm::testing::writeFile(p, data);
    setMtime(p, mtime);
    return p;
  }
  // Sets access and modification time alike, in whole seconds, matching the whole-second times the
  // server compares.
  static void setMtime(const fs::path& p, time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }

  // Goes through fileServer with prefix "/web", so targets must start with "/web" to reach the
  // root.
  std::unique_ptr<Exchange> get(const std::string& target,
                                std::vector<std::pair<std::string, std::string>> headers = {},
                                const std::string& method = "GET") {
    auto ex = std::make_unique<Exchange>(method, target);
    for (auto& [k, v] : headers) ex->req.headers.add(k, v);
    fileServer(root_.string(), "/web")(ex->req, ex->res);
    return ex;
  }

  // Serves one open file through serveContent, as a handler with its own lookup would.
  std::unique_ptr<Exchange> content(const fs::path& p,
                                    std::vector<std::pair<std::string, std::string>> headers = {},
                                    const std::string& method = "GET", time_t mtime = kT,
                                    const std::string& presetType = "") {
    // The request path "/x" plays no part here: serveContent takes its type hint from the file
    // name, and it is handed the size and mtime directly.
    auto ex = std::make_unique<Exchange>(method, "/x");
    for (auto& [k, v] : headers) ex->req.headers.add(k, v);
    // A preset type stands for a caller that chose the type itself; serveContent must keep it.
    if (!presetType.empty()) ex->res.headers().set("Content-Type", presetType);
    // The descriptor is closed after serveContent returns, since the exchange has already recorded
    // the whole reply by then.
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    serveContent(ex->req, ex->res, p.filename().string(), fd, mtime,
                 static_cast<int64_t>(fs::file_size(p)));
    ::close(fd);
    return ex;
  }

  zm::testing::TempDir tmp_;
  fs::path top_;
  fs::path root_;
};

// ---- Content types ----------------------------------------------------------------------------

TEST(FileServerTypes, ByExtension) {
  // An empty `want` means the extension is unknown.
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a.HTM", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"APP.MJS", "text/javascript; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},
      {"d.json", "application/json"},
      {"i.svg", "image/svg+xml"},
      {"P.PNG", "image/png"},
      {"f.jpeg", "image/jpeg"},
      {"f.woff2", "font/woff2"},
      {"m.wasm", "application/wasm"},
      {"v.mp4", "video/mp4"},
      {"v.webm", "video/webm"},
      {"a.m4a", "audio/mp4"},
      {"readme.md", "text/markdown; charset=utf-8"},
      {"x.tar.gz", ""},
      {"noext", ""},
      {".webm", "video/webm"},
      {"dir.html/file", ""},
      {"trailing.", ""},
  };
  // The cases show the matching rules: case is folded, only the last dot counts, a dot in a folder
  // name does not count, and a bare trailing dot gives nothing.
  for (const Case& c : cases) EXPECT_EQ(typeByExtension(c.name), c.want) << c.name;
}

TEST(FileServerTypes, Sniffed) {
  // The cases are built with the "s" suffix where they hold NUL bytes, so those bytes stay part of
  // the data.
  struct Case {
    std::string head;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello\nworld\n", "text/plain; charset=utf-8"},
      {" \r\n\t<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>para</p>", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<pre>not a tag we know</pre>", "text/plain; charset=utf-8"},  // "<P" needs " " or ">"
      {"<html", "text/plain; charset=utf-8"},                         // no byte after the tag
      {"  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
      {"\xFE\xFF\0h\0i"s, "text/plain; charset=utf-16be"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wav"},
      {"\0\0\0\x20" "ftypisom\0\0\0\0"s, "video/mp4"},
      {"\x1A\x45\xDF\xA3\x9F"s, "video/webm"},
      {"OggS\0\x02"s, "application/ogg"},
      {"ID3\x04\0"s, "audio/mpeg"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"wOF2\0\x01"s, "font/woff2"},
      {"text then \x01 control"s, "application/octet-stream"},
      {"\0\0\0\0"s, "application/octet-stream"},
      {"tab\tand\x1B escape are text"s, "text/plain; charset=utf-8"},
  };
  // The data is streamed into the failure message so a failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(sniffContentType(c.head), c.want) << c.head;

  // Only the first 512 bytes count.
  EXPECT_EQ(sniffContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
  // At 511 bytes the control byte falls inside the window of 512 sniffed bytes; at 512 bytes it
  // lies just past it.
  EXPECT_EQ(sniffContentType(std::string(511, 'a') + "\x01"), "application/octet-stream");
}

TEST_F(FileServerTest, ContentTypeFromNameElseContentElsePresetKept) {
  // `preset` is a type set on the reply before serveContent runs; an empty one means none.
  struct Case {
    std::string name, data, preset, want;
  } cases[] = {
      {"page.html", "plain words", "", "text/html; charset=utf-8"},
      {"clip.mp4", "not really a video", "", "video/mp4"},
      {"page.data", "\n  <html><body>x", "", "text/html; charset=utf-8"},
      {"words", "just words", "", "text/plain; charset=utf-8"},
      {"blob.bin", "\x00\x01\x02\x03"s, "", "application/octet-stream"},
      {"img.unknown", "\x89PNG\r\n\x1A\n...."s, "", "image/png"},
      {"page.html", "<html>", "application/x-custom", "application/x-custom"},
  };
  // Each case names its own file, but the name "page.html" appears twice; put overwrites it, so
  // each serve sees that case's data.
  for (const Case& c : cases) {
    auto ex = content(put(c.name, c.data), {}, "GET", kT, c.preset);
    EXPECT_EQ(ex->sink.status, 200) << c.name;
    EXPECT_EQ(ex->sink.headers.get("Content-Type"), c.want) << c.name;
    EXPECT_EQ(ex->sink.body, c.data) << c.name;
  }
}

// ---- Whole files, HEAD, sizes -----------------------------------------------------------------

TEST_F(FileServerTest, WholeFileHeadersAndHead) {
  // "a.txt" gets text/plain from the extension table, and its Last-Modified is kT formatted as an
  // HTTP date.
  put("a.txt", "hello");
  auto ex = get("/web/a.txt");
  EXPECT_EQ(ex->sink.status, 200);
  EXPECT_EQ(ex->sink.length, 5);
  EXPECT_EQ(ex->sink.body, "hello");
  EXPECT_EQ(ex->sink.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ex->sink.headers.get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(ex->sink.headers.get("Accept-Ranges"), "bytes");

  auto head = get("/web/a.txt", {}, "HEAD");
  EXPECT_EQ(head->sink.status, 200);
  EXPECT_TRUE(head->sink.noBody);
  EXPECT_EQ(head->sink.length, 5);
  EXPECT_EQ(head->sink.body, "");
  // A HEAD reply must carry exactly the header fields a GET carries, Content-Type and
  // Accept-Ranges included, with no body.
  EXPECT_EQ(head->sink.headers.fields(), ex->sink.headers.fields());

  // Ranges shape a HEAD reply the same way.
  auto headRange = get("/web/a.txt", {{"Range", "bytes=1-2"}}, "HEAD");
  EXPECT_EQ(headRange->sink.status, 206);
  EXPECT_EQ(headRange->sink.length, 2);
  EXPECT_EQ(headRange->sink.headers.get("Content-Range"), "bytes 1-2/5");
  EXPECT_EQ(headRange->sink.body, "");
}

// An empty file has no extension to look up, and sniffing nothing yields plain text.
TEST_F(FileServerTest, EmptyFileAndRangeOnIt) {
  put("empty", "");
  auto ex = get("/web/empty");
  EXPECT_EQ(ex->sink.status, 200);
  EXPECT_EQ(ex->sink.length, 0);
  EXPECT_EQ(ex->sink.headers.get("Content-Type"), "text/plain; charset=utf-8");

  // A client that always sends a Range still gets the empty file, not a 416; a suffix range
  // selects no byte of it either, so it gets no 206 with an impossible Content-Range.
  for (const char* range : {"bytes=0-", "bytes=-5", "bytes=-0"}) {
    auto ranged = get("/web/empty", {{"Range", range}});
    EXPECT_EQ(ranged->sink.status, 200) << range;
    EXPECT_EQ(ranged->sink.length, 0) << range;
    EXPECT_FALSE(ranged->sink.headers.has("Content-Range")) << range;
  }
}

TEST_F(FileServerTest, LargeFileWholeAndSliced) {
  // 3 << 20 is 3145728 bytes, large enough that the server cannot have sent it in one small write;
  // each byte depends on its position, so a slice sent from the wrong offset would not compare
  // equal.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  put("big.bin", big);
  auto ex = get("/web/big.bin");
  EXPECT_EQ(ex->sink.status, 200);
  EXPECT_EQ(ex->sink.length, static_cast<int64_t>(big.size()));
  EXPECT_TRUE(ex->sink.body == big);

  // 2097152 - 1048575 + 1 = 1048578 bytes, which is the length handed to substr below.
  auto slice = get("/web/big.bin", {{"Range", "bytes=1048575-2097152"}});
  EXPECT_EQ(slice->sink.status, 206);
  EXPECT_EQ(slice->sink.headers.get("Content-Range"), "bytes 1048575-2097152/3145728");
  EXPECT_TRUE(slice->sink.body == big.substr(1048575, 1048578));
}

// ---- Ranges -----------------------------------------------------------------------------------

TEST_F(FileServerTest, SingleRangesAndErrors) {
  // 26 letters make every offset easy to read off from the body.
  fs::path p = put("abc.txt", "abcdefghijklmnopqrstuvwxyz");
  struct Case {
    const char* range;
    int status;
    // headers.get returns "" for a header that is absent, so "" here asserts that no Content-Range
    // was sent.
    const char* contentRange;  // "" when absent
    const char* body;
  } cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/26", "abcde"},
      {"bytes=-3", 206, "bytes 23-25/26", "xyz"},
      {"bytes=20-", 206, "bytes 20-25/26", "uvwxyz"},
      {"bytes=24-100", 206, "bytes 24-25/26", "yz"},
      {"bytes=-100", 206, "bytes 0-25/26", "abcdefghijklmnopqrstuvwxyz"},
      {"bytes=25-25", 206, "bytes 25-25/26", "z"},
      {"bytes= 2 - 3 ", 206, "bytes 2-3/26", "cd"},
      {"bytes=30-40, 1-1", 206, "bytes 1-1/26", "b"},  // the part past the end is dropped
      {"bytes=,0-0,", 206, "bytes 0-0/26", "a"},
      {"bytes=", 200, "", "abcdefghijklmnopqrstuvwxyz"},
      {"bytes=26-", 416, "bytes */26", "invalid range: failed to overlap\n"},
      {"bytes=30-40,50-", 416, "bytes */26", "invalid range: failed to overlap\n"},
      {"bytes=-0", 416, "bytes */26", "invalid range: failed to overlap\n"},
      {"bytes=-0,1-1", 206, "bytes 1-1/26", "b"},
      {"bytes=5-2", 416, "", "invalid range\n"},
      {"items=0-1", 416, "", "invalid range\n"},
      {"bytes=a-b", 416, "", "invalid range\n"},
      {"bytes=1", 416, "", "invalid range\n"},
      {"bytes=-", 416, "", "invalid range\n"},
      {"bytes=--1", 416, "", "invalid range\n"},
      {"bytes=-1-2", 416, "", "invalid range\n"},
      {"bytes=0-1,x", 416, "", "invalid range\n"},
      {"bytes=99999999999999999999-", 416, "", "invalid range\n"},
  };
  // The announced length must equal the body length in every case, errors included.
  for (const Case& c : cases) {
    auto ex = content(p, {{"Range", c.range}});
    EXPECT_EQ(ex->sink.status, c.status) << c.range;
    EXPECT_EQ(ex->sink.headers.get("Content-Range"), c.contentRange) << c.range;
    EXPECT_EQ(ex->sink.body, c.body) << c.range;
    EXPECT_EQ(ex->sink.length, static_cast<int64_t>(ex->sink.body.size())) << c.range;
    // 416 replies are plain-text error messages, whatever type the file itself has.
    if (c.status == 416) {
      EXPECT_EQ(ex->sink.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.range;
    }
  }
}

// One part of a multipart body: its two header values and its data bytes.
struct BytePart {
  std::string contentType, contentRange, data;
};

// Splits a multipart/byteranges body; fails the test on any framing error.
std::vector<BytePart> splitByteranges(const std::string& body, const std::string& boundary) {
  // Parses exactly the framing serveContent writes: an opening "--boundary" line, header lines up
  // to a blank line, the data, then "\r\n--boundary" followed either by "--\r\n" to end or "\r\n"
  // for the next part.
  std::vector<BytePart> parts;
  const std::string delim = "--" + boundary;
  if (body.compare(0, delim.size() + 2, delim + "\r\n") != 0) {
    ADD_FAILURE() << "body does not open with the boundary";
    return {};
  }
  size_t pos = delim.size() + 2;
  for (;;) {
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) {
      ADD_FAILURE() << "part without header end";
      return {};
    }
    BytePart part;
    // The header block keeps the CRLF of its last line, so every line, the last one included, ends
    // in "\r\n" and the loop below finds each of them.
    std::string heads = body.substr(pos, headEnd + 2 - pos);
    for (size_t at = 0; at < heads.size();) {
      size_t eol = heads.find("\r\n", at);
      std::string line = heads.substr(at, eol - at);
      at = eol + 2;
      size_t colon = line.find(": ");
      std::string k = line.substr(0, colon), v = line.substr(colon + 2);
      if (k == "Content-Type") part.contentType = v;
      else if (k == "Content-Range") part.contentRange = v;
      else ADD_FAILURE() << "unexpected part header " << line;
    }
    size_t dataStart = headEnd + 4;
    // Data ends where the next delimiter begins; the CRLF before it belongs to the delimiter, not
    // to the data.
    size_t next = body.find("\r\n" + delim, dataStart);
    if (next == std::string::npos) {
      ADD_FAILURE() << "part without closing boundary";
      return {};
    }
    part.data = body.substr(dataStart, next - dataStart);
    parts.push_back(part);
    size_t after = next + 2 + delim.size();
    // The closing "--\r\n" must be the very last bytes of the body: anything after it fails this
    // comparison and then the check below.
    if (body.compare(after, std::string::npos, "--\r\n") == 0) return parts;
    if (body.compare(after, 2, "\r\n") != 0) {
      ADD_FAILURE() << "bad bytes after boundary";
      return {};
    }
    pos = after + 2;
  }
}

TEST_F(FileServerTest, SeveralRangesMakeAMultipartBody) {
  // Ranges "0-1", "-2" and "10-12" hold 7 bytes together, well under 26, so they are answered as
  // multipart.
  fs::path p = put("abc.txt", "abcdefghijklmnopqrstuvwxyz");
  auto ex = content(p, {{"Range", "bytes=0-1, -2,10-12"}});
  ASSERT_EQ(ex->sink.status, 206);
  std::string ct = ex->sink.headers.get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ct.compare(0, prefix.size(), prefix), 0) << ct;
  std::string boundary = ct.substr(prefix.size());
  // 60 characters are 30 random bytes written in hex.
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(ex->sink.headers.get("Content-Range"), "");
  // The announced length is exact: the body is streamed, not measured afterwards.
  EXPECT_EQ(ex->sink.length, static_cast<int64_t>(ex->sink.body.size()));

  std::vector<BytePart> parts = splitByteranges(ex->sink.body, boundary);
  ASSERT_EQ(parts.size(), 3u);
  // Parts come back in the order they were asked for; the suffix "-2" resolves to bytes 24-25.
  const char* wantRange[] = {"bytes 0-1/26", "bytes 24-25/26", "bytes 10-12/26"};
  const char* wantData[] = {"ab", "yz", "klm"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(parts[i].contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(parts[i].contentRange, wantRange[i]);
    EXPECT_EQ(parts[i].data, wantData[i]);
  }

  // Two requests never share a boundary.
  auto again = content(p, {{"Range", "bytes=0-1,3-4"}});
  // Comparing the whole Content-Type header compares the two boundaries, since the rest of the
  // header is the same.
  EXPECT_NE(again->sink.headers.get("Content-Type"), ct);

  // HEAD: same head, same announced length, no bytes.
  auto head = content(p, {{"Range", "bytes=0-1, -2,10-12"}}, "HEAD");
  EXPECT_EQ(head->sink.status, 206);
  // A HEAD reply announces the same exact length as the GET, even though no part is sent.
  EXPECT_EQ(head->sink.length, ex->sink.length);
  EXPECT_EQ(head->sink.body, "");
}

TEST_F(FileServerTest, RangesAskingMoreThanTheFileServeItWhole) {
  // Three ranges of 16 bytes each add up to 48 bytes, more than 26, so the whole file is sent with
  // 200.
  fs::path p = put("abc.txt", "abcdefghijklmnopqrstuvwxyz");
  auto ex = content(p, {{"Range", "bytes=0-15,5-20,10-25"}});
  EXPECT_EQ(ex->sink.status, 200);
  EXPECT_EQ(ex->sink.headers.get("Content-Range"), "");
  EXPECT_EQ(ex->sink.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(ex->sink.body, "abcdefghijklmnopqrstuvwxyz");

  // Overlapping but within the size: honoured as asked.
  auto within = content(p, {{"Range", "bytes=0-5,3-8"}});
  EXPECT_EQ(within->sink.status, 206);
}

TEST_F(FileServerTest, RangesApplyToAnyMethod) {
  // Range is not limited to GET: a POST range is honoured too.
  fs::path p = put("abc.txt", "abcdefghijklmnopqrstuvwxyz");
  auto ex = content(p, {{"Range", "bytes=0-2"}}, "POST");
  EXPECT_EQ(ex->sink.status, 206);
  EXPECT_EQ(ex->sink.body, "abc");
}

// ---- Conditional requests ---------------------------------------------------------------------

TEST_F(FileServerTest, ConditionalRequests) {
  // `at` is the file's own time; `before` and `after` lie one second either side of it.
  fs::path p = put("c.txt", "content");
  const std::string at = httpDate(kT), before = httpDate(kT - 1), after = httpDate(kT + 1);
  struct Case {
    const char* label;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    const char* body;
  } cases[] = {
      {"ims equal", "GET", {{"If-Modified-Since", at}}, 304, ""},
      {"ims newer", "GET", {{"If-Modified-Since", after}}, 304, ""},
      {"ims older", "GET", {{"If-Modified-Since", before}}, 200, "content"},
      {"ims rfc850", "GET", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304, ""},
      {"ims asctime", "GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304, ""},
      {"ims asctime padded", "GET", {{"If-Modified-Since", "Fri Dec  1 00:00:00 2023"}}, 304, ""},
      {"ims garbage", "GET", {{"If-Modified-Since", "yesterday"}}, 200, "content"},
      {"ims bad day", "GET", {{"If-Modified-Since", "Tue, 31 Feb 2030 00:00:00 GMT"}}, 200,
       "content"},
      {"ims on POST", "POST", {{"If-Modified-Since", at}}, 200, "content"},
      {"ius older", "GET", {{"If-Unmodified-Since", before}}, 412, ""},
      {"ius equal", "GET", {{"If-Unmodified-Since", at}}, 200, "content"},
      {"ius on PUT", "PUT", {{"If-Unmodified-Since", before}}, 412, ""},
      {"inm star GET", "GET", {{"If-None-Match", "*"}}, 304, ""},
      {"inm star HEAD", "HEAD", {{"If-None-Match", "*"}}, 304, ""},
      {"inm star POST", "POST", {{"If-None-Match", "*"}}, 412, ""},
      // A tag list that cannot match overrides If-Modified-Since.
      {"inm tag", "GET", {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", at}}, 200, "content"},
      {"im star", "GET", {{"If-Match", "*"}}, 200, "content"},
      {"im tag", "GET", {{"If-Match", "\"v1\""}}, 412, ""},
      {"im tag then star", "GET", {{"If-Match", "\"v1\", *"}}, 200, "content"},
      // If-Match passing means If-Unmodified-Since is not looked at.
      {"im star ius older", "GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200,
       "content"},
      {"if-range equal", "GET", {{"Range", "bytes=0-1"}, {"If-Range", at}}, 206, "co"},
      {"if-range older", "GET", {{"Range", "bytes=0-1"}, {"If-Range", before}}, 200, "content"},
      {"if-range etag", "GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}, 200, "content"},
      {"if-range on POST", "POST", {{"Range", "bytes=0-1"}, {"If-Range", before}}, 206, "co"},
  };
  // The body is not compared for HEAD, since no body is sent; the length of a 304 or 412 must be
  // 0, and a 304 must carry no Content-Type or Content-Length.
  for (const Case& c : cases) {
    auto ex = content(p, c.headers, c.method);
    EXPECT_EQ(ex->sink.status, c.status) << c.label;
    if (c.method != "HEAD") {
      EXPECT_EQ(ex->sink.body, c.body) << c.label;
    }
    // Last-Modified must be present on every reply, including 304 and 412.
    EXPECT_EQ(ex->sink.headers.get("Last-Modified"), at) << c.label;
    if (c.status == 304 || c.status == 412) {
      EXPECT_EQ(ex->sink.length, 0) << c.label;
    }
    if (c.status == 304) {
      EXPECT_FALSE(ex->sink.headers.has("Content-Type")) << c.label;
      EXPECT_FALSE(ex->sink.headers.has("Content-Length")) << c.label;
    }
  }
}

TEST_F(FileServerTest, NotModifiedDropsATypeSetBeforehand) {
  // A Content-Type set before serveContent runs must still be removed from a 304 reply.
  fs::path p = put("c.txt", "content");
  auto ex = content(p, {{"If-Modified-Since", httpDate(kT)}}, "GET", kT, "text/x-preset");
  EXPECT_EQ(ex->sink.status, 304);
  EXPECT_FALSE(ex->sink.headers.has("Content-Type"));
}

TEST_F(FileServerTest, UnknownModificationTimeDisablesDateConditions) {
  fs::path p = put("c.txt", "content");
  // mtime 0 means the time is unknown: both date headers are ignored, although one of them would
  // otherwise give a 304.
  auto ex = content(p, {{"If-Modified-Since", httpDate(kT)}, {"If-Unmodified-Since", httpDate(1)}},
                    "GET", 0);
  EXPECT_EQ(ex->sink.status, 200);
  EXPECT_FALSE(ex->sink.headers.has("Last-Modified"));
  // With no date to compare, If-Range can never be satisfied.
  auto ranged = content(p, {{"Range", "bytes=0-1"}, {"If-Range", httpDate(kT)}}, "GET", 0);
  EXPECT_EQ(ranged->sink.status, 200);
}

// ---- Folders, redirects, errors ---------------------------------------------------------------

TEST_F(FileServerTest, FolderServesItsIndex) {
  // Both the root and a subfolder have an index.html, so "/web/" and "/web/sub/" each serve a page
  // instead of a listing.
  put("index.html", "<h1>home</h1>");
  put("sub/index.html", "<p>sub</p>");
  for (const char* target : {"/web/", "/web/sub/"}) {
    auto ex = get(target);
    EXPECT_EQ(ex->sink.status, 200) << target;
    EXPECT_EQ(ex->sink.headers.get("Content-Type"), "text/html; charset=utf-8") << target;
  }
  EXPECT_EQ(get("/web/sub/")->sink.body, "<p>sub</p>");
}

TEST_F(FileServerTest, FolderListingIsSortedEscapedAndMarksFolders) {
  // The names hold HTML metacharacters, a space, a '?', a colon in the first segment and a
  // subfolder: each one exercises a different part of the link and the text.
  put("list/<b>&.txt", "x");
  put("list/a b.txt", "x");
  put("list/x?y", "x");
  put("list/c:d", "x");
  put("list/sub/inner.txt", "x");
  auto ex = get("/web/list/");
  EXPECT_EQ(ex->sink.status, 200);
  EXPECT_EQ(ex->sink.headers.get("Content-Type"), "text/html; charset=utf-8");
  // Links are URL-escaped, and only the link text is HTML-escaped. In the first link '&' stays raw
  // because it needs no escaping in a path; "c:d" gets "./" so it is not read as a scheme.
  EXPECT_EQ(ex->sink.body,
            "<pre>\n"
            "<a href=\"%3Cb%3E&.txt\">&lt;b&gt;&amp;.txt</a>\n"
            "<a href=\"a%20b.txt\">a b.txt</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"x%3Fy\">x?y</a>\n"
            "</pre>\n");
  EXPECT_FALSE(ex->sink.headers.get("Last-Modified").empty());

  // Writing and then removing a file leaves an empty folder behind, whose listing holds no
  // entries.
  put("empty/.keep", "");
  fs::remove(root_ / "empty/.keep");
  EXPECT_EQ(get("/web/empty/")->sink.body, "<pre>\n</pre>\n");
}

TEST_F(FileServerTest, Redirects) {
  put("a.txt", "a");
  put("sub/b.txt", "b");
  put("sp ace/c.txt", "c");
  put("index.html", "home");
  // Each location is relative to the request URL, and the query goes along unchanged.
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/web/sub", "sub/"},
      {"/web/sub?x=1&y", "sub/?x=1&y"},
      {"/web/sp%20ace", "sp%20ace/"},
      {"/web/a.txt/", "../a.txt"},
      {"/web/sub/b.txt/?v=2", "../b.txt?v=2"},
      {"/web/index.html", "./"},
      {"/web/sub/index.html?q", "./?q"},
      {"/web/missing/index.html", "./"},  // decided on the URL alone
  };
  for (const Case& c : cases) {
    auto ex = get(c.target);
    EXPECT_EQ(ex->sink.status, 301) << c.target;
    EXPECT_EQ(ex->sink.headers.get("Location"), c.location) << c.target;
  }
}

TEST_F(FileServerTest, ErrorsAndConfinement) {
  // secret.txt is written to top_, one level above the root, and "loop" is a symlink that points
  // at itself.
  put("a.txt", "a");
  std::ofstream(top_ / "secret.txt") << "outside";
  fs::create_symlink("loop", root_ / "loop");
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/web/missing.txt", 404, "404 page not found\n"},
      {"/web/a.txt/more", 404, "404 page not found\n"},  // a file used as a folder
      {"/web/../secret.txt", 404, "404 page not found\n"},
      {"/web/../../../secret.txt", 404, "404 page not found\n"},
      {"/elsewhere/a.txt", 404, "404 page not found\n"},  // not under the prefix
      {"/web/loop", 500, "500 Internal Server Error\n"},
      {"/web/nul%00byte", 404, "404 page not found\n"},  // no file name holds a NUL
  };
  // Every error reply is plain text carrying nosniff, whatever the path asked for.
  for (const Case& c : cases) {
    auto ex = get(c.target);
    EXPECT_EQ(ex->sink.status, c.status) << c.target;
    EXPECT_EQ(ex->sink.body, c.body) << c.target;
    EXPECT_EQ(ex->sink.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(ex->sink.headers.get("X-Content-Type-Options"), "nosniff") << c.target;
  }
  // The cleaned path stays inside the root: ".." from the root is the root.
  EXPECT_EQ(get("/web/../a.txt")->sink.body, "a");
}

TEST_F(FileServerTest, UnreadableFileIsForbidden) {
  // A process running as root reads files regardless of their permission bits, so the 403 path
  // cannot be reached there.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  fs::path p = put("locked.txt", "x");
  fs::permissions(p, fs::perms::none);
  auto ex = get("/web/locked.txt");
  EXPECT_EQ(ex->sink.status, 403);
  EXPECT_EQ(ex->sink.body, "403 Forbidden\n");
}

TEST_F(FileServerTest, FolderListingHonoursIfModifiedSince) {
  put("d/x.txt", "x");
  // Writing x.txt changed the folder's own modification time, so it is set back to kT before the
  // folder is requested.
  setMtime(root_ / "d", kT);
  auto ex = get("/web/d/", {{"If-Modified-Since", httpDate(kT)}});
  EXPECT_EQ(ex->sink.status, 304);
  auto older = get("/web/d/", {{"If-Modified-Since", httpDate(kT - 10)}});
  EXPECT_EQ(older->sink.status, 200);
  EXPECT_EQ(older->sink.headers.get("Last-Modified"), httpDate(kT));
}

TEST_F(FileServerTest, ServeFileWithAndWithoutRedirects) {
  // serveFile is handed a file-system path directly; the URL in each case only steers the
  // redirects.
  fs::path page = put("site/index.html", "<p>i</p>");
  fs::path folder = root_ / "site";
  put("site/other.txt", "o");

  // An empty `location` expects no Location header.
  struct Case {
    const char* url;
    fs::path path;
    bool redirects;
    int status;
    const char* location;
  } cases[] = {
      {"/index.html", page, true, 301, "./"},
      {"/index.html", page, false, 200, ""},
      {"/site", folder, true, 301, "site/"},
      {"/site", folder, false, 200, ""},  // the folder's index, no slash demanded
      {"/site/", folder, true, 200, ""},
      {"/track/x.txt/", root_ / "site/other.txt", true, 301, "../x.txt"},
      {"/track/x.txt/", root_ / "site/other.txt", false, 200, ""},
      {"/gone", root_ / "nothing", false, 404, ""},
  };
  for (const Case& c : cases) {
    Exchange ex("GET", c.url);
    serveFile(ex.req, ex.res, c.path.string(), c.redirects);
    EXPECT_EQ(ex.sink.status, c.status) << c.url << " " << c.redirects;
    EXPECT_EQ(ex.sink.headers.get("Location"), c.location) << c.url << " " << c.redirects;
  }
  // A folder served without redirects still serves its index.html, with the type taken from that
  // name.
  Exchange ex("GET", "/site");
  serveFile(ex.req, ex.res, folder.string(), false);
  EXPECT_EQ(ex.sink.body, "<p>i</p>");
  EXPECT_EQ(ex.sink.headers.get("Content-Type"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace zm::http
