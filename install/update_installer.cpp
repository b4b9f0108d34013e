#include "install/update_installer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <system_error>
#include <thread>

#include "install/interrupted_install.h"
#include "install/update_self_check.h"
#include "location/staged_release.h"
#include "platform/clock.h"
#include "platform/crash_point.h"
#include "base/errors.h"
#include "platform/disk.h"
#include "platform/file_moves.h"
#include "platform/files.h"
#include "platform/private_files.h"
#include "platform/process.h"
#include "quorvelle/platform/process_info.h"
#include "release/staged_check.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"

namespace quorvelle {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

std::string wholeSeconds(double seconds) {
  if (!std::isfinite(seconds)) return "0";
  return std::to_string(static_cast<long long>(std::clamp(std::trunc(seconds), -9.0e18, 9.0e18)));
}

}  // namespace

UpdateInstaller::UpdateInstaller(std::shared_ptr<UpdateAppRunner> runner, std::shared_ptr<const UpdateKeys> keys,
                                 std::shared_ptr<const UpdateCodeCheck> codeCheck, Log log)
    : runner_(std::move(runner)),
      keys_(std::move(keys)),
      codeCheck_(std::move(codeCheck)),
      log_(std::move(log)),
      steps_(log_) {}

std::string UpdateInstaller::stamp(Clock::time_point date) { return platform::formatLocal(date, "%Y%m%d-%H%M%S"); }

std::string UpdateInstaller::bundleMoveProblem(int err) {
  if (err == EEXIST || err == ENOTEMPTY) return "the app bundle could not be moved (its place in the work folder is taken)";
  if (err == EXDEV) return "the app bundle could not be moved (the work folder is on another file system than the app)";
  return "the app bundle could not be moved (no permission, or in use)";
}

std::string UpdateInstaller::freeStamp(const UpdatePaths& paths, const std::string& version, const std::string& base) {
  std::string candidate = base;
  for (int n = 2; platform::itemExists(paths.previous(candidate).parent_path()) ||
                  platform::itemExists(paths.failed(version, candidate).parent_path());
       ++n) {
    candidate = base + "-" + std::to_string(n);
  }
  return candidate;
}

void UpdateInstaller::pruneLeftovers(const UpdatePaths& paths, const std::string& keepVersion) {
  const fs::path workFolder = paths.workFolder();
  const fs::path kept = paths.staged(keepVersion).parent_path().filename();
  std::error_code error;
  std::vector<fs::path> leftovers;
  for (const auto& entry : platform::disk::directory_iterator(workFolder, error)) {
    const std::string name = entry.path().filename().string();
    const bool staged = name.rfind("update-", 0) == 0 && entry.path().filename() != kept;
    const bool failed = name.rfind("failed-", 0) == 0;
    std::error_code kind;
    // A link is never followed: only the installer's own folders are removed.
    if ((staged || failed) && entry.is_directory(kind) && !entry.is_symlink(kind)) leftovers.push_back(entry.path());
  }
  for (const fs::path& folder : leftovers) {
    platform::disk::remove_all(folder, error);
    if (error) {
      log_("could not remove " + folder.string() + ": " + fs::filesystem_error("cannot remove", folder, error).what());
    } else {
      log_("removed " + folder.string());
    }
  }
}

void UpdateInstaller::startOld(const UpdatePaths& paths, const std::vector<std::string>& args) {
  if (quiet_) {
    log_("the app was quit: nothing is started");
    return;
  }
  if (!platform::itemExists(paths.live() / "Contents" / "MacOS")) {
    log_("no program to start again");
    return;
  }
  try {
    pid_t pid = runner_->start(paths.live(), args, std::nullopt);
    log_("started the old version again (PID " + std::to_string(pid) + ")");
  } catch (const std::exception& error) {
    log_("could not start the old version: " + base::describe(error));
  }
}

struct UpdateInstaller::Run {
  const ApplyRequest& request;
  UpdatePaths paths;
  std::string version;  // the release this run installs: the request's, or an interrupted one's
  std::string stamp;
  UpdateState state;
  fs::path live, staged, previous, failed;
  std::optional<InstallJournal> journal;  // once written, until the outcome is saved
  // What a roll-back records: why the new version is not kept.
  std::string notUp = "the new version did not start";
  // False while an interrupted install of another version is settled before the one asked for:
  // that run starts nothing and leaves pending.json, which belongs to the version asked for.
  bool asked = true;

  Run(const ApplyRequest& request_, std::string version_, std::string stamp_)
      : request(request_),
        paths(request_.live),
        version(std::move(version_)),
        stamp(std::move(stamp_)),
        state(UpdateState::load(paths.stateFile())),
        live(paths.live()),
        staged(paths.staged(version)),
        previous(paths.previous(stamp)),
        failed(paths.failed(version, stamp)) {}
};

// Every step returns the run's result when the run ends with it, and nothing to go on.
UpdateOutcome UpdateInstaller::apply(const ApplyRequest& request) {
  const UpdatePaths paths(request.live);
  log_("apply " + request.version + " to " + paths.live().string() + "; waiting for PID " +
       std::to_string(request.waitPid));
  const std::optional<WorkFolderLock> lock = lockWorkFolder(paths);
  if (!lock) return UpdateOutcome::failed;
  quiet_ = request.quiet;

  Run run(request, request.version, freeStamp(paths, request.version, stamp()));
  if (!waitForApp(run)) return UpdateOutcome::failed;
  if (auto result = finishInterrupted(run)) return *result;
  if (auto problem = checkRelease(run)) return failAndStartOld(run, *problem);
  if (auto result = writeJournal(run)) return *result;
  if (auto result = swapIn(run)) return *result;
  return startAndJudge(run);
}

std::optional<WorkFolderLock> UpdateInstaller::lockWorkFolder(const UpdatePaths& paths) {
  std::optional<WorkFolderLock> lock;
  try {
    lock = WorkFolderLock::tryTake(paths);
  } catch (const std::exception& error) {
    log_("failed: " + base::describe(error));
    return std::nullopt;
  }
  // The other run owns the state and the bundles; this one touches neither.
  if (!lock) log_("failed: another update of this app is running");
  return lock;
}

// An install that a killed run left behind is taken up first; when it ends with no bundle
// swapped, the state it recorded is this run's starting point.
// An interrupted install of another version is settled first and this one goes on, from a fresh
// stamp: the settled run may have used the one made at the start.
std::optional<UpdateOutcome> UpdateInstaller::finishInterrupted(Run& run) {
  auto journal = InstallJournal::load(run.paths.journalFile());
  if (!journal) return std::nullopt;
  log_("taking up the interrupted install of " + journal->version);
  const InterruptedInstall found = takeUpInterrupted(run.paths, *journal, steps_, run.request.moveTimeout);
  Run earlier(run.request, journal->version, journal->stamp);
  earlier.journal = found.journal;
  earlier.state = found.state;
  if (journal->version != run.version) {
    if (auto result = settleOnly(run, earlier, found)) return result;
    log_("going on with the install of " + run.version);
  } else if (auto result = resume(earlier, found)) {
    return result;
  }
  run.state = UpdateState::load(run.paths.stateFile());
  run.stamp = freeStamp(run.paths, run.version, run.stamp);
  run.previous = run.paths.previous(run.stamp);
  run.failed = run.paths.failed(run.version, run.stamp);
  return std::nullopt;
}

bool UpdateInstaller::waitForApp(Run& run) {
  const pid_t pid = run.request.waitPid;
  if (pid <= 0 || runner_->waitExit(pid, run.request.exitTimeout)) return true;
  std::string detail = "the program (PID " + std::to_string(pid) + ") did not close";
  logKept("failed: " + detail);
  recordAndSave(run, UpdateOutcome::failed, detail);
  return false;
}

// Nothing is moved before the signed manifest names exactly the requested version; every folder
// name is built from that text.
std::optional<std::string> UpdateInstaller::checkRelease(Run& run) {
  try {
    UpdateManifest manifest = readStagedRelease(run.paths, *keys_);
    if (manifest.version != run.version) {
      throw UpdateError(UpdateErrorCode::manifestVersion, manifest.version + " is not " + run.version);
    }
    checkStaged(run.staged, manifest);
    codeCheck_->verify(run.staged);
  } catch (const std::exception& error) {
    return "the downloaded release does not check: " + base::describe(error);
  }
  platform::crashPoint("checked");
  return std::nullopt;
}

// The journal lets the next run finish or undo whatever a crash from here on interrupts.
std::optional<UpdateOutcome> UpdateInstaller::writeJournal(Run& run) {
  InstallJournal journal;
  journal.version = run.version;
  journal.stamp = run.stamp;
  journal.at = platform::nowMillis();
  if (auto old = JournalBundle::at(run.live)) journal.oldBundle = *old;
  if (auto staged = JournalBundle::at(run.staged)) journal.newBundle = *staged;
  try {
    // The staged files were written by the app without flushing; they must be on disk before
    // their names can replace the live bundle's.
    if (int err = platform::syncFileSystem(run.staged)) base::throwErrno(err, "cannot flush", run.staged);
    journal.save(run.paths.journalFile());
  } catch (const std::exception& error) {
    return failAndStartOld(run, "the install could not be prepared: " + base::describe(error));
  }
  run.journal = journal;
  platform::crashPoint("journal_written");
  return std::nullopt;
}

// Puts the new bundle at the live path and the old one in its prev- folder. Where the file system
// can, the two bundles change places in one step, so the live path is never empty.
std::optional<UpdateOutcome> UpdateInstaller::swapIn(Run& run) {
  int err = steps_.exchange(run.staged, run.live, run.request.moveTimeout);
  if (platform::exchangeUnsupported(err)) return moveTwice(run);
  if (err != 0) {
    log_("could not move " + run.live.string() + ": " + describeMoveError(err, run.live, run.previous));
    return failAndStartOld(run, bundleMoveProblem(err));
  }
  platform::crashPoint("swapped");

  // The old bundle now sits where the staged one was; it goes on to its prev- folder.
  err = steps_.quietMove(run.staged, run.previous, run.request.moveTimeout);
  if (err != 0) {
    log_("could not move " + run.live.string() + ": " + describeMoveError(err, run.live, run.previous));
    steps_.removeIfEmpty(run.previous.parent_path());
    if (steps_.exchange(run.staged, run.live, run.request.moveTimeout) != 0) {
      log_("could not put the old bundle back: it is " + run.staged.string());
      recordAndSave(run, UpdateOutcome::failed,
                    "the old bundle could not be moved aside; it is in " + run.staged.string());
      return UpdateOutcome::failed;  // the journal stays: the next run takes it up
    }
    return failAndStartOld(run, bundleMoveProblem(err));
  }
  log_("moved " + run.live.string() + " to " + run.previous.string());
  log_("moved " + run.staged.string() + " to " + run.live.string());
  platform::crashPoint("staged_moved_in");
  steps_.removeIfEmpty(run.staged.parent_path());
  return std::nullopt;
}

// The file system cannot exchange: the old bundle moves out, then the new one moves in. A crash
// between the two leaves the live path empty until the next run puts a bundle back.
std::optional<UpdateOutcome> UpdateInstaller::moveTwice(Run& run) {
  int err = 0;
  if (!steps_.move(run.live, run.previous, run.request.moveTimeout, &err)) return failAndStartOld(run, bundleMoveProblem(err));
  platform::crashPoint("live_moved_aside");
  if (!steps_.move(run.staged, run.live, run.request.moveTimeout)) {
    steps_.move(run.previous, run.live, run.request.moveTimeout);
    steps_.removeIfEmpty(run.previous.parent_path());
    if (!platform::itemExists(run.live)) {
      log_("could not put the old bundle back: it is " + run.previous.string());
      recordAndSave(run, UpdateOutcome::failed,
                    "the new bundle could not take its place and the old one could not come back; it is in " +
                        run.previous.string());
      return UpdateOutcome::failed;  // the journal stays: the next run takes it up
    }
    return failAndStartOld(run, "the new bundle could not take its place");
  }
  platform::crashPoint("staged_moved_in");
  steps_.removeIfEmpty(run.staged.parent_path());
  return std::nullopt;
}

void UpdateInstaller::logKept(const std::string& line) {
  log_(line);
  if (flushLog_) flushLog_();
}

void UpdateInstaller::saveJournal(Run& run) {
  if (!run.journal) return;
  try {
    run.journal->save(run.paths.journalFile());
  } catch (const std::exception& error) {
    log_("could not write the state: " + base::describe(error));
  }
}

// Starts the new version with a fresh ready file and judges it. The start is in the journal before
// it happens, so a run that takes this one up judges that start and never starts the version again.
UpdateOutcome UpdateInstaller::startAndJudge(Run& run) {
  const std::string token = platform::randomUuid();
  const fs::path readyFile = run.paths.readyFile(token);
  platform::removeQuietly(readyFile);
  if (run.journal) {
    run.journal->started = JournalStart{token, 0, 0, quiet_};
    saveJournal(run);
  }
  pid_t pid = 0;
  try {
    pid = quiet_ ? runner_->startForHealthCheck(run.live, run.request.args, readyFile)
                 : runner_->start(run.live, run.request.args, readyFile);
  } catch (const std::exception& error) {
    log_("the new version did not start: " + base::describe(error));
  }
  if (pid > 0 && run.journal) {
    run.journal->started = JournalStart{token, pid, platform::processStartTime(pid).value_or(0), quiet_};
    saveJournal(run);
  }
  if (pid <= 0) return judge(run, 0, readyFile, false);
  platform::crashPoint("new_version_started");
  UpdateOutcome result = judge(run, pid, readyFile, runner_->waitReady(pid, readyFile, run.request.readyTimeout));
  // A health-check start that goes on is ended; a normal start is in front of the user.
  if (quiet_ && result == UpdateOutcome::ok) endHealthCheck(run, pid);
  return result;
}

// The start an earlier run (or the new version's own start) recorded gets the judgement it would
// have had: up once its ready file exists; down once its process is gone without one or the ready
// time has passed. When its process is not known, only the ready file is watched. A health-check
// start is then ended as this run would end its own.
UpdateOutcome UpdateInstaller::judgeEarlierStart(Run& run) {
  const JournalStart start = *run.journal->started;
  const fs::path readyFile = run.paths.readyFile(start.token);
  log_("judging the start of " + run.version + " recorded earlier (PID " + std::to_string(start.pid) + ")");
  const UpdateOutcome result = judgeRecordedStart(run, start, readyFile);
  endEarlierHealthCheck(run, start);
  return result;
}

UpdateOutcome UpdateInstaller::judgeRecordedStart(Run& run, const JournalStart& start, const fs::path& readyFile) {
  if (platform::itemExists(readyFile)) return judge(run, start.pid, readyFile, true);
  // Its id is taken again only with the same start time (an unknown start time is taken on trust,
  // as it was recorded right after the start).
  if (start.pid > 0 && runner_->adopt(start.pid, start.pidStart)) {
    return judge(run, start.pid, readyFile, runner_->waitReady(start.pid, readyFile, run.request.readyTimeout));
  }
  if (start.pid > 0) return judge(run, 0, readyFile, platform::itemExists(readyFile));
  const auto deadline = platform::deadlineAfter(run.request.readyTimeout);
  // A note means the version failed its self-check: it will not say that it is up.
  while (!platform::itemExists(readyFile) && !platform::itemExists(UpdateSelfCheck::noteFile(readyFile)) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return judge(run, 0, readyFile, platform::itemExists(readyFile));
}

// The one judgement of a new version: what it said decides between success and going back.
UpdateOutcome UpdateInstaller::judge(Run& run, pid_t pid, const fs::path& readyFile, bool up) {
  // The ready file goes only once the outcome is saved: a run killed in between still finds it.
  if (up) return succeed(run, pid);

  log_(run.version + " did not say it is up (it closed, or " + wholeSeconds(run.request.readyTimeout) +
       " s passed); going back");
  noteSelfCheck(run, readyFile);
  if (flushLog_) flushLog_();
  if (run.journal) {
    // The decision is recorded first, so that a crash from here on still ends in a roll-back.
    run.journal->phase = JournalPhase::rollback;
    saveJournal(run);
  }
  if (pid > 0) {
    runner_->kill(pid);
    runner_->waitExit(pid, 30);
  }
  platform::removeQuietly(readyFile);
  platform::crashPoint("new_version_stopped");
  return rollBack(run);
}

// A new version that failed its self-check left a note naming the check; the roll-back records it.
void UpdateInstaller::noteSelfCheck(Run& run, const fs::path& readyFile) {
  const std::optional<std::string> note = UpdateSelfCheck::readNote(readyFile);
  platform::removeQuietly(UpdateSelfCheck::noteFile(readyFile));
  if (!note) return;
  log_(run.version + " cannot take a later update: " + *note);
  run.notUp += ": " + *note;
}

UpdateOutcome UpdateInstaller::succeed(Run& run, pid_t pid) {
  platform::crashPoint("new_version_up");
  logKept(run.version + " is up (PID " + std::to_string(pid) + ")");
  steps_.save(run.state, run.paths, [&](UpdateState& state) {
    state.record(UpdateOutcome::ok, run.version, "");
    state.madePrevious.push_back(run.previous.parent_path().string());
    steps_.prune(state, run.request.keep, run.paths);
  });
  platform::crashPoint("state_saved");
  steps_.endJournal(run.paths);
  if (run.journal && run.journal->started) platform::removeQuietly(run.paths.readyFile(run.journal->started->token));
  if (run.asked) {
    // A judgement at the app's start may find a later release staged meanwhile: that one stays.
    std::string pending = run.version;
    try {
      if (keys_) pending = UpdateEnvelope::open(platform::readRegularFile(run.paths.pendingFile()), *keys_).version;
    } catch (const std::exception&) {
      // Missing or damaged: nothing is pending.
    }
    if (pending == run.version) platform::removeQuietly(run.paths.pendingFile());
    pruneLeftovers(run.paths, pending);
  }
  return UpdateOutcome::ok;
}

// A version in health-check mode ends by itself once it has signalled; one that goes on (it does
// not know the mode) is stopped, so that it does not stay in front of a user who quit.
void UpdateInstaller::endHealthCheck(const Run& run, pid_t pid) {
  if (runner_->waitExit(pid, run.request.healthCheckExitTimeout)) return;
  log_(run.version + " went on after its health check; stopping it");
  runner_->kill(pid);
  runner_->waitExit(pid, 30);
}

// A start that an earlier run made in health-check mode ends as the quiet road ends its own, once it
// is judged: nobody looks at it, and the run that would have stopped it was killed. Only that
// process is stopped, never one that got its id later.
void UpdateInstaller::endEarlierHealthCheck(const Run& run, const std::optional<JournalStart>& start) {
  if (!start || !start->healthCheck || start->pid <= 0 || !runner_->adopt(start->pid, start->pidStart)) return;
  endHealthCheck(run, start->pid);
}

// The new version is live and stopped, the old one in its prev- folder: they change places again
// and the new one goes on to a failed- folder.
UpdateOutcome UpdateInstaller::rollBack(Run& run) {
  bool back = false;
  int err = steps_.exchange(run.previous, run.live, run.request.moveTimeout);
  if (err == 0) {
    platform::crashPoint("old_version_swapped_back");
    err = steps_.quietMove(run.previous, run.failed, run.request.moveTimeout);
    if (err == 0) {
      log_("moved " + run.live.string() + " to " + run.failed.string());
    } else {
      log_("could not move " + run.live.string() + ": " + describeMoveError(err, run.previous, run.failed));
    }
    log_("moved " + run.previous.string() + " to " + run.live.string());
    back = true;
  } else if (platform::exchangeUnsupported(err)) {
    if (steps_.move(run.live, run.failed, run.request.moveTimeout)) {
      platform::crashPoint("new_version_moved_out");
      back = steps_.move(run.previous, run.live, run.request.moveTimeout);
    }
  }
  if (back) {
    platform::crashPoint("old_version_moved_back");
    steps_.removeIfEmpty(run.previous.parent_path());
    recordAndSave(run, UpdateOutcome::rolledBack, run.notUp);
    steps_.endJournal(run.paths);
    if (run.asked) startOld(run.paths, run.request.args);
    return UpdateOutcome::rolledBack;
  }
  log_("could not put the old bundle back: it is " + run.previous.string());
  recordAndSave(run, UpdateOutcome::failed,
                "the new version did not start and the old one could not come back; it is in " + run.previous.string());
  if (platform::itemExists(run.live)) steps_.endJournal(run.paths);  // else the next run puts the old one back
  return UpdateOutcome::failed;
}

// The old bundle is live: the failure is recorded and the old version started again.
UpdateOutcome UpdateInstaller::failAndStartOld(Run& run, const std::string& detail) {
  logKept("failed: " + detail);
  recordAndSave(run, UpdateOutcome::failed, detail);
  if (run.journal) steps_.endJournal(run.paths);
  startOld(run.paths, run.request.args);
  return UpdateOutcome::failed;
}

void UpdateInstaller::recordAndSave(Run& run, UpdateOutcome result, const std::string& detail) {
  steps_.save(run.state, run.paths, [&](UpdateState& state) { state.record(result, run.version, detail); });
}

// --- Interrupted installs ----------------------------------------------------------------

// Takes up the install a killed run of the same version left behind. The result word when this
// run ends with it; nothing when no bundle was swapped, so that the request is installed afresh.
std::optional<UpdateOutcome> UpdateInstaller::resume(Run& run, const InterruptedInstall& found) {
  switch (found.found) {
    case Interrupted::outcomeSaved:
      if (run.state.lastResult == UpdateOutcome::ok) platform::removeQuietly(run.paths.pendingFile());
      steps_.endJournal(run.paths);
      return run.state.lastResult;  // recorded: there is one
    case Interrupted::goingBack:
      endEarlierHealthCheck(run, run.journal->started);
      return rollBack(run);
    case Interrupted::saidUp:
    case Interrupted::failedSelfCheck:
    case Interrupted::awaitsJudgement:
      // The new version is live but was never judged: it gets its chance now, once.
      if (run.journal->started) return judgeEarlierStart(run);
      return startAndJudge(run);
    case Interrupted::rolledBack:
      startOld(run.paths, run.request.args);
      return UpdateOutcome::rolledBack;
    case Interrupted::neverSwapped:
      steps_.endJournal(run.paths);
      return std::nullopt;
    case Interrupted::notOurs:
      return std::nullopt;
    case Interrupted::lost:
      break;
  }
  // Neither bundle is where it can be put live: leave everything for people to look at.
  const std::string detail = unknownStateDetail(found);
  logKept("failed: " + detail);
  recordAndSave(run, UpdateOutcome::failed, detail);
  steps_.endJournal(run.paths);
  return UpdateOutcome::failed;
}

// Settles an interrupted install of another version before the one asked for, starting nothing:
// a roll-back already decided is completed, a new version that said it is up is recorded, and
// one that never said so is superseded by the install asked for. The result word only when the
// request cannot go on (no bundle at the live path).
std::optional<UpdateOutcome> UpdateInstaller::settleOnly(Run& request, Run& run, const InterruptedInstall& found) {
  run.asked = false;
  switch (found.found) {
    case Interrupted::goingBack:
      rollBack(run);
      break;
    case Interrupted::saidUp:
      succeed(run, run.journal->started->pid);
      break;
    case Interrupted::failedSelfCheck:
    case Interrupted::awaitsJudgement:
      log_(run.version + " never said that it is up; " + request.version + " is installed over it");
      if (run.journal->oldBundle.isAt(run.previous)) {
        steps_.save(run.state, run.paths,
                    [&](UpdateState& state) { state.madePrevious.push_back(run.previous.parent_path().string()); });
      }
      steps_.endJournal(run.paths);
      break;
    case Interrupted::outcomeSaved:
    case Interrupted::neverSwapped:
      steps_.endJournal(run.paths);
      break;
    case Interrupted::rolledBack:
    case Interrupted::notOurs:
    case Interrupted::lost:
      break;
  }
  // The version asked for takes the live path; a health-check start of the settled one has ended.
  endEarlierHealthCheck(run, run.journal->started);
  // Whatever was left undone stays for people to look at; the journal goes only with a bundle live.
  if (platform::itemExists(run.live) && platform::itemExists(run.paths.journalFile())) steps_.endJournal(run.paths);
  if (!platform::itemExists(run.live)) {
    const std::string detail = unknownStateDetail(found);
    logKept("failed: " + detail);
    recordAndSave(request, UpdateOutcome::failed, detail);
    return UpdateOutcome::failed;
  }
  return std::nullopt;
}

}  // namespace quorvelle
