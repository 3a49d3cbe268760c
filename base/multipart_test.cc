/*
 * Tests parseMultipart end to end by building bodies by hand or on the fly, feeding them through
 * an Exchange whose body arrives in reads of `step` bytes or through a custom BodySource, and
 * checking the resulting Form. MultipartTest points TMPDIR at a fresh folder so spilled files can
 * be counted, and most tests end by asserting that folder is empty: every spill was removed on
 * error or when its Form died. describe() flattens a Form into text so that forms parsed from
 * differently split reads can be compared.
 */
#include "base/multipart.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_testing.h"
#include "base/testing_files.h"

namespace zm::http {
namespace {

namespace fs = std::filesystem;
using testing::Exchange;

// The boundary XyZ must match the "--XyZ" delimiters written by filePart, textPart and kRichBody;
// changing one means changing all of them.
const char kType[] = "multipart/form-data; boundary=XyZ";

// The default step of 1 MiB delivers most test bodies in a single read; budget goes straight to
// parseMultipart as memoryBudget.
Result<Form> parse(const std::string& body, int64_t budget, size_t step = 1 << 20,
                   const std::string& contentType = kType) {
  Exchange ex("POST", "/up", body, step);
  ex.req.headers.set("Content-Type", contentType);
  return parseMultipart(ex.req, budget);
}

// Everything a handler can see of a form, as one comparable text.
std::string describe(const Form& f) {
  // Text fields come first in multimap key order, then files in arrival order, so two forms
  // compare equal only if both order and content match.
  std::string out;
  for (const auto& [k, v] : f.textFields) out += "text " + k + "=" + v + "\n";
  for (const FilePart& p : f.fileParts) {
    // 1 MiB covers every part in these tests, whether in memory or spilled, so contents compare
    // regardless of placement; a failed read is printed in angle brackets so it still shows in the
    // comparison.
    Result<std::string> bytes = p.head(1 << 20);
    out += "file " + p.field + " [" + p.filename + "] " + p.contentType + " " +
           std::to_string(p.size) + (p.inMemory() ? " mem " : " disk ") +
           (bytes ? *bytes : "<" + bytes.error().text + ">") + "\n";
  }
  return out;
}

// Points TMPDIR at a fresh folder for the test, so spilled files can be watched.
class MultipartTest : public ::testing::Test {
 protected:
  // The previous TMPDIR is saved, or left as nullopt when unset, so TearDown can restore the
  // environment exactly.
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old) oldTmp_ = old;
    tmp_ = dir_.path();
    // The third argument 1 overwrites any existing TMPDIR, so spills of this test land in tmp_.
    setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_) {
      setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }
  // This counts every entry in tmp_, not only spill files, which is why the large-file test
  // removes its copy before counting.
  size_t spilledFiles() const {
    auto n = std::distance(fs::directory_iterator(tmp_), fs::directory_iterator());
    return static_cast<size_t>(n);
  }

  zm::testing::TempDir dir_;
  fs::path tmp_;
  std::optional<std::string> oldTmp_;
};

std::string filePart(const std::string& field, const std::string& filename,
                     const std::string& data) {
  // The trailing CRLF of each part becomes the leading CRLF of the next delimiter, so it is not
  // part of the data.
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n";
}

std::string textPart(const std::string& field, const std::string& value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + field + "\"\r\n\r\n" + value + "\r\n";
}

// A body that touches most of the grammar: preamble, boundary look-alikes inside data, space
// after a boundary, folded and lower-case headers, parameter order, escapes, RFC 2231 names,
// a part that is not form-data, an empty file and an epilogue.
const std::string kRichBody =
    "This is the preamble.\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "Hello, world\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; filename=\"dir/clip.webm\"; name=\"file\"\r\n"
    "Content-Type: video/webm\r\n"
    "\r\n"
    "data with --XyZ inside\r\n--XyZX and \r\n--XyZ-x and \r\n-- and\r\n\r\n"
    "--XyZ  \r\n"
    "content-disposition: form-data; name=tag\r\n"
    "\r\n"
    "a\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data;\r\n"
    "   name=\"tag\"\r\n"
    "\r\n"
    "b\r\n"
    "--XyZ\r\n"
    "Content-Disposition: attachment; name=\"skipped\"\r\n"
    "\r\n"
    "ignored\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"; filename=\"e.bin\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"q\\\"uote\"; filename=\"C:\\dir\\a.txt\"\r\n"
    "\r\n"
    "win\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"intl\"; filename=\"plain.txt\"; "
    "filename*=UTF-8''%C3%A9t%C3%A9.txt\r\n"
    "\r\n"
    "x\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"blank\"; filename=\"\"\r\n"
    "\r\n"
    "as text\r\n"
    "--XyZ--\r\n"
    "epilogue, never read\r\n";

TEST_F(MultipartTest, ParsesFieldsAndFiles) {
  Result<Form> form = parse(kRichBody, 1 << 20);
  ASSERT_TRUE(form) << form.error().text;
  EXPECT_EQ(form->value("title"), "Hello, world");
  EXPECT_EQ(form->values("tag"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(form->value("tag"), "a");
  bool found = true;
  EXPECT_EQ(form->value("skipped", &found), "");
  EXPECT_FALSE(found);
  EXPECT_EQ(form->value("blank", &found), "as text");  // an empty file name makes a text field
  EXPECT_TRUE(found);

  const FilePart* clip = form->file("file");
  ASSERT_NE(clip, nullptr);
  EXPECT_EQ(clip->filename, "dir/clip.webm");
  EXPECT_EQ(clip->contentType, "video/webm");
  // The trailing "\r\n" belongs to the data: only the CRLF directly before "--XyZ" is framing, and
  // the look-alikes "--XyZX" and "--XyZ-x" are not delimiters.
  EXPECT_EQ(clip->data, "data with --XyZ inside\r\n--XyZX and \r\n--XyZ-x and \r\n-- and\r\n");
  EXPECT_EQ(clip->size, static_cast<int64_t>(clip->data.size()));
  EXPECT_TRUE(clip->inMemory());

  const FilePart* empty = form->file("empty");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->size, 0);
  EXPECT_EQ(empty->contentType, "");

  const FilePart* win = form->file("q\"uote");
  ASSERT_NE(win, nullptr);
  // A backslash escapes only the quote: the body's q\"uote becomes q"uote, while C:\dir\a.txt
  // keeps its backslashes.
  EXPECT_EQ(win->filename, "C:\\dir\\a.txt");

  const FilePart* intl = form->file("intl");
  ASSERT_NE(intl, nullptr);
  // filename* is percent-decoded and wins over the plain filename parameter.
  EXPECT_EQ(intl->filename, "\xC3\xA9t\xC3\xA9.txt");

  EXPECT_EQ(form->file("title"), nullptr);
  // The four files are file, empty, q"uote and intl; "blank" became text and the attachment part
  // was dropped.
  EXPECT_EQ(form->fileParts.size(), 4u);
}

// The parser must find boundaries wherever the transport splits the body, in memory and while
// spilling alike.
TEST_F(MultipartTest, EverySplitOfTheBodyGivesTheSameForm) {
  for (int64_t budget : {int64_t{1} << 20, int64_t{4}}) {
    Result<Form> whole = parse(kRichBody, budget);
    ASSERT_TRUE(whole) << whole.error().text;
    std::string want = describe(*whole);
    if (budget == 4) {
      EXPECT_NE(want.find(" disk "), std::string::npos);
    }
    // Every read size from 1 byte up to the whole body is tried, so delimiters and headers get cut
    // at many different offsets across reads.
    for (size_t step = 1; step <= kRichBody.size(); ++step) {
      Result<Form> f = parse(kRichBody, budget, step);
      ASSERT_TRUE(f) << "step " << step << ": " << f.error().text;
      ASSERT_EQ(describe(*f), want) << "step " << step << " budget " << budget;
    }
  }
  // Each Form died at the end of its loop iteration, so every spill must be gone by now.
  EXPECT_EQ(spilledFiles(), 0u);
}

TEST_F(MultipartTest, ContentTypeMustBeFormDataWithABoundary) {
  const std::string body = textPart("a", "1") + "--XyZ--\r\n";
  const std::string spaced =
      "--a b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--a b--\r\n";
  struct Case {
    const char* type;
    const std::string* body;
    bool ok;
  } cases[] = {
      {"multipart/form-data; boundary=XyZ", &body, true},
      {"Multipart/Form-Data; BOUNDARY=\"XyZ\"", &body, true},
      {"multipart/form-data;boundary=XyZ;", &body, true},
      {"multipart/form-data; boundary=\"a b\"", &spaced, true},
      {"", &body, false},
      {"text/plain", &body, false},
      {"multipart/mixed; boundary=XyZ", &body, false},
      {"multipart/form-data", &body, false},
      {"multipart/form-data; boundary=", &body, false},
      {"multipart/form-data; boundary=\"\"", &body, false},
      {"multipart/form-data; boundary=XyZ; boundary=other", &body, false},
      {"multipart/form-data; boundary=\"XyZ", &body, false},
  };
  for (const Case& c : cases) {
    Result<Form> f = parse(*c.body, 1024, 1 << 20, c.type);
    EXPECT_EQ(f.has_value(), c.ok) << c.type;
    // The check runs only when a case that should fail did fail: every rejected Content-Type
    // shares this one message.
    if (!c.ok && !f) {
      EXPECT_EQ(f.error().text, "request Content-Type isn't multipart/form-data");
    }
  }
}

TEST_F(MultipartTest, TolerantFraming) {
  struct Case {
    const char* label;
    std::string body;
  } cases[] = {
      {"final boundary without newline", textPart("a", "1") + "--XyZ--"},
      {"final boundary with trailing space", textPart("a", "1") + "--XyZ-- \r\n"},
      {"bare newlines", "--XyZ\nContent-Disposition: form-data; name=\"a\"\n\n1\n--XyZ--\n"},
      {"epilogue", textPart("a", "1") + "--XyZ--\r\nanything\r\n--XyZ\r\nmore"},
      {"preamble with a boundary look-alike",
       "--XyZX\r\npre\r\n" + textPart("a", "1") + "--XyZ--\r\n"},
  };
  for (const Case& c : cases) {
    Result<Form> f = parse(c.body, 1024);
    ASSERT_TRUE(f) << c.label << ": " << f.error().text;
    EXPECT_EQ(f->value("a"), "1") << c.label;
  }
  // A body holding only the closing delimiter gives an empty form, unlike the empty body, which
  // fails with "NextPart: EOF".
  Result<Form> none = parse("--XyZ--\r\n", 1024);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->textFields.empty());
  EXPECT_TRUE(none->fileParts.empty());
}

TEST_F(MultipartTest, MalformedBodiesFailAndLeaveNoFiles) {
  const std::string head =
      "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n";
  struct Case {
    const char* label;
    std::string body;
    const char* error;
  } cases[] = {
      {"empty body", "", "multipart: NextPart: EOF"},
      {"no boundary at all", "just some text\r\n", "multipart: NextPart: EOF"},
      {"data cut short", head + std::string(100, 'd'), "unexpected EOF"},
      {"cut inside the delimiter", head + "data\r\n--Xy", "unexpected EOF"},
      {"last boundary without dashes", head + "data\r\n--XyZ", "multipart: NextPart: EOF"},
      {"boundary then nothing", head + "data\r\n--XyZ\r\n", "multipart: NextPart: EOF"},
      {"headers cut short", "--XyZ\r\nContent-Disposition: form-da", "multipart: NextPart: EOF"},
      {"header without colon", "--XyZ\r\nno colon here\r\n\r\nv\r\n--XyZ--\r\n",
       "multipart: malformed MIME header line"},
      {"header starting with a fold", "--XyZ\r\n folded\r\n\r\nv\r\n--XyZ--\r\n",
       "multipart: malformed MIME header initial line"},
  };
  for (const Case& c : cases) {
    // Budget 10: the 100-byte case has spilled to disk before the body ends.
    Result<Form> f = parse(c.body, 10);
    ASSERT_FALSE(f) << c.label;
    EXPECT_EQ(f.error().text, c.error) << c.label;
  }
  EXPECT_EQ(spilledFiles(), 0u);
}

// A transport that breaks after some bytes.
class BrokenBody : public BodySource {
 public:
  explicit BrokenBody(std::string data) : data_(std::move(data)) {}
  long read(char* buf, size_t n) override {
    // Once all data is given, this returns -1, a failed read rather than a clean end of stream.
    if (pos_ == data_.size()) return -1;
    size_t k = std::min(n, data_.size() - pos_);
    memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return static_cast<long>(k);
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST_F(MultipartTest, BrokenConnectionFailsAndRemovesTheSpill) {
  // There is no closing delimiter, and the 5000-byte file is far over the budget of 100, so it has
  // spilled when the read fails.
  BrokenBody body(textPart("a", "1") + filePart("f", "f.bin", std::string(5000, 'x')));
  Exchange ex("POST", "/up");
  ex.req.body = &body;
  ex.req.headers.set("Content-Type", kType);
  Result<Form> f = parseMultipart(ex.req, 100);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text, "unexpected EOF");
  EXPECT_EQ(spilledFiles(), 0u);
}

// Budget traces: 6+6 leaves the second part at 12 > 10 and it spills; 6+4 uses exactly 10 and the
// next byte spills. 10+6 MiB reaches the 16 MiB per-request cap, and 3 held forms of 16 MiB take
// 48 of the 64 MiB allowance. With 4 held forms nothing is left, so even a part within its budget
// spills; an empty part still stays in memory.
TEST_F(MultipartTest, MemoryBudgetDecidesWhatSpills) {
  struct Case {
    const char* label;
    int64_t budget;
    std::vector<size_t> fileSizes;
    std::vector<bool> inMemory;
    std::string text;  // a text field sent first
    int heldForms = 0;  // forms of other requests alive meanwhile, each holding 16 MiB in memory
  } cases[] = {
      {"exactly the budget", 10, {10}, {true}, ""},
      {"one byte over", 10, {11}, {false}, ""},
      {"budget shared by files", 10, {6, 6}, {true, false}, ""},
      {"remaining budget exactly used", 10, {6, 4, 1}, {true, true, false}, ""},
      {"text does not use the file budget", 10, {10}, {true}, std::string(100, 't')},
      {"zero budget spills all but empty files", 0, {1, 0}, {false, true}, ""},
      // However large an endpoint's budget, no more than 16 MiB of parts stays in memory.
      {"large budget holds 16 MiB in all", int64_t{512} << 20, {10 << 20, 6 << 20, 1}, {true, true, false}, ""},
      {"large budget spills a part over 16 MiB", int64_t{512} << 20, {(16 << 20) + 1, 3}, {false, true}, ""},
      // Across requests, no more than 64 MiB of parts stays in memory: the rest spills at once.
      {"three other requests leave 16 MiB", int64_t{512} << 20, {10 << 20, 6 << 20}, {true, true}, "", 3},
      {"four other requests leave nothing", 10, {10, 0}, {false, true}, "", 4},
  };
  for (const Case& c : cases) {
    std::string body;
    if (!c.text.empty()) body += textPart("t", c.text);
    for (size_t i = 0; i < c.fileSizes.size(); ++i)
      body += filePart("f", "n" + std::to_string(i), std::string(c.fileSizes[i], char('a' + i)));
    body += "--XyZ--\r\n";
    std::vector<Form> held;
    // Each held form keeps a 16 MiB part in memory, and with it a share of the process-wide
    // allowance, for as long as it stays in `held`.
    for (int i = 0; i < c.heldForms; ++i) {
      Result<Form> other = parse(filePart("o", "o", std::string(16 << 20, 'o')) + "--XyZ--\r\n", int64_t{512} << 20);
      ASSERT_TRUE(other && other->file("o")->inMemory()) << c.label;
      held.push_back(std::move(*other));
    }
    size_t heldSpills = spilledFiles();
    {
      Result<Form> f = parse(body, c.budget);
      ASSERT_TRUE(f) << c.label << ": " << f.error().text;
      std::vector<const FilePart*> parts = f->files("f");
      ASSERT_EQ(parts.size(), c.fileSizes.size()) << c.label;
      size_t onDisk = 0;
      for (size_t i = 0; i < parts.size(); ++i) {
        const FilePart& p = *parts[i];
        std::string want(c.fileSizes[i], char('a' + i));
        EXPECT_EQ(p.inMemory(), c.inMemory[i]) << c.label << " part " << i;
        EXPECT_EQ(p.size, static_cast<int64_t>(want.size())) << c.label;
        EXPECT_EQ(p.filename, "n" + std::to_string(i));
        if (p.inMemory()) {
          EXPECT_EQ(p.data, want) << c.label;
          continue;
        }
        ++onDisk;
        EXPECT_TRUE(p.data.empty()) << c.label;
        fs::path sp = p.spillPath;
        EXPECT_EQ(sp.parent_path(), tmp_) << c.label;
        // Spill files are expected directly in TMPDIR, with names starting "multipart-".
        EXPECT_EQ(sp.filename().string().rfind("multipart-", 0), 0u) << sp;
        std::string got = zm::testing::readFile(sp);
        EXPECT_EQ(got, want) << c.label;
      }
      EXPECT_EQ(spilledFiles(), heldSpills + onDisk) << c.label;
      EXPECT_EQ(f->value("t"), c.text);
    }
    // Releasing the held forms returns their allowance before the next case, which would otherwise
    // find less room.
    held.clear();
    EXPECT_EQ(spilledFiles(), 0u) << c.label << ": spilled files outlived the form";
  }
}

TEST_F(MultipartTest, TextFieldsHaveTheirOwnCap) {
  // A zero budget still allows 10 MiB of text, less 200 bytes per field and the field name.
  const size_t fits = (10 << 20) - 200 - 1;
  // fits is 10485760 - 200 - 1 = 10485559 bytes, one field named "a"; a single byte more is
  // rejected.
  Result<Form> ok = parse(textPart("a", std::string(fits, 'v')) + "--XyZ--\r\n", 0);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->value("a").size(), fits);

  Result<Form> big = parse(textPart("a", std::string(fits + 1, 'v')) + "--XyZ--\r\n", 0);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text, "multipart: message too large");
}

TEST_F(MultipartTest, PartCountIsCapped) {
  auto bodyWith = [](int n) {
    std::string b;
    for (int i = 0; i < n; ++i) b += textPart("k", "v");
    return b + "--XyZ--\r\n";
  };
  Result<Form> ok = parse(bodyWith(1000), 1 << 20);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->values("k").size(), 1000u);
  // Going over the 1000-part cap fails with the same message as going over the text cap.
  Result<Form> tooMany = parse(bodyWith(1001), 1 << 20);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().text, "multipart: message too large");
}

// A body produced on the fly, so the test itself holds none of it, watching the heap on every
// read.
class GeneratedBody : public BodySource {
 public:
  GeneratedBody(std::string head, size_t dataSize, std::string tail)
      : head_(std::move(head)), tail_(std::move(tail)), dataSize_(dataSize) {}
  // The bytes are derived from their index, so the test can check any byte of the 20 MiB without
  // storing it.
  static char byteAt(size_t i) { return static_cast<char>(((i * 2654435761u) >> 13) & 0xFF); }

  // The heap in use (arena blocks plus mmapped blocks) is sampled at every read, so the peak
  // covers the parser's buffers while it streams; at the end of the body this returns 0, a clean
  // end of stream.
  long read(char* buf, size_t n) override {
    struct mallinfo2 mi = mallinfo2();
    peakHeap_ = std::max(peakHeap_, mi.uordblks + mi.hblkhd);
    size_t total = head_.size() + dataSize_ + tail_.size();
    size_t k = 0;
    while (k < n && pos_ < total) {
      if (pos_ < head_.size()) {
        buf[k] = head_[pos_];
      } else if (pos_ < head_.size() + dataSize_) {
        buf[k] = byteAt(pos_ - head_.size());
      } else {
        buf[k] = tail_[pos_ - head_.size() - dataSize_];
      }
      ++k;
      ++pos_;
    }
    return static_cast<long>(k);
  }
  size_t peakHeap() const { return peakHeap_; }

 private:
  std::string head_, tail_;
  size_t dataSize_;
  size_t pos_ = 0;
  size_t peakHeap_ = 0;
};

TEST_F(MultipartTest, LargeFileStreamsToDiskWithBoundedMemory) {
  const size_t size = 20 << 20;
  const std::string type = "multipart/form-data; boundary=----zemloLargeUploadBoundary7Q";
  GeneratedBody body(
      "------zemloLargeUploadBoundary7Q\r\n"
      "Content-Disposition: form-data; name=\"video\"; filename=\"big.webm\"\r\n\r\n",
      size, "\r\n------zemloLargeUploadBoundary7Q--\r\n");
  Exchange ex("POST", "/up");
  ex.req.body = &body;
  ex.req.headers.set("Content-Type", type);
  struct mallinfo2 before = mallinfo2();
  // The baseline is taken after the body source and Exchange exist, so only allocations made by
  // the parser count against the 6 MiB margin.
  size_t baseline = before.uordblks + before.hblkhd;

  std::string spillPath;
  {
    Result<Form> form = parseMultipart(ex.req, 1 << 20);
    ASSERT_TRUE(form) << form.error().text;
    // The 20 MiB part is far over the 1 MiB budget; a peak under 6 MiB above the baseline shows it
    // was never buffered whole.
    EXPECT_LT(body.peakHeap(), baseline + (6u << 20)) << "the part was held in memory";

    const FilePart* part = form->file("video");
    ASSERT_NE(part, nullptr);
    ASSERT_FALSE(part->inMemory());
    EXPECT_EQ(part->size, static_cast<int64_t>(size));
    spillPath = part->spillPath;
    EXPECT_EQ(fs::file_size(spillPath), size);

    Result<std::string> head = part->head(16);
    ASSERT_TRUE(head);
    for (size_t i = 0; i < 16; ++i) ASSERT_EQ((*head)[i], GeneratedBody::byteAt(i));

    // writeTo appends at the descriptor's position: a prefix written first stays.
    fs::path copy = tmp_ / "copy";
    int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "PFX", 3), 3);
    Result<> w = part->writeTo(fd);
    ::close(fd);
    ASSERT_TRUE(w) << w.error().text;
    std::string got = zm::testing::readFile(copy);
    ASSERT_EQ(got.size(), size + 3);
    EXPECT_EQ(got.substr(0, 3), "PFX");
    size_t mismatches = 0;
    for (size_t i = 0; i < size; ++i) mismatches += got[i + 3] != GeneratedBody::byteAt(i);
    EXPECT_EQ(mismatches, 0u);
    fs::remove(copy);

    // Moving the form moves the ownership of the spill file.
    Form moved = std::move(*form);
    // Moving empties the source's fileParts, so the moved-from form's destructor leaves the file
    // alone; the same must hold for move assignment below.
    EXPECT_TRUE(form->fileParts.empty());
    EXPECT_TRUE(fs::exists(spillPath));
    Form target;
    target = std::move(moved);
    EXPECT_TRUE(fs::exists(spillPath));
  }
  // Leaving the scope destroys target, the last owner, which removes the spill file.
  EXPECT_FALSE(fs::exists(spillPath));
  EXPECT_EQ(spilledFiles(), 0u);
}

TEST_F(MultipartTest, FilePartReadersInMemoryAndOnDisk) {
  std::string body = filePart("m", "m.bin", "in memory bytes") +
                     filePart("d", "d.bin", "bytes that went to the disk") + "--XyZ--\r\n";
  // With budget 20, the 15-byte "m" part fits, and the 27-byte "d" part, over the 5 bytes left,
  // spills.
  Result<Form> form = parse(body, 20);
  ASSERT_TRUE(form) << form.error().text;
  struct Case {
    const char* field;
    bool inMemory;
    const char* bytes;
  } cases[] = {{"m", true, "in memory bytes"}, {"d", false, "bytes that went to the disk"}};
  for (const Case& c : cases) {
    const FilePart* p = form->file(c.field);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->inMemory(), c.inMemory);

    // An in-memory part is opened too, through a memfd, so both cases must read back the same way.
    Result<int> fd = p->open();
    ASSERT_TRUE(fd) << fd.error().text;
    std::string got(100, '\0');
    // One read of 100 bytes is enough for these short contents.
    ssize_t n = ::read(*fd, got.data(), got.size());
    ::close(*fd);
    ASSERT_GE(n, 0);
    got.resize(static_cast<size_t>(n));
    EXPECT_EQ(got, c.bytes) << c.field;

    EXPECT_EQ(p->head(5).value_or("?"), std::string(c.bytes, 5)) << c.field;
    // Asking for more than the part holds returns the whole part.
    EXPECT_EQ(p->head(1000).value_or("?"), c.bytes) << c.field;

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // A pipe is not seekable, which shows writeTo only writes at the descriptor's position; the
    // bytes are far fewer than a pipe buffer holds, so the write cannot block.
    Result<> w = p->writeTo(pipeFds[1]);
    ::close(pipeFds[1]);
    ASSERT_TRUE(w) << w.error().text;
    std::string piped(100, '\0');
    n = ::read(pipeFds[0], piped.data(), piped.size());
    ::close(pipeFds[0]);
    piped.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(piped, c.bytes) << c.field;
  }
}

}  // namespace
}  // namespace zm::http
