// Text helpers shared by every layer.
#pragma once

#include <string>
#include <string_view>

namespace zm {

// `s` without leading and trailing Unicode white space (ASCII spaces and controls \t..\r, NEL,
// no-break space, the U+2000 block spaces, line and paragraph separators, ideographic space).
// Bytes that are not valid UTF-8 are not space and stop the trim.
std::string trimSpace(std::string_view s);

// The last n bytes of s (a byte cut, which may fall inside a multi-byte character).
std::string tail(std::string_view s, size_t n);

}  // namespace zm
