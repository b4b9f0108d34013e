// The app's side of the readiness handshake: once up, a version started by the helper writes the
// ready file named by QUORVELLE_UPDATE_READY. Neither operation throws; any thread.
#pragma once

#include "location/update_channel.h"

namespace quorvelle::UpdateReady {

inline constexpr const char* variable = "QUORVELLE_UPDATE_READY";

// Whether the process environment holds the variable with a non-empty value.
bool startedByUpdate();

// Writes the ready file (content: this process's id) when the path passes the checks; true only
// when written. With `clear`, the variable is removed from the process environment first.
bool signal(const Environment& environment, bool clear = true);
bool signal();

}  // namespace quorvelle::UpdateReady
