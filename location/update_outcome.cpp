#include "quorvelle/location/update_outcome.h"

namespace quorvelle {

std::string_view outcomeName(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::ok: return "ok";
    case UpdateOutcome::rolledBack: return "rolled_back";
    case UpdateOutcome::failed: return "failed";
  }
  return "failed";
}

std::optional<UpdateOutcome> parseOutcome(std::string_view word) {
  for (UpdateOutcome outcome : {UpdateOutcome::ok, UpdateOutcome::rolledBack, UpdateOutcome::failed}) {
    if (word == outcomeName(outcome)) return outcome;
  }
  return std::nullopt;
}

}  // namespace quorvelle
