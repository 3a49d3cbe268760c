// Errors as values: every fallible function returns Result<T>, never throws across a boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace zm {

// A failure, carried as the text that a reply, log line or job error shows.
struct Error {
  std::string text;
};

template <class T = void>
using Result = std::expected<T, Error>;

// Builds the unexpected value of a Result: `return fail("probe ilegível");`.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected<Error>(Error{std::move(text)});
}

// The text of errno `err` as the platform words it (strerror), prefixed by `what` and ": "
// when `what` is not empty: "open /x/y: No such file or directory".
std::string osErrorText(const std::string& what, int err);

}  // namespace zm
