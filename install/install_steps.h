// The small steps an install is made of, each telling one log what it did: bundle moves that retry
// while the file system is busy, pruning of old bundles, saving the state without failing, and
// ending the journal. The helper's install and the app's start, taking up an interrupted install,
// share them. They block; one thread at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "quorvelle/location/update_paths.h"
#include "quorvelle/location/update_state.h"

namespace quorvelle {

// How many prev- folders an install keeps after a success, unless asked otherwise.
inline constexpr int keptPreviousBundles = 3;

// The user's words for a failed move of `from` to `to` with errno `err`.
std::string describeMoveError(int err, const std::filesystem::path& from, const std::filesystem::path& to);

class InstallSteps {
 public:
  using Log = std::function<void(const std::string& line)>;
  using Change = std::function<void(UpdateState& state)>;

  explicit InstallSteps(Log log);

  // Moves `from` to `to` (never over an item there), retrying until `timeout`; logs the move or
  // why it failed. A holder folder made for `to` is removed again when the move fails.
  bool move(const std::filesystem::path& from, const std::filesystem::path& to, double timeout, int* error = nullptr);
  // A move that logs nothing; 0 or the last errno. Both folders flushed after it.
  int quietMove(const std::filesystem::path& from, const std::filesystem::path& to, double timeout);
  // Exchanges the two items, retrying until `timeout`; 0 or the last errno. Folders flushed.
  int exchange(const std::filesystem::path& a, const std::filesystem::path& b, double timeout);
  // Deletes only prev- folders directly inside `paths`' work folder; other entries are dropped
  // from the list without touching what they name.
  void prune(UpdateState& state, int keep, const UpdatePaths& paths);
  // Applies `change` to the state file as UpdateState::update does (so that what the app saved
  // meanwhile stays) and leaves the state as saved in `state`. A state that cannot be written is
  // logged, and `state` still gets the change: the install goes on.
  void save(UpdateState& state, const UpdatePaths& paths, const Change& change);
  void removeIfEmpty(const std::filesystem::path& folder);
  // The outcome is saved: nothing is left to finish. Removed only after the save, so a crash in
  // between finds the outcome already recorded and does not act twice.
  void endJournal(const UpdatePaths& paths);

  void log(const std::string& line) const { log_(line); }

  bool canExchange;  // false: as on a file system without exchange

 private:
  Log log_;
};

}  // namespace quorvelle
