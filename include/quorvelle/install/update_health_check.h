// The health-check mode of a version the helper installed while nobody was looking (after the app
// quit): the helper sets QUORVELLE_UPDATE_HEALTH_CHECK beside QUORVELLE_UPDATE_READY. The app
// then runs its start-up as far as it can without showing anything (no window, no sound, no
// notice, nothing marked as seen), signals ready as usual and exits. A version that ignores the
// mode still gets judged, but the user may see it: every app should ask. Never throws; any thread.
#pragma once

namespace quorvelle::UpdateReady {

inline constexpr const char* healthCheckVariable = "QUORVELLE_UPDATE_HEALTH_CHECK";

// Whether this process runs only to show that it starts: the variable is present with a
// non-empty value. Unlike the ready variable it stays set, so the answer holds for the whole run.
bool healthCheck();

}  // namespace quorvelle::UpdateReady
