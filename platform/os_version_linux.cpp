/*
 * Reads VERSION_ID from /etc/os-release, then /usr/lib/os-release, and falls back to the uname
 * kernel release; any exception yields an empty string.
 */
#include <sys/utsname.h>

#include <fstream>
#include <string>

#include "platform/os_version.h"

namespace quorvelle::platform {

namespace {

// VERSION_ID=22.04 or VERSION_ID="22.04"; empty when the file or the line is missing.
std::string osReleaseVersion(const char* file) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    static const std::string key = "VERSION_ID=";
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string value = line.substr(key.size());
    // Strips one pair of matching quotes, double or single: "22.04" becomes 22.04, while a lone or
    // mismatched quote stays.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "";
}

}  // namespace

std::string readSystemVersion() {
  try {
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
      std::string version = osReleaseVersion(file);
      // An empty VERSION_ID counts as missing, so the next file or uname is asked.
      if (!version.empty()) return version;
    }
    utsname names{};
    if (::uname(&names) == 0) return names.release;
  } catch (...) {
  }
  return "";
}

}  // namespace quorvelle::platform
