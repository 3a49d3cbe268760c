// Text helpers shared by every layer.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace zm {

// `s` without leading and trailing Unicode white space (ASCII spaces and controls \t..\r, NEL,
// no-break space, the U+2000 block spaces, line and paragraph separators, ideographic space).
// Bytes that are not valid UTF-8 are not space and stop the trim.
std::string trimSpace(std::string_view s);

// `s` without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r): for protocol
// text (header values, tool output lines), where only those bytes separate fields.
std::string_view trimAscii(std::string_view s);
// trimAscii at the front only.
std::string_view trimAsciiLeft(std::string_view s);

// Whether a and b are the same bytes once ASCII capitals are made lower-case.
bool equalFoldAscii(std::string_view a, std::string_view b);

// The value of one hexadecimal digit (either case), or -1 for any other byte.
int hexDigitValue(char c);

// `s` with the ASCII capitals A-Z made lower-case; every other byte unchanged.
std::string lowerAscii(std::string_view s);

// A UTC time as RFC 3339 text with whole seconds: "2026-12-14T13:50:27Z".
std::string rfc3339UTC(time_t t);

// A time as an HTTP date (IMF-fixdate): "Mon, 14 Dec 2026 13:50:27 GMT".
std::string httpDate(time_t t);

// The last n bytes of s (a byte cut, which may fall inside a multi-byte character).
std::string tail(std::string_view s, size_t n);

// `text`, a message meant for people elsewhere (a tool's output, an error), without what only
// means something on this machine: a path under `root` is written relative to it (the root
// itself as "."), any other absolute path becomes "…", and pointer addresses are left out (the
// " @ 0x5610d4154b40" of "[mov,mp4 @ 0x5610d4154b40]", or any 0x with more than 8 hex digits).
// An absolute path starts with "/" at the start, after "file://", or after white space or one
// of ( [ < = , : ' " ` (not "//"), and ends at white space, a quote, ) ] > , ; or a ":" or "."
// before white space or the end; it goes on past a space when the next word has a "/" inside
// ("/Users/Ana Maria/x"). Other URLs stay as they are. An empty `root` or "/" relates nothing.
std::string withoutMachineDetails(std::string_view text, std::string_view root);

// The length (1 to 4) of the valid UTF-8 character at s[i], which `cp` receives; 0 when the
// bytes there are not one (stray or cut-short bytes, overlong forms, surrogates, beyond U+10FFFF).
size_t utf8CharAt(std::string_view s, size_t i, char32_t& cp);

// How much quoteForLog escapes beyond '"', '\\', \n, \r and \t.
enum class LogQuoting {
  // Other ASCII controls and DEL as \xNN; every byte from 0x80 up as it is.
  kAsciiControls,
  // As kAsciiControls, and a byte that does not start a valid UTF-8 character as \xNN.
  kAsciiControlsUtf8,
  // As kAsciiControlsUtf8, and also \a \b \f \v, and every character that would not show as
  // itself (separators other than the space, invisible format characters, private use,
  // non-characters) as \uNNNN or \UNNNNNNNN: a quoted value then reads the same on any
  // terminal or log viewer.
  kUnprintable,
};

// `s` in double quotes for a log line or an error text, so odd bytes stay visible and a quoted
// value can never end the quote or split the line.
std::string quoteForLog(std::string_view s, LogQuoting how);

}  // namespace zm
