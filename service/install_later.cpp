#include "service/install_later.h"

#include <algorithm>
#include <utility>

#include "quorvelle/location/update_state.h"
#include "location/staged_release.h"
#include "location/work_folder.h"
#include "location/work_folder_lock.h"
#include "base/errors.h"
#include "platform/files.h"
#include "platform/private_files.h"
#include "quorvelle/release/update_envelope.h"
#include "service/update_staging.h"

namespace quorvelle {

UpdateInstallLater::UpdateInstallLater(UpdatePaths paths, const UpdateKeys& keys, UpdateVersion current, Log log)
    : paths_(std::move(paths)), keys_(keys), current_(current), log_(std::move(log)) {}

void UpdateInstallLater::find() {
  const UpdatePaths& paths = paths_;
  try {
    if (!platform::itemExists(paths.workFolder())) return;
    UpdateState state = UpdateState::load(paths.stateFile());
    choice_ = state.installChoice;
    if (!platform::itemExists(paths.pendingFile())) return;
    // An install that is not settled yet (this process awaits its judgement, or the next update
    // takes it up) may keep a bundle in the update- folder: what is staged belongs to it. Asked
    // before the lock too, which the helper judging this process is about to take.
    if (platform::itemExists(paths.journalFile())) return;
    // A helper holding the folder is installing what is staged; it is not this run's to judge.
    std::optional<WorkFolderLock> lock = WorkFolderLock::tryTake(paths);
    if (!lock) return;
    if (platform::itemExists(paths.journalFile())) return;
    std::optional<UpdateManifest> manifest;
    std::string why;
    try {
      manifest = readStagedRelease(paths, keys_);
    } catch (const std::exception& error) {
      why = "it does not open: " + base::describe(error);
    }
    if (manifest) {
      if (!manifest->isNewerThan(current_)) {
        why = "this is " + current_.shown();
      } else if (state.isSkipped(manifest->version)) {
        why = "it is skipped";
      } else if (!platform::itemExists(paths.staged(manifest->version))) {
        why = "its bundle is missing";
      }
    }
    if (why.empty()) {
      staged_ = manifest->version;
      stagedManifest_ = manifest;
      return;
    }
    if (manifest) platform::removeQuietly(paths.staged(manifest->version).parent_path());
    platform::removeQuietly(paths.pendingFile());
    platform::removeQuietly(paths.pendingFileList());
    if (log_) log_("update: removed the staged " + (manifest ? manifest->version : std::string("release")) + ": " + why);
    lock.reset();
    if (manifest && choice_ && choice_->isFor(manifest->version)) save(std::nullopt);
  } catch (const std::exception& error) {
    if (log_) log_("update: could not look at the staged release: " + base::describe(error));
  }
}

namespace {

// When a timed check may first offer the release to the first install in line; nothing without a
// rollout. A manifest from before "rolloutStart" counts from its stamp, as its readers do.
std::optional<int64_t> rolloutBegins(const UpdateManifest& manifest) {
  if (manifest.rolloutDays <= 0) return std::nullopt;
  return manifest.rolloutStart != 0 ? manifest.rolloutStart : manifest.issued;
}

}  // namespace

bool UpdateInstallLater::stagedIs(const UpdateManifest& offered) const { return staged_ && unlike(offered).empty(); }

std::string UpdateInstallLater::unlike(const UpdateManifest& offered) const {
  if (!staged_ || !stagedManifest_) return "is not staged";
  const UpdateManifest& staged = *stagedManifest_;
  if (offered.product != staged.product || offered.version != staged.version) return "is another release";
  if (offered.exe != staged.exe || offered.files != staged.files) return "has other files";
  // Besides the files, whatever decides whether and to whom the release is offered: a re-signing
  // that moves it to another channel or restarts its rollout is another release. A mere refresh
  // of its stamp is not.
  if (offered.channelName() != staged.channelName()) return "is signed for another channel";
  if (offered.rolloutDays != staged.rolloutDays || rolloutBegins(offered) != rolloutBegins(staged)) {
    return "has another rollout";
  }
  if (offered.minSystemVersion != staged.minSystemVersion || offered.mandatory != staged.mandatory ||
      offered.minVersion != staged.minVersion) {
    return "is offered on other conditions";
  }
  return "";
}

void UpdateInstallLater::keep(const UpdateManifest& manifest) {
  staged_ = manifest.version;
  stagedManifest_ = manifest;
}

void UpdateInstallLater::forget(const std::string& version) {
  if (staged_ != version) return;
  staged_.reset();
  stagedManifest_.reset();
}

void UpdateInstallLater::drop(const std::string& why) {
  if (!staged_) return;
  const std::string version = *staged_;
  staged_.reset();
  stagedManifest_.reset();
  if (log_) log_("update: removed the staged " + version + ": " + why);
  // At once, under the folder's lock: a download of the release offered now may follow.
  UpdateStaging::discard(paths_, version);
  if (choice_ && choice_->isFor(version)) save(std::nullopt);
}

std::optional<UpdateInstallTime> UpdateInstallLater::choiceFor(const std::string& version) const {
  if (!choice_ || !choice_->isFor(version)) return std::nullopt;
  return choice_->when;
}

void UpdateInstallLater::save(std::optional<UpdateInstallChoice> choice) {
  if (choice_ == choice) return;
  choice_ = choice;
  try {
    makeWorkFolder(paths_);
    UpdateState::update(paths_.stateFile(), [&](UpdateState& state) { state.installChoice = choice; });
  } catch (const std::exception& error) {
    // Kept for this run; a later run asks again.
    if (log_) log_("update: could not keep the answer: " + base::describe(error));
  }
}

void UpdateInstallLater::skip(const std::string& version) {
  try {
    makeWorkFolder(paths_);
    UpdateState::update(paths_.stateFile(), [&](UpdateState& state) {
      state.skip(version);
      if (state.installChoice && state.installChoice->isFor(version)) state.installChoice.reset();
    });
  } catch (const std::exception& error) {
    if (log_) log_("update: could not keep the skip of " + version + ": " + base::describe(error));
  }
  if (choice_ && choice_->isFor(version)) choice_.reset();
  if (staged_ == version) drop("it is skipped");
}

bool UpdateInstallLater::dueAtStart() const {
  return staged_ && choiceFor(*staged_) == UpdateInstallTime::nextStart;
}

bool UpdateInstallLater::wantedOnQuit(bool installOnQuit, const std::optional<std::string>& dismissed) const {
  if (!staged_) return false;
  const std::optional<UpdateInstallTime> when = choiceFor(*staged_);
  if (when) return *when == UpdateInstallTime::onQuit || *when == UpdateInstallTime::now;
  return installOnQuit && dismissed != *staged_;
}

}  // namespace quorvelle
