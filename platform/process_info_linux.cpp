#include "platform/process_info.h"

#include <fstream>
#include <iterator>

namespace quorvelle::platform {

std::vector<std::string> ownArguments() {
  // The kernel keeps the arguments as NUL-terminated strings one after the other.
  std::vector<std::string> arguments;
  try {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    if (!in) return arguments;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < bytes.size()) {
      size_t end = bytes.find('\0', start);
      if (end == std::string::npos) end = bytes.size();
      arguments.emplace_back(bytes, start, end - start);
      start = end + 1;
    }
  } catch (...) {
    arguments.clear();
  }
  return arguments;
}

}  // namespace quorvelle::platform
