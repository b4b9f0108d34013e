#include "platform/crash_point.h"

#if QUORVELLE_CRASH_POINTS

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace quorvelle::platform {

void crashPoint(const char* name) {
  // Read once: the environment is not changed after start-up, and getenv is then safe anywhere.
  static const std::string chosen = [] {
    const char* value = std::getenv(kCrashPointVariable);
    return std::string(value ? value : "");
  }();
  if (!chosen.empty() && chosen == name) ::kill(::getpid(), SIGKILL);
}

}  // namespace quorvelle::platform

#endif
