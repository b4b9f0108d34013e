// The user's answer to one offered version: install it now, when the app quits, at the app's
// next start, or not now (declined). Kept in state.json so that it survives restarts; it names
// its version, so an answer never carries over to another release. "Skip this version" is not a
// choice kept here: it goes on the state's skipVersions for good.
#pragma once

#include <optional>
#include <string>

namespace quorvelle {

enum class UpdateInstallTime { now, onQuit, nextStart, declined };

struct UpdateInstallChoice {
  std::string version;
  UpdateInstallTime when = UpdateInstallTime::now;

  friend bool operator==(const UpdateInstallChoice&, const UpdateInstallChoice&) = default;

  // Whether this answer was given for exactly `other` (text comparison, as skipVersions).
  bool isFor(const std::string& other) const { return !version.empty() && version == other; }
};

// The JSON words: "now", "quit", "next_start", "declined".
const char* installTimeName(UpdateInstallTime when);
// Nothing for any other word.
std::optional<UpdateInstallTime> parseInstallTime(const std::string& word);

}  // namespace quorvelle
