#include "install/update_installer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "install/update_self_check.h"
#include "location/work_folder.h"
#include "platform/clock.h"
#include "platform/disk.h"
#include "platform/file_moves.h"
#include "platform/private_files.h"
#include "platform/crash_point.h"
#include "base/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "quorvelle/platform/process_info.h"
#include "base/text.h"
#include "release/staged_check.h"
#include "quorvelle/release/update_envelope.h"
#include "quorvelle/release/update_error.h"
#include "release/update_files.h"
#include "quorvelle/release/update_version.h"

namespace quorvelle {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// Retries `attempt` every half second until it succeeds or `timeout` has passed; 0 or its last
// errno. `stop` ends the retries early for errors that waiting cannot mend.
template <typename Attempt>
int retrying(double timeout, Attempt attempt, bool (*stop)(int) = nullptr) {
  const auto deadline = platform::deadlineAfter(timeout);
  for (;;) {
    int err = attempt();
    if (err == 0 || (stop && stop(err)) || std::chrono::steady_clock::now() >= deadline) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

// A taken place stays taken and another file system stays another: waiting mends neither.
bool notWorthARetry(int err) { return err == EEXIST || err == ENOTEMPTY || err == EXDEV; }

std::string describeMoveError(int err, const fs::path& from, const fs::path& to) {
  return fs::filesystem_error("cannot move", from, to, std::error_code(err, std::generic_category())).what();
}

std::string wholeSeconds(double seconds) {
  if (!std::isfinite(seconds)) return "0";
  return std::to_string(static_cast<long long>(std::clamp(std::trunc(seconds), -9.0e18, 9.0e18)));
}

}  // namespace

UpdateInstaller::UpdateInstaller(std::shared_ptr<UpdateAppRunner> runner, std::shared_ptr<const UpdateKeys> keys,
                                 std::shared_ptr<const UpdateCodeCheck> codeCheck, Log log)
    : runner_(std::move(runner)), keys_(std::move(keys)), codeCheck_(std::move(codeCheck)), log_(std::move(log)) {}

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

bool UpdateInstaller::move(const fs::path& from, const fs::path& to, double timeout, int* error) {
  fs::path holder = to.parent_path();
  bool holderExisted = platform::itemExists(holder);
  int err = quietMove(from, to, timeout);
  if (error) *error = err;
  if (err == 0) {
    log_("moved " + from.string() + " to " + to.string());
    return true;
  }
  log_("could not move " + from.string() + ": " + describeMoveError(err, from, to));
  if (!holderExisted) removeIfEmpty(holder);
  return false;
}

int UpdateInstaller::quietMove(const fs::path& from, const fs::path& to, double timeout) {
  std::error_code ignored;
  platform::disk::create_directories(to.parent_path(), ignored);
  int err = retrying(timeout, [&] { return platform::renameNoReplace(from, to); }, notWorthARetry);
  if (err == 0) {
    // A rename is on disk only once both folders are.
    platform::syncFolder(to.parent_path());
    platform::syncFolder(from.parent_path());
  }
  return err;
}

int UpdateInstaller::exchange(const fs::path& a, const fs::path& b, double timeout) {
  if (!canExchange_) return ENOTSUP;
  int err = retrying(timeout, [&] { return platform::exchangeItems(a, b); },
                     [](int e) { return platform::exchangeUnsupported(e) || notWorthARetry(e); });
  if (err == 0) {
    platform::syncFolder(a.parent_path());
    platform::syncFolder(b.parent_path());
  }
  return err;
}

void UpdateInstaller::prune(UpdateState& state, int keep, const UpdatePaths& paths) {
  const fs::path workFolder = paths.workFolder();
  while (!state.madePrevious.empty() && static_cast<int64_t>(state.madePrevious.size()) > keep) {
    std::string entry = state.madePrevious.front();
    state.madePrevious.erase(state.madePrevious.begin());
    if (!platform::itemExists(entry)) continue;
    // state.json is plain text beside the bundle; a damaged or edited entry must never make the
    // installer delete anything but one of its own prev- folders.
    fs::path folder(entry);
    if (!paths.isPreviousFolder(folder)) {
      log_("could not remove " + entry + ": not a prev- folder of " + workFolder.string());
      continue;
    }
    std::error_code error;
    platform::disk::remove_all(folder, error);
    if (error) {
      log_("could not remove " + entry + ": " + std::filesystem::filesystem_error("cannot remove", folder, error).what());
    } else {
      log_("removed " + entry);
    }
  }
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

void UpdateInstaller::save(const UpdateState& state, const UpdatePaths& paths) {
  try {
    state.save(paths.stateFile());
  } catch (const std::exception& error) {
    log_("could not write the state: " + platform::describe(error));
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
    log_("could not start the old version: " + platform::describe(error));
  }
}

void UpdateInstaller::removeIfEmpty(const fs::path& folder) {
  std::error_code error;
  platform::disk::directory_iterator entries(folder, error);
  if (error || entries != platform::disk::directory_iterator()) return;
  platform::disk::remove(folder, error);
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
std::string UpdateInstaller::apply(const ApplyRequest& request) {
  const UpdatePaths paths(request.live);
  log_("apply " + request.version + " to " + paths.live().string() + "; waiting for PID " +
       std::to_string(request.waitPid));
  const std::optional<platform::FolderLock> lock = lockWorkFolder(paths);
  if (!lock) return "failed";
  quiet_ = request.quiet;

  Run run(request, request.version, freeStamp(paths, request.version, stamp()));
  if (!waitForApp(run)) return "failed";
  if (auto result = finishInterrupted(run)) return *result;
  if (auto problem = checkRelease(run)) return failAndStartOld(run, *problem);
  if (auto result = writeJournal(run)) return *result;
  if (auto result = swapIn(run)) return *result;
  return startAndJudge(run);
}

std::optional<platform::FolderLock> UpdateInstaller::lockWorkFolder(const UpdatePaths& paths) {
  std::optional<platform::FolderLock> lock;
  try {
    makeWorkFolder(paths);
    lock = platform::FolderLock::tryLock(paths.workFolder());
  } catch (const std::exception& error) {
    log_("failed: " + platform::describe(error));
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
std::optional<std::string> UpdateInstaller::finishInterrupted(Run& run) {
  auto journal = InstallJournal::load(run.paths.journalFile());
  if (!journal) return std::nullopt;
  if (journal->version != run.version) {
    if (auto result = settleOnly(run)) return result;
    log_("going on with the install of " + run.version);
  } else if (auto result = resume(run)) {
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
  log_("failed: " + detail);
  recordAndSave(run, "failed", detail);
  return false;
}

// Nothing is moved before the signed manifest names exactly the requested version; every folder
// name is built from that text.
std::optional<std::string> UpdateInstaller::checkRelease(Run& run) {
  try {
    std::string envelope = platform::readRegularFile(run.paths.pendingFile());
    UpdateManifest manifest = UpdateEnvelope::open(envelope, *keys_);
    if (manifest.awaitsFileList()) {
      // One byte past the signed size at most: attaching refuses any other length.
      const auto cap = static_cast<size_t>(manifest.fileList->size) + 1;
      manifest.attachFileList(platform::readFileUpTo(run.paths.pendingFileList(), cap, [](int64_t) {}));
    }
    if (manifest.version != run.version) {
      throw UpdateError(UpdateErrorCode::manifestVersion, manifest.version + " is not " + run.version);
    }
    checkStaged(run.staged, manifest);
    codeCheck_->verify(run.staged);
  } catch (const std::exception& error) {
    return "the downloaded release does not check: " + platform::describe(error);
  }
  platform::crashPoint("checked");
  return std::nullopt;
}

// The journal lets the next run finish or undo whatever a crash from here on interrupts.
std::optional<std::string> UpdateInstaller::writeJournal(Run& run) {
  InstallJournal journal;
  journal.version = run.version;
  journal.stamp = run.stamp;
  journal.at = platform::nowMillis();
  if (auto old = JournalBundle::at(run.live)) journal.oldBundle = *old;
  if (auto staged = JournalBundle::at(run.staged)) journal.newBundle = *staged;
  try {
    // The staged files were written by the app without flushing; they must be on disk before
    // their names can replace the live bundle's.
    if (int err = platform::syncFileSystem(run.staged)) platform::throwErrno(err, "cannot flush", run.staged);
    journal.save(run.paths.journalFile());
  } catch (const std::exception& error) {
    return failAndStartOld(run, "the install could not be prepared: " + platform::describe(error));
  }
  run.journal = journal;
  platform::crashPoint("journal_written");
  return std::nullopt;
}

// Puts the new bundle at the live path and the old one in its prev- folder. Where the file system
// can, the two bundles change places in one step, so the live path is never empty.
std::optional<std::string> UpdateInstaller::swapIn(Run& run) {
  int err = exchange(run.staged, run.live, run.request.moveTimeout);
  if (platform::exchangeUnsupported(err)) return moveTwice(run);
  if (err != 0) {
    log_("could not move " + run.live.string() + ": " + describeMoveError(err, run.live, run.previous));
    return failAndStartOld(run, bundleMoveProblem(err));
  }
  platform::crashPoint("swapped");

  // The old bundle now sits where the staged one was; it goes on to its prev- folder.
  err = quietMove(run.staged, run.previous, run.request.moveTimeout);
  if (err != 0) {
    log_("could not move " + run.live.string() + ": " + describeMoveError(err, run.live, run.previous));
    removeIfEmpty(run.previous.parent_path());
    if (exchange(run.staged, run.live, run.request.moveTimeout) != 0) {
      log_("could not put the old bundle back: it is " + run.staged.string());
      recordAndSave(run, "failed", "the old bundle could not be moved aside; it is in " + run.staged.string());
      return "failed";  // the journal stays: the next run takes it up
    }
    return failAndStartOld(run, bundleMoveProblem(err));
  }
  log_("moved " + run.live.string() + " to " + run.previous.string());
  log_("moved " + run.staged.string() + " to " + run.live.string());
  platform::crashPoint("staged_moved_in");
  removeIfEmpty(run.staged.parent_path());
  return std::nullopt;
}

// The file system cannot exchange: the old bundle moves out, then the new one moves in. A crash
// between the two leaves the live path empty until the next run puts a bundle back.
std::optional<std::string> UpdateInstaller::moveTwice(Run& run) {
  int err = 0;
  if (!move(run.live, run.previous, run.request.moveTimeout, &err)) return failAndStartOld(run, bundleMoveProblem(err));
  platform::crashPoint("live_moved_aside");
  if (!move(run.staged, run.live, run.request.moveTimeout)) {
    move(run.previous, run.live, run.request.moveTimeout);
    removeIfEmpty(run.previous.parent_path());
    if (!platform::itemExists(run.live)) {
      log_("could not put the old bundle back: it is " + run.previous.string());
      recordAndSave(run, "failed", "the new bundle could not take its place and the old one could not come back; it is in " +
                                       run.previous.string());
      return "failed";  // the journal stays: the next run takes it up
    }
    return failAndStartOld(run, "the new bundle could not take its place");
  }
  platform::crashPoint("staged_moved_in");
  removeIfEmpty(run.staged.parent_path());
  return std::nullopt;
}

void UpdateInstaller::saveJournal(Run& run) {
  if (!run.journal) return;
  try {
    run.journal->save(run.paths.journalFile());
  } catch (const std::exception& error) {
    log_("could not write the state: " + platform::describe(error));
  }
}

// Starts the new version with a fresh ready file and judges it. The start is in the journal before
// it happens, so a run that takes this one up judges that start and never starts the version again.
std::string UpdateInstaller::startAndJudge(Run& run) {
  const std::string token = platform::randomUuid();
  const fs::path readyFile = run.paths.readyFile(token);
  platform::removeQuietly(readyFile);
  if (run.journal) {
    run.journal->started = JournalStart{token, 0, 0};
    saveJournal(run);
  }
  pid_t pid = 0;
  try {
    pid = quiet_ ? runner_->startForHealthCheck(run.live, run.request.args, readyFile)
                 : runner_->start(run.live, run.request.args, readyFile);
  } catch (const std::exception& error) {
    log_("the new version did not start: " + platform::describe(error));
  }
  if (pid > 0 && run.journal) {
    run.journal->started = JournalStart{token, pid, platform::processStartTime(pid).value_or(0)};
    saveJournal(run);
  }
  if (pid <= 0) return judge(run, 0, readyFile, false);
  platform::crashPoint("new_version_started");
  std::string result = judge(run, pid, readyFile, runner_->waitReady(pid, readyFile, run.request.readyTimeout));
  // Only a start of this run's own is ended: an earlier run's process may be one the user sees.
  if (quiet_ && result == "ok") endHealthCheck(run, pid);
  return result;
}

// The start an earlier run (or the new version's own start) recorded gets the judgement it would
// have had: up once its ready file exists; down once its process is gone without one or the ready
// time has passed. When its process is not known, only the ready file is watched.
std::string UpdateInstaller::judgeEarlierStart(Run& run) {
  const JournalStart start = *run.journal->started;
  const fs::path readyFile = run.paths.readyFile(start.token);
  log_("judging the start of " + run.version + " recorded earlier (PID " + std::to_string(start.pid) + ")");
  if (platform::itemExists(readyFile)) return judge(run, start.pid, readyFile, true);
  const std::optional<uint64_t> startedAt = platform::processStartTime(start.pid);
  const bool same = start.pid > 0 && startedAt && (start.pidStart == 0 || *startedAt == start.pidStart);
  if (same) {
    runner_->adopt(start.pid);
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
std::string UpdateInstaller::judge(Run& run, pid_t pid, const fs::path& readyFile, bool up) {
  // The ready file goes only once the outcome is saved: a run killed in between still finds it.
  if (up) return succeed(run, pid);

  log_(run.version + " did not say it is up (it closed, or " + wholeSeconds(run.request.readyTimeout) +
       " s passed); going back");
  noteSelfCheck(run, readyFile);
  if (run.journal) {
    // The decision is recorded first, so that a crash from here on still ends in a roll-back.
    run.journal->phase = "rollback";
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

std::string UpdateInstaller::succeed(Run& run, pid_t pid) {
  platform::crashPoint("new_version_up");
  log_(run.version + " is up (PID " + std::to_string(pid) + ")");
  run.state.record("ok", run.version, "");
  run.state.madePrevious.push_back(run.previous.parent_path().string());
  prune(run.state, run.request.keep, run.paths);
  save(run.state, run.paths);
  platform::crashPoint("state_saved");
  endJournal(run);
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
  return "ok";
}

// A version in health-check mode ends by itself once it has signalled; one that goes on (it does
// not know the mode) is stopped, so that it does not stay in front of a user who quit.
void UpdateInstaller::endHealthCheck(const Run& run, pid_t pid) {
  if (runner_->waitExit(pid, run.request.healthCheckExitTimeout)) return;
  log_(run.version + " went on after its health check; stopping it");
  runner_->kill(pid);
  runner_->waitExit(pid, 30);
}

// The new version is live and stopped, the old one in its prev- folder: they change places again
// and the new one goes on to a failed- folder.
std::string UpdateInstaller::rollBack(Run& run) {
  bool back = false;
  int err = exchange(run.previous, run.live, run.request.moveTimeout);
  if (err == 0) {
    platform::crashPoint("old_version_swapped_back");
    err = quietMove(run.previous, run.failed, run.request.moveTimeout);
    if (err == 0) {
      log_("moved " + run.live.string() + " to " + run.failed.string());
    } else {
      log_("could not move " + run.live.string() + ": " + describeMoveError(err, run.previous, run.failed));
    }
    log_("moved " + run.previous.string() + " to " + run.live.string());
    back = true;
  } else if (platform::exchangeUnsupported(err)) {
    if (move(run.live, run.failed, run.request.moveTimeout)) {
      platform::crashPoint("new_version_moved_out");
      back = move(run.previous, run.live, run.request.moveTimeout);
    }
  }
  if (back) {
    platform::crashPoint("old_version_moved_back");
    removeIfEmpty(run.previous.parent_path());
    recordAndSave(run, "rolled_back", run.notUp);
    endJournal(run);
    if (run.asked) startOld(run.paths, run.request.args);
    return "rolled_back";
  }
  log_("could not put the old bundle back: it is " + run.previous.string());
  recordAndSave(run, "failed",
                "the new version did not start and the old one could not come back; it is in " + run.previous.string());
  if (platform::itemExists(run.live)) endJournal(run);  // else the next run puts the old one back
  return "failed";
}

// The old bundle is live: the failure is recorded and the old version started again.
std::string UpdateInstaller::failAndStartOld(Run& run, const std::string& detail) {
  log_("failed: " + detail);
  recordAndSave(run, "failed", detail);
  if (run.journal) endJournal(run);
  startOld(run.paths, run.request.args);
  return "failed";
}

void UpdateInstaller::recordAndSave(Run& run, const std::string& result, const std::string& detail) {
  run.state.record(result, run.version, detail);
  save(run.state, run.paths);
}

// The outcome is saved: nothing is left to finish. Removed only after the save, so a crash in
// between finds the outcome already recorded and does not act twice.
void UpdateInstaller::endJournal(const Run& run) {
  if (platform::removeFile(run.paths.journalFile()) == 0) platform::syncFolder(run.paths.workFolder());
}

// --- Recovery ------------------------------------------------------------------------------

namespace {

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

}  // namespace

bool UpdateInstaller::outcomeRecorded(const Run& run) const {
  return run.journal && !run.state.lastResult.empty() && run.state.lastVersion == run.version &&
         run.state.lastAt >= run.journal->at;
}

// Only a bundle known by its identity and its mark is ever moved: an item that merely got a freed
// inode is something else, the user's own copy perhaps.
UpdateInstaller::Holder UpdateInstaller::settle(Run& run) {
  const InstallJournal& journal = *run.journal;
  auto holderAt = [&](const fs::path& place) {
    if (!platform::itemId(place)) return Holder::nothing;
    if (journal.oldBundle.isAt(place)) return Holder::oldBundle;
    if (journal.newBundle.isAt(place)) return Holder::newBundle;
    return Holder::other;
  };
  auto placeOf = [&](Holder bundle) -> std::optional<fs::path> {
    for (const fs::path& place : {run.staged, run.previous, run.failed}) {
      if (holderAt(place) == bundle) return place;
    }
    return std::nullopt;
  };
  Holder live = holderAt(run.live);
  if (live != Holder::nothing) return live;
  // The live path is empty: the old bundle comes back, or, if it cannot be found, the new one.
  for (Holder bundle : {Holder::oldBundle, Holder::newBundle}) {
    auto place = placeOf(bundle);
    if (place && move(*place, run.live, run.request.moveTimeout)) {
      removeIfEmpty(place->parent_path());
      return bundle;
    }
  }
  return Holder::nothing;
}

// Takes up the install a killed run of the same version left behind. The result word when this
// run ends with it; nothing when no bundle was swapped, so that the request is installed afresh.
std::optional<std::string> UpdateInstaller::resume(Run& request) {
  auto journal = InstallJournal::load(request.paths.journalFile());
  Run run(request.request, journal->version, journal->stamp);
  run.journal = journal;
  log_("taking up the interrupted install of " + run.version);
  const bool recorded = outcomeRecorded(run);
  switch (settle(run)) {
    case Holder::newBundle:
      if (run.journal->oldBundle.isAt(run.staged)) {
        if (quietMove(run.staged, run.previous, run.request.moveTimeout) == 0) {
          log_("moved " + run.staged.string() + " to " + run.previous.string());
          removeIfEmpty(run.staged.parent_path());
        }
      }
      if (recorded) {
        if (run.state.lastResult == "ok") platform::removeQuietly(run.paths.pendingFile());
        endJournal(run);
        return run.state.lastResult;
      }
      if (run.journal->phase == "rollback") return rollBack(run);
      // The new version is live but never said that it is up: it gets its chance now, once.
      if (run.journal->started) return judgeEarlierStart(run);
      return startAndJudge(run);
    case Holder::oldBundle:
      if (run.journal->phase == "rollback") {
        if (run.journal->newBundle.isAt(run.previous)) {
          if (quietMove(run.previous, run.failed, run.request.moveTimeout) == 0) {
            log_("moved " + run.previous.string() + " to " + run.failed.string());
          }
        }
        removeIfEmpty(run.previous.parent_path());
        if (!recorded) recordAndSave(run, "rolled_back", "the new version did not start");
        endJournal(run);
        startOld(run.paths, run.request.args);
        return "rolled_back";
      }
      endJournal(run);
      return std::nullopt;
    case Holder::other:
      // Someone put another bundle there (the user reinstalled by hand): not a failed update.
      log_("the interrupted install of " + run.version + " does not match what is at " + run.live.string() +
           "; left as it is");
      endJournal(run);
      return std::nullopt;
    case Holder::nothing:
      break;
  }
  // Neither bundle is where it can be put live: leave everything for people to look at.
  std::string detail = "an interrupted install left " + run.live.string() + " in an unknown state";
  log_("failed: " + detail);
  recordAndSave(run, "failed", detail);
  endJournal(run);
  return "failed";
}

// Settles an interrupted install of another version before the one asked for, starting nothing:
// a roll-back already decided is completed, a new version that said it is up is recorded, and
// one that never said so is superseded by the install asked for. The result word only when the
// request cannot go on (no bundle at the live path).
std::optional<std::string> UpdateInstaller::settleOnly(Run& request) {
  auto journal = InstallJournal::load(request.paths.journalFile());
  Run run(request.request, journal->version, journal->stamp);
  run.journal = journal;
  run.asked = false;
  log_("taking up the interrupted install of " + run.version);
  const bool recorded = outcomeRecorded(run);
  const Holder live = settle(run);
  if (live == Holder::newBundle && run.journal->oldBundle.isAt(run.staged)) {
    if (quietMove(run.staged, run.previous, run.request.moveTimeout) == 0) {
      log_("moved " + run.staged.string() + " to " + run.previous.string());
      removeIfEmpty(run.staged.parent_path());
    }
  }
  if (live == Holder::newBundle && !recorded) {
    if (run.journal->phase == "rollback") {
      rollBack(run);
    } else if (run.journal->started && platform::itemExists(run.paths.readyFile(run.journal->started->token))) {
      succeed(run, run.journal->started->pid);
    } else {
      log_(run.version + " never said that it is up; " + request.version + " is installed over it");
      if (run.journal->oldBundle.isAt(run.previous)) {
        run.state.madePrevious.push_back(run.previous.parent_path().string());
        save(run.state, run.paths);
      }
      endJournal(run);
    }
  } else if (live == Holder::oldBundle && run.journal->phase == "rollback" && !recorded) {
    if (run.journal->newBundle.isAt(run.previous)) quietMove(run.previous, run.failed, run.request.moveTimeout);
    removeIfEmpty(run.previous.parent_path());
    recordAndSave(run, "rolled_back", "the new version did not start");
    endJournal(run);
  } else if (live == Holder::other) {
    log_("the interrupted install of " + run.version + " does not match what is at " + run.live.string() +
         "; left as it is");
    endJournal(run);
  } else if (live != Holder::nothing) {
    endJournal(run);
  }
  // Whatever was left undone stays for people to look at; the journal goes only with a bundle live.
  if (platform::itemExists(run.live) && platform::itemExists(run.paths.journalFile())) endJournal(run);
  if (!platform::itemExists(run.live)) {
    std::string detail = "an interrupted install left " + run.live.string() + " in an unknown state";
    log_("failed: " + detail);
    recordAndSave(request, "failed", detail);
    return "failed";
  }
  return std::nullopt;
}

std::optional<UpdateInstaller::Judgement> UpdateInstaller::recover(const UpdatePaths& paths, const std::string& runningVersion) {
  try {
    if (!platform::itemExists(paths.journalFile())) return std::nullopt;
    makeWorkFolder(paths);
    auto lock = platform::FolderLock::tryLock(paths.workFolder());
    if (!lock) return std::nullopt;  // a helper is at work and will finish its own install
    auto journal = InstallJournal::load(paths.journalFile());
    if (!journal) return std::nullopt;
    ApplyRequest request(paths.live(), journal->version, 0, {});
    request.moveTimeout = 0;
    Run run(request, journal->version, journal->stamp);
    run.journal = journal;
    const bool recorded = outcomeRecorded(run);
    switch (settle(run)) {
      case Holder::newBundle:
        if (journal->oldBundle.isAt(run.staged) && quietMove(run.staged, run.previous, 0) == 0) {
          removeIfEmpty(run.staged.parent_path());
        }
        if (recorded) {
          if (run.state.lastResult == "ok" && !anythingStaged(paths)) platform::removeQuietly(run.paths.pendingFile());
          break;
        }
        if (journal->phase == "install") {
          const fs::path said = journal->started ? paths.readyFile(journal->started->token) : fs::path();
          if (!said.empty() && platform::itemExists(UpdateSelfCheck::noteFile(said))) {
            // It failed its self-check once: the helper judges that start, note and all.
            log_(journal->version + " failed its self-check; the next update takes it up");
            return std::nullopt;  // the journal stays
          }
          if (said.empty() || !platform::itemExists(said)) {
            // Running is not saying that it is up: the version is judged as the helper judges one.
            if (!sameVersion(runningVersion, journal->version)) {
              log_(journal->version + " is live and awaits its judgement; the next update takes it up");
              return std::nullopt;  // the journal stays
            }
            const std::string token = platform::randomUuid();
            const pid_t self = platform::currentProcessId();
            run.journal->started = JournalStart{token, self, platform::processStartTime(self).value_or(0)};
            run.journal->save(paths.journalFile());
            log_(journal->version + " is live and not judged yet; it is judged by its ready signal");
            return Judgement{paths.readyFile(token), journal->version};
          }
          log_(journal->version + " said that it is up");
          run.state.record("ok", run.version, "");
          if (journal->oldBundle.isAt(run.previous)) {
            run.state.madePrevious.push_back(run.previous.parent_path().string());
          }
          prune(run.state, request.keep, run.paths);
          save(run.state, run.paths);
          platform::removeQuietly(said);
          if (!anythingStaged(paths)) platform::removeQuietly(run.paths.pendingFile());
        } else {
          recordAndSave(run, "failed",
                        "the new version did not start and going back was interrupted; the old one is in " +
                            run.previous.string());
        }
        break;
      case Holder::oldBundle:
        if (journal->phase == "rollback") {
          if (journal->newBundle.isAt(run.previous)) quietMove(run.previous, run.failed, 0);
          removeIfEmpty(run.previous.parent_path());
          if (!recorded) recordAndSave(run, "rolled_back", "the new version did not start");
        } else if (!recorded) {
          recordAndSave(run, "failed", "the install was interrupted before the new version took its place");
        }
        break;
      case Holder::other:
        // The user put another bundle there by hand: recorded in the log, never shown as a failure.
        log_("the interrupted install of " + run.version + " does not match what is at " + run.live.string() +
             "; left as it is");
        break;
      case Holder::nothing:
        if (!recorded) {
          recordAndSave(run, "failed", "an interrupted install left " + run.live.string() + " in an unknown state");
        }
        break;
    }
    endJournal(run);
  } catch (const std::exception& error) {
    log_("could not finish an interrupted install: " + platform::describe(error));
  }
  return std::nullopt;
}

}  // namespace quorvelle
