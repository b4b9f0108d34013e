// The app's side of the readiness handshake: once up, a version started by the helper writes the
// ready file named by QUORVELLE_UPDATE_READY. The variable is read once, as the process starts, and
// taken out of its environment then (so processEnvironment() does not hold it, and nothing the app
// starts inherits it); the operations below use that kept value. Neither throws; any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "quorvelle/location/update_channel.h"

namespace quorvelle::UpdateReady {

inline constexpr const char* variable = "QUORVELLE_UPDATE_READY";

// Whether the process was started with the variable set to a non-empty value, and no signal with
// `clear` has cleared it since.
bool startedByUpdate();

// Writes the ready file (content: this process's id) named by the variable in `environment` when
// the path passes the checks and this version passes its self-check (UpdateSelfCheck::run with the
// built-in keys and `bundle`); true only when written. A failed self-check leaves its note beside
// the ready file instead. With `clear`, the kept value is cleared first.
bool signal(const Environment& environment, bool clear, const std::optional<std::filesystem::path>& bundle);
// The same for the bundle of this process's own program (UpdateSelfCheck::ownBundle).
bool signal(const Environment& environment, bool clear = true);
// The same with the kept value, clearing it: what an app calls once it is up.
bool signal();

}  // namespace quorvelle::UpdateReady
