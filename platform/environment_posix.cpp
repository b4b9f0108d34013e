/*
 * Thin wrappers over the C library's environment calls and its environ list; environmentWithout
 * filters that list for a child.
 */
#include "platform/environment.h"

#include <stdlib.h>

extern char** environ;

namespace quorvelle::platform {

std::optional<std::string> environmentValue(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void unsetEnvironment(const char* name) { ::unsetenv(name); }

void setEnvironment(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

std::vector<std::string> environmentEntries() {
  std::vector<std::string> entries;
  // Stops at the terminating null pointer, and copes with environ itself being null.
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::vector<std::string> environmentWithout(const std::string& name) {
  std::vector<std::string> entries;
  for (std::string& entry : environmentEntries()) {
    // An entry without "=" names nothing getenv finds, but is still handed on by exec.
    if (entry == name || entry.rfind(name + "=", 0) == 0) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace quorvelle::platform
