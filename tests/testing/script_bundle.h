// A stand-in app bundle whose program is a small /bin/sh script, for tests that start real
// processes: it notes every start in a marker file and behaves as the chosen mode says.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quorvelle::testing {

enum class ScriptMode {
  signalsReady,   // writes its PID into $QUORVELLE_UPDATE_READY like the app, then stays up a while
  exitsAtOnce,    // exits without signalling
  runsForever,    // stays up without signalling (ends on SIGTERM)
  ignoresTerm,    // stays up without signalling and ignores SIGTERM
  healthChecks,   // like signalsReady, but in health-check mode it signals and exits at once
};

// Makes `folder`/`bundleName` with Contents/Info.plist (XML: CFBundleShortVersionString `version`,
// CFBundleExecutable "Quorvelle") and Contents/MacOS/Quorvelle. Each start appends one line to
// `marker`: version|pid|value of QUORVELLE_UPDATE_READY or "(unset)"|arguments joined by spaces;
// the ready value is followed by "#health" when QUORVELLE_UPDATE_HEALTH_CHECK is set.
// Processes stay up at most about a minute, so a failed test leaves nothing running for long.
std::filesystem::path makeScriptBundle(const std::filesystem::path& folder, ScriptMode mode,
                                       const std::string& version, const std::filesystem::path& marker,
                                       const std::string& bundleName = "Quorvelle.app");

// A stand-in for the bundle of the test process when it plays the new version that signals it
// is up: `folder`/Quorvelle.app holding only the helper program the self-check looks for.
std::filesystem::path makeHelperOnlyBundle(const std::filesystem::path& folder);

struct ScriptStart {
  std::string version;
  pid_t pid = 0;
  std::string ready;
  std::string args;
  bool healthCheck = false;  // started in health-check mode
};

// The starts noted in `marker`, oldest first; empty when there is no marker yet.
std::vector<ScriptStart> scriptStarts(const std::filesystem::path& marker);

// Waits up to `seconds` (times timeScale()) for at least `count` starts in `marker`.
std::vector<ScriptStart> waitForStarts(const std::filesystem::path& marker, size_t count, double seconds = 5);

// Sends SIGKILL to every process noted in `marker` (test clean-up).
void killStarted(const std::filesystem::path& marker);

}  // namespace quorvelle::testing
