// What waits on disk to be installed later, and the user's answer for it: the release staged by
// an earlier run or by this one (update-V and pending.json, with its signed manifest), and the
// install time kept in state.json for one version. It says when an install is wanted (at the
// next start, as the app quits); starting it is the service's.
//
// A plain value with the disk behind it; its owner confines it to one thread. Log lines go to
// the `log` given at creation, as they are.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "quorvelle/location/install_choice.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/release/update_keys.h"
#include "quorvelle/release/update_manifest.h"
#include "quorvelle/release/update_version.h"

namespace quorvelle {

class UpdateInstallLater {
 public:
  using Log = std::function<void(const std::string& line)>;

  // Reads nothing yet (see find). `keys` outlive this.
  UpdateInstallLater(UpdatePaths paths, const UpdateKeys& keys, UpdateVersion current, Log log);

  // At creation: reads the kept answer, and takes up a release staged by an earlier run, or
  // removes it when it can no longer be installed (not newer than `current`, skipped, damaged).
  // What an unsettled install or a helper holding the work folder keeps is left alone. Never throws.
  void find();

  const std::optional<std::string>& stagedVersion() const { return staged_; }
  // Whether what is staged is exactly the release `offered`: the same files, and the same channel,
  // rollout and conditions the offer was decided by (a re-signed envelope that only refreshed its
  // stamp or notes is still the staged one).
  bool stagedIs(const UpdateManifest& offered) const;
  // How the release `offered` differs from what is staged, to follow "the release offered now":
  // "has other files", "is signed for another channel", "has another rollout"…; "" when it is
  // the staged one.
  std::string unlike(const UpdateManifest& offered) const;
  // A run of this process staged `manifest`.
  void keep(const UpdateManifest& manifest);
  // What is staged for `version` was removed by someone else; nothing is staged any more.
  void forget(const std::string& version);
  // Removes what is staged, at once under the folder's lock, and the answer for it, saying `why`.
  void drop(const std::string& why);

  // The answer kept for exactly `version`, if any.
  std::optional<UpdateInstallTime> choiceFor(const std::string& version) const;
  // Keeps `choice` in the state (nothing: no answer). Kept for this run when the state cannot be
  // written. Never throws.
  void save(std::optional<UpdateInstallChoice> choice);
  // The user skips `version` for good: it goes on the state's skipVersions with no answer kept
  // for it, and what is staged for it is removed. Never throws.
  void skip(const std::string& version);

  // What is staged is to be installed at this start.
  bool dueAtStart() const;
  // What is staged is to be installed as the app quits: the user chose that (or now) for it, or
  // gave no answer while `installOnQuit` is set and it was not dismissed in this run.
  bool wantedOnQuit(bool installOnQuit, const std::optional<std::string>& dismissed) const;

 private:
  UpdatePaths paths_;
  const UpdateKeys& keys_;
  UpdateVersion current_;
  Log log_;
  std::optional<std::string> staged_;
  std::optional<UpdateManifest> stagedManifest_;
  // The answer kept in the state, as this last read or wrote it.
  std::optional<UpdateInstallChoice> choice_;
};

}  // namespace quorvelle
