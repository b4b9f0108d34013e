// An install that a helper left half done, taken up by whoever next finds its journal: the next
// helper run for the bundle, or the app's next start. Both go through takeUpInterrupted, which puts
// a whole bundle back at an empty live path and says which case the install is in. Where the two
// differ (a helper can start and judge a version, the app's start cannot), the caller ends the
// case from the value returned. Runs under the work folder's lock; blocks; one thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "install/install_journal.h"
#include "install/install_steps.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/location/update_state.h"

namespace quorvelle {

enum class Interrupted {
  outcomeSaved,     // the new version is live and its outcome was saved: only the journal is left
  rolledBack,       // going back was decided and the old version is live: finished here
  neverSwapped,     // the old version is live and going back was never decided: nothing to undo
  notOurs,          // another bundle is at the live path (put there by hand): left as it is
  goingBack,        // the new version is live; going back was decided and not done
  saidUp,           // the new version is live and said that it is up; no outcome saved yet
  failedSelfCheck,  // the new version is live and failed its self-check
  awaitsJudgement,  // the new version is live and never said that it is up
  lost,             // no bundle could be put at the live path
};

struct InterruptedInstall {
  Interrupted found = Interrupted::lost;
  InstallJournal journal;
  UpdateState state;      // as loaded, with what was recorded here
  bool recorded = false;  // an outcome of this install was saved before it was interrupted
  // The places of the interrupted run, named by its version and stamp.
  std::filesystem::path live, staged, previous, failed;
};

// Settles the install `journal` describes: a bundle known by its identity goes back to an empty
// live path (the old one first), and the old one is moved out of the update- folder to its prev-
// folder. A finished roll-back is recorded and a bundle that is not ours is left, each with the
// journal ended; every other case is the caller's to end. Each move retries up to `moveTimeout`.
// Throws nothing but what allocating does.
InterruptedInstall takeUpInterrupted(const UpdatePaths& paths, const InstallJournal& journal, InstallSteps& steps,
                                     double moveTimeout);

// What the record of a lost install says.
std::string unknownStateDetail(const InterruptedInstall& install);

// A new version that awaits its judgement, as the app's start found it: the app points the ready
// variable at `readyFile` and starts a helper for `version` that does not wait for it.
struct PendingJudgement {
  std::filesystem::path readyFile;
  std::string version;
};

// At the app's start, before anything else: finishes or undoes an install that a helper left half
// done, and records what really happened. Does nothing while a helper holds the lock. Never
// throws, and starts nothing.
// A new version found live that never said it is up is not judged here: when the running process
// is that version (`runningVersion`), the start is recorded for it and a PendingJudgement
// returned; the helper the caller starts judges it as it judges a version it started itself.
std::optional<PendingJudgement> recoverAtStart(const UpdatePaths& paths, const std::string& runningVersion,
                                               const InstallSteps::Log& log);

}  // namespace quorvelle
