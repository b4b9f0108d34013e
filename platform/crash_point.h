// Named places where a fault-test build makes the process die at once, as a power cut or a kill
// would, to show that every state between two steps of an install leaves the bundles whole.
// Without QUORVELLE_CRASH_POINTS (every build but the fault-test one) a crash point is nothing.
#pragma once

namespace quorvelle::platform {

// The environment variable naming the one crash point at which the process kills itself.
inline constexpr const char* kCrashPointVariable = "QUORVELLE_CRASH_AT";

#if QUORVELLE_CRASH_POINTS
// Sends SIGKILL to this process when `name` is the value of kCrashPointVariable: no destructor,
// flush or exit handler runs.
void crashPoint(const char* name);
#else
inline void crashPoint(const char*) {}
#endif

}  // namespace quorvelle::platform
