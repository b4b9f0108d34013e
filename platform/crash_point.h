// Named places where a fault-test build makes the process die at once, as a power cut or a kill
// would, to show that every state between two steps of an install leaves the bundles whole.
// Without QUORVELLE_CRASH_POINTS (every build but the fault-test one) a crash point is nothing.
#pragma once

namespace quorvelle::platform {

// The environment variable naming the one crash point at which the process kills itself; "name#N"
// names the Nth time that point is reached.
inline constexpr const char* kCrashPointVariable = "QUORVELLE_CRASH_AT";

// Set to 1, makes the process behave as on a file system that cannot exchange two items, so that
// the fault tests reach the two-move road too.
inline constexpr const char* kNoExchangeVariable = "QUORVELLE_FAULT_NO_EXCHANGE";

#if QUORVELLE_CRASH_POINTS
// Sends SIGKILL to this process when `name` is the value of kCrashPointVariable: no destructor,
// flush or exit handler runs.
void crashPoint(const char* name);
// Whether kNoExchangeVariable is set to 1.
bool exchangeDisabled();
#else
inline void crashPoint(const char*) {}
inline bool exchangeDisabled() { return false; }
#endif

}  // namespace quorvelle::platform
