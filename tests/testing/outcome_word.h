// The outcome word a state holds, as state.json and the helper's "result: " line spell it, for
// tests whose tables name outcomes as those files and lines do.
#pragma once

#include <string>

#include "quorvelle/location/update_state.h"

namespace quorvelle::testing {

// "" when no outcome is recorded.
inline std::string outcomeWord(const UpdateState& state) {
  return state.lastResult ? std::string(outcomeName(*state.lastResult)) : std::string();
}

}  // namespace quorvelle::testing
