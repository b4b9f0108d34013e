/*
 * The override, once set, shadows readSystemVersion; without one, each call reads the system
 * again, caching nothing.
 */
#include "platform/os_version.h"

#include <utility>

namespace quorvelle::platform {

namespace {

std::optional<std::string>& overridden() {
  static std::optional<std::string> version;
  return version;
}

}  // namespace

std::string systemVersion() {
  if (overridden()) return *overridden();
  return readSystemVersion();
}

void overrideSystemVersion(std::optional<std::string> version) { overridden() = std::move(version); }

}  // namespace quorvelle::platform
