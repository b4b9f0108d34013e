// Wall-clock readings and fixed-format local times, independent of the user's locale settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quorvelle::platform {

// The end of a wait of `seconds` from `from` on the steady clock, which no change of the wall clock
// moves. Zero, negative and NaN waits end at `from`; waits beyond 1e9 s (31 years, infinity
// included) are cut to that, which no wait reaches and the clock cannot overflow.
std::chrono::steady_clock::time_point deadlineAfter(double seconds,
                                                    std::chrono::steady_clock::time_point from = std::chrono::steady_clock::now());

// Milliseconds since 1970-01-01 00:00 UTC, truncated toward zero.
int64_t nowMillis();

// `when` in the process's local time zone with a strftime pattern of fixed-width numeric fields
// (for example "%Y-%m-%d %H:%M:%S").
std::string formatLocal(std::chrono::system_clock::time_point when, const char* pattern);

// Milliseconds since 1970 as an ISO 8601 UTC time to the second, for example 2026-12-17T03:19:00Z.
std::string formatUtcMillis(int64_t millis);

// A fresh random UUID (version 4) in lower-case text form, 36 characters.
std::string randomUuid();

}  // namespace quorvelle::platform
