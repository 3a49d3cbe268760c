// Messages made fit for other machines (withoutMachineDetails): what comes out holds no absolute
// path and no pointer address any more, so reading it again, with no workspace at all, changes
// nothing; a path under the workspace never comes out with the workspace in front; text with no
// "/" and no "0x" comes out as it went in.
//
// Input: the workspace root's folders up to a newline (made absolute), then the message.
// Seeds (fuzz/corpus/machine_text): ffmpeg's complaints about call tracks, error texts of file
// operations, and a room server's URL.
#include <string>

#include "base/text.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zm::fuzz::Input in(data, size);
  std::string root = "/" + std::string(in.until('\n'));
  std::string_view text = in.rest();
  std::string out = zm::withoutMachineDetails(text, root);
  FUZZ_CHECK(zm::withoutMachineDetails(out, "") == out);
  if (text.find('/') == std::string_view::npos && text.find("0x") == std::string_view::npos) FUZZ_CHECK(out == text);
  // A path under the root, alone, comes out relative to it.
  if (root.size() > 1 && root.find_first_of(" \t\n\r\v\f'\"`)]>,;:.(=[<@") == std::string::npos &&
      root.find("//") == std::string::npos && root.back() != '/')
    FUZZ_CHECK(zm::withoutMachineDetails(root + "/recordings/r/a.mp4: x", root) == "recordings/r/a.mp4: x");
  return 0;
}
