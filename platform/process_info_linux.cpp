#include "quorvelle/platform/process_info.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

namespace quorvelle::platform {

std::filesystem::path ownExecutable() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : program;
}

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

int64_t countProcessesRunning(const std::filesystem::path& executable, pid_t excluding) {
  struct stat program {};
  if (::stat(executable.c_str(), &program) != 0) return 0;
  // /proc/<pid>/exe leads to the file the process runs, even when its path has changed since; the
  // file's identity, not its path, says which program it is. A process that ends while it is
  // looked at, or that this account may not inspect, fails its stat and is not counted.
  int64_t count = 0;
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc", error);
  if (error) throw std::system_error(error, "cannot list /proc");
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (name == std::to_string(excluding)) continue;
    struct stat running {};
    if (::stat(("/proc/" + name + "/exe").c_str(), &running) != 0) continue;
    if (running.st_dev == program.st_dev && running.st_ino == program.st_ino) ++count;
  }
  return count;
}

std::optional<uint64_t> processStartTime(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program name in parentheses may hold spaces and parentheses; the fields after the last
    // ")" are plain numbers, the start time the 20th of them.
    size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int i = 0; i < 20; ++i) {
      if (!(fields >> field)) return std::nullopt;
    }
    return std::stoull(field);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace quorvelle::platform
