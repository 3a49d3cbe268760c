// Streaming multipart/form-data parsing with a per-endpoint memory budget: file parts that do
// not fit the budget spill to this process's temporary folder (workTempDir). Everything,
// spilled files included, is released when the Form goes away (at the end of the request).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_allowance.h"
#include "base/error.h"
#include "base/http.h"

namespace zm::http {

struct FilePart {
  std::string field;        // the form field name
  std::string filename;     // as the client sent it (not cleaned)
  std::string contentType;  // the part's Content-Type, "" when absent
  int64_t size = 0;
  std::string data;       // the bytes, when held in memory
  std::string spillPath;  // the temporary file holding the bytes, when spilled

  bool inMemory() const { return spillPath.empty(); }
  // Opens the part's bytes for reading (a spilled file, or a memfd holding the data); the caller
  // closes the descriptor.
  Result<int> open() const;
  // Reads at most n bytes from the start (for signature checks).
  Result<std::string> head(size_t n) const;
  // Streams the bytes into the open descriptor fd from its current position.
  Result<> writeTo(int fd) const;
};

class Form {
 public:
  Form() = default;
  Form(Form&&) noexcept;
  Form& operator=(Form&&) noexcept;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;
  ~Form();  // removes spilled files

  // First value of a text field, "" when absent; found=false when absent.
  std::string value(std::string_view name, bool* found = nullptr) const;
  // Every value of a text field.
  std::vector<std::string> values(std::string_view name) const;
  // First file of a field, or nullptr.
  const FilePart* file(std::string_view name) const;
  std::vector<const FilePart*> files(std::string_view name) const;

  std::multimap<std::string, std::string, std::less<>> textFields;
  std::vector<FilePart> fileParts;
  // What the file parts held in memory take of the process-wide form allowance.
  ByteAllowance::Share memory;
};

// At most this much of a request's file parts is held in memory, whatever the endpoint's budget:
// parallel uploads to an endpoint with a large budget must not add up to gigabytes.
inline constexpr int64_t kMaxFileBytesInMemory = int64_t{16} << 20;
// File parts held in memory by all requests at once. A part that finds no room spills at once
// (no upload ever waits for another).
inline constexpr int64_t kFormMemoryAllowance = int64_t{64} << 20;

// Reads the whole request body as multipart/form-data. File parts are kept in memory while they
// fit `memoryBudget` bytes (never more than kMaxFileBytesInMemory in all) and the process-wide
// kFormMemoryAllowance has room; a file part that does not fit spills to disk. Text fields may take 10 MiB beyond that budget. A request that is not
// multipart/form-data, a malformed body or a broken connection is an error; its spilled files
// are removed before it returns.
Result<Form> parseMultipart(Request& req, int64_t memoryBudget);

}  // namespace zm::http
