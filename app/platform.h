// The few facilities that differ by operating system.
#pragma once

#include <string>

namespace zm {

// Shows url in the default browser without waiting: `open` on macOS, `xdg-open` on Linux when it
// is installed (else nothing). A failure is ignored; the child is reaped in the background.
void openBrowser(const std::string& url);

// The running executable's absolute path, or "" when the system cannot tell.
std::string executablePath();

}  // namespace zm
