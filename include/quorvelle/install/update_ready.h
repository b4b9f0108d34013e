// The app's side of the readiness handshake: once up, a version started by the helper writes the
// ready file named by QUORVELLE_UPDATE_READY. Neither operation throws; any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "quorvelle/location/update_channel.h"

namespace quorvelle::UpdateReady {

inline constexpr const char* variable = "QUORVELLE_UPDATE_READY";

// Whether the process environment holds the variable with a non-empty value.
bool startedByUpdate();

// Writes the ready file (content: this process's id) when the path passes the checks and this
// version passes its self-check (UpdateSelfCheck::run with the built-in keys and `bundle`); true
// only when written. A failed self-check leaves its note beside the ready file instead. With
// `clear`, the variable is removed from the process environment first.
bool signal(const Environment& environment, bool clear, const std::optional<std::filesystem::path>& bundle);
// The same for the bundle of this process's own program (UpdateSelfCheck::ownBundle).
bool signal(const Environment& environment, bool clear = true);
bool signal();

}  // namespace quorvelle::UpdateReady
