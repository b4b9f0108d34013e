// One factor for every time limit in the tests: QUORVELLE_TEST_TIME_SCALE (a number of at least 1,
// default 1). A slow or loaded machine raises it instead of each test growing its own margin; the
// ctest time-outs read the same variable at configure time.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace quorvelle::testing {

inline double timeScale() {
  static const double scale = [] {
    const char* text = std::getenv("QUORVELLE_TEST_TIME_SCALE");
    if (!text || !*text) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return (end && *end == '\0' && value >= 1.0) ? value : 1.0;
  }();
  return scale;
}

// `limit` times the scale, at least `limit`.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> limit) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(ms.count()) * timeScale()));
}

// For limits kept in whole seconds (runChild's).
template <class Rep, class Period>
std::chrono::seconds scaledSeconds(std::chrono::duration<Rep, Period> limit) {
  return std::chrono::ceil<std::chrono::seconds>(scaled(limit));
}

// For a wait written as so many polls of a fixed interval: `tries` times the scale.
inline int scaledTries(int tries) { return static_cast<int>(static_cast<double>(tries) * timeScale()); }

}  // namespace quorvelle::testing
