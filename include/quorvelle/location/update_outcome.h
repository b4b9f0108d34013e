// How an install attempt ended, as the helper records it in state.json and the app shows it.
#pragma once

#include <optional>
#include <string_view>

namespace quorvelle {

// ok: the new version said it is up and stays. rolledBack: it did not, and the previous version
// is live again (the version is never offered again). failed: the install did not get that far,
// or going back did not finish.
enum class UpdateOutcome { ok, rolledBack, failed };

// The stored words: "ok", "rolled_back", "failed". These are what state.json holds and what apps
// and scripts read, so they never change.
std::string_view outcomeName(UpdateOutcome outcome);
// Nothing for any other word (an empty one, or one a later version may add): that reads as no
// outcome recorded rather than as damage.
std::optional<UpdateOutcome> parseOutcome(std::string_view word);

}  // namespace quorvelle
