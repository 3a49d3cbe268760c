// Errors as values: every fallible function returns Result<T>, never throws across a boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace zm {

// What a caller may need to tell one failure from another by; most errors are Other.
enum class ErrorKind {
  Other,
  NoFreeName,   // every candidate name in a folder is taken
  ReadFailed,   // the source of a copy could not be read (as opposed to the target written)
  Connect,      // an HTTP request got no reply head
  HttpStatus,   // the reply's status was not the one asked for
  CreateFile,   // a file could not be created
  Interrupted,  // a transfer broke off after it began (read or write)
  Incomplete,   // the body was not the length the reply declared, or passed the caller's cap
  Rejected,     // a received file failed the caller's check
  Install,      // a finished file could not be moved into place
};

// A failure, carried as the text that a reply, log line or job error shows, and the kind that
// callers branch on (never on the text).
struct Error {
  Error() = default;
  explicit Error(std::string t, ErrorKind k = ErrorKind::Other) : text(std::move(t)), kind(k) {}
  std::string text;
  ErrorKind kind = ErrorKind::Other;
  int status = 0;  // HttpStatus: the reply's status code
};

template <class T = void>
using Result = std::expected<T, Error>;

// Builds the unexpected value of a Result: `return fail("probe ilegível");`.
inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected<Error>(Error{std::move(text), kind});
}

// The text of errno `err` as the platform words it (strerror), prefixed by `what` and ": "
// when `what` is not empty: "open /x/y: No such file or directory".
std::string osErrorText(const std::string& what, int err);

}  // namespace zm
