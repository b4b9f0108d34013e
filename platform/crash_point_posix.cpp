/*
 * Fault-test hooks driven by environment variables: crashPoint kills the process at a chosen point
 * and count, pausePoint hands control to a test through two files, and exchangeDisabled and
 * signingClockMillis override a system answer. crashPoint and exchangeDisabled read their variable
 * once per process; the other two read theirs on each call.
 */
#include "platform/crash_point.h"

#if QUORVELLE_CRASH_POINTS

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <utility>
#include <string>

namespace quorvelle::platform {

void crashPoint(const char* name) {
  // Read once: the environment is not changed after start-up, and getenv is then safe anywhere.
  // "name#N" picks the Nth time the point is reached, for points on a path taken several times.
  static const std::pair<std::string, long> chosen = [] {
    const char* value = std::getenv(kCrashPointVariable);
    std::string text(value ? value : "");
    size_t hash = text.find('#');
    if (hash == std::string::npos) return std::make_pair(text, 1L);
    // For "step#3" the name is "step" and the count is 3; a count that is not a number parses as
    // 0, which ++reached never equals.
    return std::make_pair(text.substr(0, hash), std::strtol(text.c_str() + hash + 1, nullptr, 10));
  }();
  // Counts only reaches of the chosen name, because the name test runs first; being atomic,
  // concurrent reaches each count once.
  static std::atomic<long> reached{0};
  if (!chosen.first.empty() && chosen.first == name && ++reached == chosen.second) ::kill(::getpid(), SIGKILL);
}

void pausePoint(const char* name) {
  const char* value = std::getenv(kPauseAtVariable);
  const std::string text(value ? value : "");
  const size_t equals = text.find('=');
  if (equals == std::string::npos || text.compare(0, equals, name) != 0) return;
  const std::string path = text.substr(equals + 1);
  const int reached = ::open((path + ".reached").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (reached >= 0) ::close(reached);
  // Polls every 10 ms up to 6000 times, one minute in all, then returns whether or not PATH
  // appeared.
  for (int waited = 0; waited < 6000 && ::access(path.c_str(), F_OK) != 0; ++waited) ::usleep(10000);
}

bool exchangeDisabled() {
  static const bool disabled = [] {
    const char* value = std::getenv(kNoExchangeVariable);
    return value && std::string(value) == "1";
  }();
  return disabled;
}

int64_t signingClockMillis() {
  const char* value = std::getenv(kSigningClockVariable);
  if (!value || !*value) return nowMillis();
  char* end = nullptr;
  long long millis = std::strtoll(value, &end, 10);
  return *end == '\0' ? millis : nowMillis();
}

}  // namespace quorvelle::platform

#endif
