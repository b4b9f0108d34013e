// The helper side of an install: swaps a staged release in, starts it, waits for it to say it is
// up, and rolls back when it does not. Runs start to end on the helper's command worker.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "install/install_journal.h"
#include "install/install_steps.h"
#include "install/update_app_runner.h"
#include "quorvelle/location/update_outcome.h"
#include "quorvelle/location/update_paths.h"
#include "location/work_folder_lock.h"
#include "platform/process.h"
#include "quorvelle/release/update_code_check.h"
#include "quorvelle/release/update_keys.h"

namespace quorvelle {

struct InterruptedInstall;

struct ApplyRequest {
  std::filesystem::path live;
  std::string version;
  pid_t waitPid = 0;
  std::vector<std::string> args;
  double readyTimeout = 90;
  double moveTimeout = 60;
  double exitTimeout = 300;
  int keep = keptPreviousBundles;
  // The app quit and nobody is looking: the new version is judged in health-check mode
  // (quorvelle/install/update_health_check.h) and nothing is started afterwards, not even the old version
  // after a failure.
  bool quiet = false;
  // How long a version in health-check mode has to end by itself after its ready signal before
  // it is stopped.
  double healthCheckExitTimeout = 10;

  ApplyRequest(std::filesystem::path live_, std::string version_, pid_t waitPid_, std::vector<std::string> args_)
      : live(std::move(live_)), version(std::move(version_)), waitPid(waitPid_), args(std::move(args_)) {}
};

class UpdateInstaller {
 public:
  using Log = std::function<void(const std::string& line)>;

  UpdateInstaller(std::shared_ptr<UpdateAppRunner> runner, std::shared_ptr<const UpdateKeys> keys,
                  std::shared_ptr<const UpdateCodeCheck> codeCheck, Log log);

  // Called right after the lines that say how an install ended or why it goes back, so that the
  // log keeps them, and every line before them, through a power cut. Optional.
  void setLogFlush(std::function<void()> flush) { flushLog_ = std::move(flush); }

  // How the install ended. Never throws. Holds the work folder's lock throughout: a second run for
  // the same bundle ends at once with failed and changes nothing. An install
  // that an earlier run left half done is finished or undone first.
  UpdateOutcome apply(const ApplyRequest& request);

  // "yyyyMMdd-HHmmss" in local time.
  static std::string stamp(std::chrono::system_clock::time_point date = std::chrono::system_clock::now());
  // `base`, or `base` with "-2", "-3"… when a prev- or failed- folder of `version` already carries
  // it, so that two runs in one second never share a folder.
  static std::string freeStamp(const UpdatePaths& paths, const std::string& version, const std::string& base);

 private:
  friend class UpdateInstallerStepsTest;  // the steps are tested one by one

  struct Run;

  // The steps of apply, in order.
  std::optional<WorkFolderLock> lockWorkFolder(const UpdatePaths& paths);
  bool waitForApp(Run& run);
  std::optional<UpdateOutcome> finishInterrupted(Run& run);
  std::optional<std::string> checkRelease(Run& run);
  std::optional<UpdateOutcome> writeJournal(Run& run);
  std::optional<UpdateOutcome> swapIn(Run& run);
  std::optional<UpdateOutcome> moveTwice(Run& run);
  UpdateOutcome startAndJudge(Run& run);
  void noteSelfCheck(Run& run, const std::filesystem::path& readyFile);
  UpdateOutcome judgeEarlierStart(Run& run);
  UpdateOutcome judgeRecordedStart(Run& run, const JournalStart& start, const std::filesystem::path& readyFile);
  void endEarlierHealthCheck(const Run& run, const std::optional<JournalStart>& start);
  UpdateOutcome judge(Run& run, pid_t pid, const std::filesystem::path& readyFile, bool up);
  UpdateOutcome rollBack(Run& run);
  UpdateOutcome succeed(Run& run, pid_t pid);
  void endHealthCheck(const Run& run, pid_t pid);
  UpdateOutcome failAndStartOld(Run& run, const std::string& detail);
  void recordAndSave(Run& run, UpdateOutcome result, const std::string& detail);

  void saveJournal(Run& run);
  // Logs a line that says how the install ended or why it goes back, and flushes the log.
  void logKept(const std::string& line);

  // An install that a killed run left behind, as takeUpInterrupted found it (interrupted_install.h):
  // of the version asked for, ended; of another version, settled so that the one asked for can go on.
  std::optional<UpdateOutcome> resume(Run& run, const InterruptedInstall& found);
  std::optional<UpdateOutcome> settleOnly(Run& request, Run& run, const InterruptedInstall& found);

  // Why a bundle could not be moved, in the words the user sees; a taken place and another file
  // system have their own, as no retry mends them.
  static std::string bundleMoveProblem(int err);
  // Once an install has succeeded: removes the update- folders of versions nothing is pending
  // for and every failed- folder. Never the folder of `keepVersion` nor a link's target.
  void pruneLeftovers(const UpdatePaths& paths, const std::string& keepVersion);
  void startOld(const UpdatePaths& paths, const std::vector<std::string>& args);

  std::shared_ptr<UpdateAppRunner> runner_;
  std::shared_ptr<const UpdateKeys> keys_;
  std::shared_ptr<const UpdateCodeCheck> codeCheck_;
  Log log_;
  std::function<void()> flushLog_;
  InstallSteps steps_;
  bool quiet_ = false;  // the request of the running apply is quiet
};

}  // namespace quorvelle
