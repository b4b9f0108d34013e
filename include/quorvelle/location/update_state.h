// The small memory shared by the app and the helper across runs: the last install outcome, the
// versions never to offer again, and the kept previous bundles. Lives in state.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorvelle/location/install_choice.h"
#include "quorvelle/location/update_outcome.h"

namespace quorvelle {

struct UpdateState {
  // Nothing until an install is recorded; a stored word this version does not know reads as
  // nothing too (update_outcome.h), and is not kept by the next save.
  std::optional<UpdateOutcome> lastResult;
  std::string lastVersion;
  std::string lastDetail;
  int64_t lastAt = 0;
  bool lastShown = false;
  std::vector<std::string> skipVersions;
  std::vector<std::string> madePrevious;
  // The newest `issued` stamp this install has accepted from each release folder (a product, or
  // a product's channel), so that an older signed latest.json served again (by a stale mirror or
  // cache) is refused.
  std::map<std::string, int64_t> highestIssued;
  // This install's place in phased rollouts, drawn once in [0, 1); below 0 when not drawn yet.
  double rolloutFraction = -1;
  // What the user answered for one offered version; its "when" is a word that a later version
  // may add to, so an unknown word reads as no answer rather than damage.
  std::optional<UpdateInstallChoice> installChoice;
  // The three members above are written only when set, so a state without them reads exactly as
  // before, and older versions of the module, which ignore unknown members, still read it.

  friend bool operator==(const UpdateState&, const UpdateState&) = default;

  // The default state when the file is missing, unreadable or damaged, or is not a regular file
  // (a link is not followed); never throws.
  static UpdateState load(const std::filesystem::path& file);
  // Atomic; creates missing folders first. Every madePrevious entry loads back as the same bytes,
  // UTF-8 or not; in the text members a byte that is not UTF-8 becomes U+FFFD. Throws the
  // platform's file errors.
  void save(const std::filesystem::path& file) const;
  // How every writer changes the file: under a lock beside it (`lockFile`), it loads the state,
  // applies `change` and, when that changed anything, saves it as save does (flushed). Another
  // process's change made meanwhile is never lost, as a load and a later save could lose it.
  // Returns the state as it now stands. `change` must not call update itself. Waits while another
  // writer holds the lock (each holds it only for one change); the lock is its own file, so it
  // never meets the work folder's lock. Throws the platform's file errors, and what `change` throws
  // (nothing is saved then).
  static UpdateState update(const std::filesystem::path& file, const std::function<void(UpdateState&)>& change);
  // The file whose lock update holds: "state.json.lock" beside "state.json".
  static std::filesystem::path lockFile(const std::filesystem::path& file);
  // Records how the install of `version` ended, not shown yet; a roll-back also skips `version`.
  void record(UpdateOutcome result, const std::string& version, const std::string& detail);

  // Whether the user or a roll-back took `version` off the offers for good (text comparison).
  bool isSkipped(const std::string& version) const;
  // Puts `version` on skipVersions, once.
  void skip(const std::string& version);

  std::string toJSON() const;
};

}  // namespace quorvelle
