#include "install/interrupted_install.h"

#include "install/update_self_check.h"
#include "quorvelle/install/update_health_check.h"
#include "location/work_folder_lock.h"
#include "platform/clock.h"
#include "base/errors.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/process.h"
#include "quorvelle/platform/process_info.h"
#include "quorvelle/release/update_version.h"

namespace quorvelle {

namespace fs = std::filesystem;

namespace {

enum class Holder { nothing, oldBundle, newBundle, other };

// Only a bundle known by its identity and its mark is ever moved: an item that merely got a freed
// inode is something else, the user's own copy perhaps.
Holder settle(InterruptedInstall& install, InstallSteps& steps, double moveTimeout) {
  const InstallJournal& journal = install.journal;
  auto holderAt = [&](const fs::path& place) {
    if (!platform::itemId(place)) return Holder::nothing;
    if (journal.oldBundle.isAt(place)) return Holder::oldBundle;
    if (journal.newBundle.isAt(place)) return Holder::newBundle;
    return Holder::other;
  };
  auto placeOf = [&](Holder bundle) -> std::optional<fs::path> {
    for (const fs::path& place : {install.staged, install.previous, install.failed}) {
      if (holderAt(place) == bundle) return place;
    }
    return std::nullopt;
  };
  Holder live = holderAt(install.live);
  if (live != Holder::nothing) return live;
  // The live path is empty: the old bundle comes back, or, if it cannot be found, the new one.
  for (Holder bundle : {Holder::oldBundle, Holder::newBundle}) {
    auto place = placeOf(bundle);
    if (place && steps.move(*place, install.live, moveTimeout)) {
      steps.removeIfEmpty(place->parent_path());
      return bundle;
    }
  }
  return Holder::nothing;
}

// Whether an update- folder of any version is in the work folder: pending.json then may belong to
// it rather than to an install that was interrupted.
bool anythingStaged(const UpdatePaths& paths) {
  std::error_code error;
  for (const auto& entry : platform::disk::directory_iterator(paths.workFolder(), error)) {
    if (entry.path().filename().string().rfind("update-", 0) == 0) return true;
  }
  return false;
}

// Version texts are compared as versions where both read as one ("2.0" is "2.0.0"), else as text.
bool sameVersion(const std::string& a, const std::string& b) {
  auto left = UpdateVersion::parse(a);
  auto right = UpdateVersion::parse(b);
  if (left && right) return *left == *right;
  return !a.empty() && a == b;
}

void recordAndSave(InterruptedInstall& install, InstallSteps& steps, const UpdatePaths& paths, UpdateOutcome result,
                   const std::string& detail) {
  steps.save(install.state, paths, [&](UpdateState& state) { state.record(result, install.journal.version, detail); });
}

}  // namespace

InterruptedInstall takeUpInterrupted(const UpdatePaths& paths, const InstallJournal& journal, InstallSteps& steps,
                                     double moveTimeout) {
  InterruptedInstall install;
  install.journal = journal;
  install.state = UpdateState::load(paths.stateFile());
  install.recorded = install.state.lastResult && install.state.lastVersion == journal.version &&
                     install.state.lastAt >= journal.at;
  install.live = paths.live();
  install.staged = paths.staged(journal.version);
  install.previous = paths.previous(journal.stamp);
  install.failed = paths.failed(journal.version, journal.stamp);

  switch (settle(install, steps, moveTimeout)) {
    case Holder::newBundle: {
      // Exchanged in, the old bundle took the staged one's place; it goes on to its prev- folder.
      if (journal.oldBundle.isAt(install.staged) && steps.quietMove(install.staged, install.previous, moveTimeout) == 0) {
        steps.log("moved " + install.staged.string() + " to " + install.previous.string());
        steps.removeIfEmpty(install.staged.parent_path());
      }
      const std::optional<fs::path> ready =
          journal.started ? std::optional(paths.readyFile(journal.started->token)) : std::nullopt;
      if (install.recorded) {
        install.found = Interrupted::outcomeSaved;
      } else if (journal.phase == JournalPhase::rollback) {
        install.found = Interrupted::goingBack;
      } else if (ready && platform::itemExists(*ready)) {
        install.found = Interrupted::saidUp;
      } else if (ready && platform::itemExists(UpdateSelfCheck::noteFile(*ready))) {
        install.found = Interrupted::failedSelfCheck;
      } else {
        install.found = Interrupted::awaitsJudgement;
      }
      break;
    }
    case Holder::oldBundle:
      if (journal.phase != JournalPhase::rollback) {
        install.found = Interrupted::neverSwapped;
        break;
      }
      // The roll-back put the old bundle back; the new one goes on to its failed- folder.
      if (journal.newBundle.isAt(install.previous) &&
          steps.quietMove(install.previous, install.failed, moveTimeout) == 0) {
        steps.log("moved " + install.previous.string() + " to " + install.failed.string());
      }
      steps.removeIfEmpty(install.previous.parent_path());
      if (!install.recorded) {
        recordAndSave(install, steps, paths, UpdateOutcome::rolledBack, "the new version did not start");
      }
      steps.endJournal(paths);
      install.found = Interrupted::rolledBack;
      break;
    case Holder::other:
      // Someone put another bundle there (the user reinstalled by hand): not a failed update.
      steps.log("the interrupted install of " + journal.version + " does not match what is at " +
                install.live.string() + "; left as it is");
      steps.endJournal(paths);
      install.found = Interrupted::notOurs;
      break;
    case Holder::nothing:
      install.found = Interrupted::lost;
      break;
  }
  return install;
}

std::string unknownStateDetail(const InterruptedInstall& install) {
  return "an interrupted install left " + install.live.string() + " in an unknown state";
}

namespace {

// The app's start ends each case without starting anything: what it cannot judge stays for the
// helper, with the journal.
std::optional<PendingJudgement> endAtStart(InterruptedInstall& install, InstallSteps& steps, const UpdatePaths& paths,
                                           const std::string& runningVersion) {
  const InstallJournal& journal = install.journal;
  switch (install.found) {
    case Interrupted::outcomeSaved:
      if (install.state.lastResult == UpdateOutcome::ok && !anythingStaged(paths)) {
        platform::removeQuietly(paths.pendingFile());
      }
      break;
    case Interrupted::rolledBack:
    case Interrupted::notOurs:
      return std::nullopt;  // ended with the journal
    case Interrupted::neverSwapped:
      if (!install.recorded) {
        recordAndSave(install, steps, paths, UpdateOutcome::failed,
                      "the install was interrupted before the new version took its place");
      }
      break;
    case Interrupted::goingBack:
      recordAndSave(install, steps, paths, UpdateOutcome::failed,
                    "the new version did not start and going back was interrupted; the old one is in " +
                        install.previous.string());
      break;
    case Interrupted::failedSelfCheck:
      // It failed its self-check once: the helper judges that start, note and all.
      steps.log(journal.version + " failed its self-check; the next update takes it up");
      return std::nullopt;  // the journal stays
    case Interrupted::awaitsJudgement: {
      // Running is not saying that it is up: the version is judged as the helper judges one.
      if (!sameVersion(runningVersion, journal.version)) {
        steps.log(journal.version + " is live and awaits its judgement; the next update takes it up");
        return std::nullopt;  // the journal stays
      }
      const std::string token = platform::randomUuid();
      const pid_t self = platform::currentProcessId();
      // A version in health-check mode is stopped by its judge if it goes on: nobody looks at it.
      install.journal.started =
          JournalStart{token, self, platform::processStartTime(self).value_or(0), UpdateReady::healthCheck()};
      install.journal.save(paths.journalFile());
      steps.log(journal.version + " is live and not judged yet; it is judged by its ready signal");
      return PendingJudgement{paths.readyFile(token), journal.version};
    }
    case Interrupted::saidUp: {
      steps.log(journal.version + " said that it is up");
      const bool madePrevious = journal.oldBundle.isAt(install.previous);
      steps.save(install.state, paths, [&](UpdateState& state) {
        state.record(UpdateOutcome::ok, journal.version, "");
        if (madePrevious) state.madePrevious.push_back(install.previous.parent_path().string());
        steps.prune(state, keptPreviousBundles, paths);
      });
      platform::removeQuietly(paths.readyFile(journal.started->token));
      if (!anythingStaged(paths)) platform::removeQuietly(paths.pendingFile());
      break;
    }
    case Interrupted::lost:
      if (!install.recorded) recordAndSave(install, steps, paths, UpdateOutcome::failed, unknownStateDetail(install));
      break;
  }
  steps.endJournal(paths);
  return std::nullopt;
}

}  // namespace

std::optional<PendingJudgement> recoverAtStart(const UpdatePaths& paths, const std::string& runningVersion,
                                               const InstallSteps::Log& log) {
  InstallSteps steps(log);
  try {
    if (!platform::itemExists(paths.journalFile())) return std::nullopt;
    auto lock = WorkFolderLock::tryTake(paths);
    if (!lock) return std::nullopt;  // a helper is at work and will finish its own install
    auto journal = InstallJournal::load(paths.journalFile());
    if (!journal) return std::nullopt;
    // Nothing waits at the app's start: a move that fails at once is left for the next helper.
    InterruptedInstall install = takeUpInterrupted(paths, *journal, steps, 0);
    return endAtStart(install, steps, paths, runningVersion);
  } catch (const std::exception& error) {
    log("could not finish an interrupted install: " + base::describe(error));
  }
  return std::nullopt;
}

}  // namespace quorvelle
