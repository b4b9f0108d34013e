// The outcome of the last install attempt as the helper recorded it in state.json, as the app
// shows it once.
#pragma once

#include <string>
#include <utility>

#include "quorvelle/location/update_outcome.h"

namespace quorvelle {

struct UpdateLastResult {
  std::string result;  // outcome's stored word: "ok", "rolled_back" or "failed"
  std::string version;
  std::string detail;
  UpdateOutcome outcome = UpdateOutcome::failed;

  friend bool operator==(const UpdateLastResult&, const UpdateLastResult&) = default;

  // The one way the service makes it, so that the word and the value always agree.
  static UpdateLastResult of(UpdateOutcome outcome, std::string version, std::string detail) {
    return UpdateLastResult{std::string(outcomeName(outcome)), std::move(version), std::move(detail), outcome};
  }
};

}  // namespace quorvelle
