// The version of the operating system the process runs on, for releases that need a newer one.
#pragma once

#include <optional>
#include <string>

namespace quorvelle::platform {

// The system's version as the system writes it, or empty when it does not tell. On macOS the
// product version (14.5, as "About This Mac" shows it), never the kernel's (Darwin 23.5.0). On
// Linux the distribution's VERSION_ID from /etc/os-release (12, 22.04), else the kernel release
// (6.1.0-18-amd64). The override below wins. Never throws. Any thread.
std::string systemVersion();

// Replaces what systemVersion answers for this process (tests); nothing gives the system's own
// answer back. Call before other threads ask.
void overrideSystemVersion(std::optional<std::string> version);

// The platform file's part: what the system itself says.
std::string readSystemVersion();

}  // namespace quorvelle::platform
