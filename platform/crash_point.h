// Named places where a fault-test build makes the process die at once, as a kill would, to show
// that every state between two steps of an install leaves the bundles whole. A kill keeps what
// was written but not flushed; the power-cut tests cut the power after it to drop that too.
// Without QUORVELLE_CRASH_POINTS (every build but the fault-test one) a crash point is nothing.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace quorvelle::platform {

// The environment variable naming the one crash point at which the process kills itself; "name#N"
// names the Nth time that point is reached.
inline constexpr const char* kCrashPointVariable = "QUORVELLE_CRASH_AT";

// Set to 1, makes the process behave as on a file system that cannot exchange two items, so that
// the fault tests reach the two-move road too.
inline constexpr const char* kNoExchangeVariable = "QUORVELLE_FAULT_NO_EXCHANGE";

// Set to a number of milliseconds since 1970, the time the release tool signs at, so that the
// fault tests can sign with a clock run fast or slow.
inline constexpr const char* kSigningClockVariable = "QUORVELLE_FAULT_SIGNING_CLOCK";

// Set to "name=PATH", makes the process create PATH.reached when it comes to the pause point
// `name`, then wait (at most a minute) until PATH exists, so that a fault test can act in between.
inline constexpr const char* kPauseAtVariable = "QUORVELLE_FAULT_PAUSE_AT";

#if QUORVELLE_CRASH_POINTS
// Sends SIGKILL to this process when `name` is the value of kCrashPointVariable: no destructor,
// flush or exit handler runs.
void crashPoint(const char* name);
// Pauses as kPauseAtVariable asks when it names `name`.
void pausePoint(const char* name);
// Whether kNoExchangeVariable is set to 1.
bool exchangeDisabled();
// The time kSigningClockVariable sets, else nowMillis().
int64_t signingClockMillis();
#else
inline void crashPoint(const char*) {}
inline void pausePoint(const char*) {}
inline bool exchangeDisabled() { return false; }
inline int64_t signingClockMillis() { return nowMillis(); }
#endif

}  // namespace quorvelle::platform
