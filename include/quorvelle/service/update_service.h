// The one object the app's user interface talks to about updates: the current offer and the
// phase machine around it (checks, download and restart, cancel, installing later). It holds the
// parts that have a job of their own: the check timer (UpdateCheckTimer), the last install
// outcome shown once (UpdateResultWatch), the download's progress (UpdateDownloadProgress), the
// download itself with its cancel (UpdateStaging), what waits to be installed later with the
// user's answer for it (UpdateInstallLater), and for the hand-over the replace check
// (UpdateReplaceCheck) and the helper's start (UpdateHandOver).
//
// Confined to the app's main thread (the MainThread given at creation): every operation is
// called there, every field is read there, and listeners and log lines run there. checkNow,
// downloadAndRestart, download, installAtStart, cancelDownload and watchForResult called from
// another thread first switch to it. Debug builds abort when anything else is called on a thread other than the one that made
// the service. The client's blocking work (check, stage) runs on a WorkerPool and its results are
// applied back on the main thread.
//
// Hold the service in a std::shared_ptr: background results, timer wake-ups and progress reports
// find it through a weak reference, so they neither keep it alive nor touch it once it is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvelle/client/http_session.h"
#include "quorvelle/client/update_client.h"
#include "quorvelle/location/install_choice.h"
#include "quorvelle/location/update_channel.h"
#include "quorvelle/location/update_paths.h"
#include "quorvelle/location/update_state.h"
#include "quorvelle/platform/process_info.h"
#include "quorvelle/base/thread_check.h"
#include "quorvelle/release/update_version.h"
#include "quorvelle/service/main_thread.h"
#include "quorvelle/service/update_last_result.h"
#include "quorvelle/service/update_unavailable.h"

namespace quorvelle {

class UpdateCheckTimer;
class UpdateDownloadProgress;
class UpdateInstallLater;
class UpdateResultWatch;
class UpdateStaging;
struct UpdateStagingEnd;

// readyToInstall: the offer is staged and checked (update-V and pending.json), and waits for the
// user's time: now, when the app quits, or at its next start.
enum class UpdatePhase { none, available, downloading, restarting, error, readyToInstall };

const char* phaseName(UpdatePhase phase);

// How a check ended; given to onCheckEnded listeners.
struct UpdateCheckEnd {
  enum class Outcome { offer, none, error };
  Outcome outcome = Outcome::none;
  std::string version;      // offer: the version the check found (also one that stays unshown)
  std::string code;         // error: the UpdateError code, else "check_failed"
  std::string description;  // error: the whole description, as logged after "update check: "
  // none: why a newer release the check found is not offered, for the app to tell the user
  // ("needs system 15 or later"; version names the release); empty otherwise.
  std::string reason;
};

// How a download and hand-over ended; given to onDownloadEnded listeners.
struct UpdateDownloadEnd {
  // started: the helper runs; staged: downloaded and ready to install, nothing started
  enum class Outcome { started, cancelled, error, staged };
  Outcome outcome = Outcome::started;
  std::string version;
  std::string code;         // error: errorCode()
  std::string description;  // error: the whole description, as logged after "update failed: "
};

// What the service does by itself; the app sets it from the user's preferences.
struct UpdateAutomation {
  // Between the end of one timed check and the start of the next.
  std::chrono::milliseconds checkInterval{std::chrono::seconds(3600)};
  // An offer is downloaded quietly (phase readyToInstall), never when the bundle cannot be
  // replaced or another copy of the app runs.
  bool downloadAutomatically = false;
  // A ready update the user gave no answer for is installed when the app quits.
  bool installOnQuit = false;
  // How long appQuitting waits for its last look at latest.json before a quiet install.
  std::chrono::milliseconds quitCheckTimeout{std::chrono::seconds(5)};
};

class UpdateService : public std::enable_shared_from_this<UpdateService> {
 public:
  using Log = std::function<void(const std::string& line)>;
  using Listener = std::function<void()>;
  using CheckEndListener = std::function<void(const UpdateCheckEnd&)>;
  using DownloadEndListener = std::function<void(const UpdateDownloadEnd&)>;
  // Wall-clock milliseconds since 1970-01-01 UTC.
  using Clock = std::function<int64_t()>;

  static constexpr std::chrono::milliseconds firstCheck{std::chrono::seconds(10)};
  static constexpr std::chrono::milliseconds every{std::chrono::seconds(3600)};
  static constexpr const char* helperPath = "Contents/Helpers/QuorvelleUpdater";
  // How long, and how often, a version the helper started reads state.json for the outcome the
  // helper records once it heard the ready signal (after pruning old bundles, so not at once).
  static constexpr std::chrono::milliseconds resultWatch{std::chrono::seconds(15)};
  static constexpr std::chrono::milliseconds resultWatchStep{std::chrono::milliseconds(250)};

  // The service for the app bundle at `app`, or nullptr when it has no usable channel (no channel
  // file, updates switched off, bad product or source) or the platform fails; then `why`, when
  // given, says which. Never throws. `settings` carries the transport's time-outs, an optional
  // extra CA file and a private feed's request headers; its userAgent is always replaced by
  // "Quorvelle-<product>/<current>". The service gets a worker pool of its own. `releaseChannel` is the app's choice of channel
  // ("stable", or for example "beta", which reads the folder <product>-beta); the app stores it
  // itself and passes it at every start. Call on the main thread: when this process was
  // started by the helper (UpdateReady::startedByUpdate), the service also watches for the
  // outcome of that update (watchForResult).
  static std::shared_ptr<UpdateService> forApp(const std::filesystem::path& app, const UpdateVersion& current,
                                               const Environment& environment, Log log,
                                               std::shared_ptr<MainThread> mainThread, HttpSettings settings = {},
                                               UpdateUnavailable* why = nullptr,
                                               const std::string& releaseChannel = UpdateChannel::stableChannel);
  static std::shared_ptr<UpdateService> forApp(const std::filesystem::path& app, const UpdateVersion& current,
                                               std::shared_ptr<MainThread> mainThread);

  // Call on the main thread. Without a pool the service makes one of its own (joined when the
  // service goes, after its running work was cancelled); a `clock` replaces the wall clock for
  // the age of the last outcome. First finishes or undoes an install that a killed helper left
  // half done (see recoverAtStart), then loads the last outcome once.
  UpdateService(std::shared_ptr<const UpdateClient> client, UpdateVersion current, Log log,
                std::shared_ptr<MainThread> mainThread, std::shared_ptr<WorkerPool> pool = nullptr, Clock clock = {});
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  const UpdateClient& client() const { return *client_; }
  const UpdateVersion& current() const { return current_; }
  UpdatePhase phase() const;
  const std::optional<UpdateOffer>& offer() const;
  double progress() const;
  int64_t downloadBytes() const;
  const std::string& errorCode() const;
  const std::optional<UpdateLastResult>& lastResult() const;
  // Of the current download: bytes fetched so far, and the current speed in bytes per second
  // (over the last few seconds). downloadBytes, the bytes to fetch, never goes down during one
  // download.
  int64_t downloadedBytes() const;
  double downloadSpeed() const;
  // The version staged and checked on disk that this service would install, if any.
  const std::optional<std::string>& stagedVersion() const;
  // The user's answer kept in the state for the current offer's version; nothing when none was
  // given for exactly this version.
  std::optional<UpdateInstallTime> installChoice() const;
  const UpdateAutomation& automation() const;
  // Takes effect from the next timed check on.
  void setAutomation(UpdateAutomation automation);
  const std::string& product() const { return client_->channel().product; }
  // Whether a check is under way (for a "checking…" display).
  bool checking() const;
  // An optional offer whose version the user dismissed in this run.
  bool dismissed() const;

  // How many other copies of the app run; downloadAndRestart refuses while above 0.
  const std::function<int64_t()>& otherCopies() const;
  void setOtherCopies(std::function<int64_t()> count);
  // A counter for setOtherCopies: the processes other than this one that run this bundle's
  // program (Contents/MacOS/ + CFBundleExecutable, else the bundle's name), as the system lists
  // them when called. The counter may throw when the process list cannot be read.
  std::function<int64_t()> copiesOfThisApp() const;
  // Starts the helper for a staged version; may throw. Defaults to runHelper with the layout of
  // the live bundle and this process's own arguments. Without one, downloads end in "no_helper".
  const std::function<void(const std::string& version)>& startHelper() const;
  void setStartHelper(std::function<void(const std::string& version)> start);
  // Starts the helper for an install as the app quits: as startHelper, with runHelper's `quiet`
  // set, so that the new version is judged in health-check mode and nothing is started after.
  const std::function<void(const std::string& version)>& startQuietHelper() const;
  void setStartQuietHelper(std::function<void(const std::string& version)> start);

  // Listeners are called in registration order, on the main thread, after each change.
  void onChanged(Listener listener);
  // Called like onChanged listeners, once at the end of every check that ran (a checkNow that
  // found one running or a download under way starts none), after its changes were reported.
  void onCheckEnded(CheckEndListener listener);
  // Called like onChanged listeners, once at the end of every downloadAndRestart or download that
  // started: after the helper started and before closeApp, once staged (download), or after the
  // failure or cancellation.
  void onDownloadEnded(DownloadEndListener listener);

  // First check after firstCheck, then one every `every` after each check ends. start again
  // restarts the delay. stop cancels the wait and the network request of a timed check.
  void start();
  void stop();

  // Returns at once; one check runs in the background unless one is already running or a
  // download is under way. Never throws.
  void checkNow();

  // The user declines the current optional offer: dismissed for this run, and kept in the state
  // as "declined" for this version, so that it is never installed on quit by default. The offer
  // is shown again at the next start.
  void dismiss();
  // The user's other answers for the current offer, kept in the state for its version only.
  // Install when the app quits, or at its next start: the offer is downloaded quietly unless it
  // is staged or downloading already. Skip this version: it goes on skipVersions for good, what
  // was staged for it is removed, and the offer is dropped. None of them acts on a mandatory
  // offer's skip, or once the helper started.
  void installWhenQuitting();
  void installAtNextStart();
  void skipVersion();
  // The user has seen lastResult; it is not loaded again in this run.
  void markLastResultShown();

  // Stages the offer in the background without installing it: the phase ends readyToInstall (or
  // error), and the download ends "staged". Refused as downloadAndRestart is. Returns at once.
  void download();
  // The app quits normally (never call it from a crash handler). When the update is ready, still
  // offered as this run's checks saw it, and the user chose to install it when quitting (or chose
  // nothing for it and automation().installOnQuit is set), starts the quiet helper and answers
  // true: the app then exits as it meant to, and the helper swaps once it has. Otherwise false.
  // Before that it checks once more, waiting up to automation().quitCheckTimeout: a release no
  // longer offered exactly so (pulled back, replaced) is removed and not installed; a check that
  // fails or does not end in time installs what was verified.
  bool appQuitting();
  // At the app's start, before it shows anything. When an update is ready and the user chose to
  // install it at this start, checks that it is still offered, starts the helper and calls
  // `closeApp`; the helper swaps and starts the new version. Otherwise (nothing due, no longer
  // offered, a failed check, a helper that did not start) calls `carryOn`, at once when nothing
  // is due. Exactly one of the two is called, on the main thread.
  void installAtStart(std::function<void()> closeApp, std::function<void()> carryOn);

  // Stages the offer in the background, starts the helper and then calls `closeApp` once; never
  // calls it unless the helper started. An offer that is ready to install is not fetched again. Returns at once; failures end in phase error with
  // errorCode set. Never throws.
  void downloadAndRestart(std::function<void()> closeApp);
  // Stops the download under way and removes what it staged (the update-<version> folder with
  // its partial downloads, and pending.json); the phase stays downloading until that is done,
  // then goes back to available with the offer kept and the download ends "cancelled". Does
  // nothing once the helper started, or when no download runs. Never throws.
  void cancelDownload();

  // Reads state.json every `step` for `span` and, once it holds an outcome this service has not
  // read before, holds it in lastResult and reports the change; a version the helper started
  // learns that update's outcome this way, as the helper records it only after the ready signal.
  // The 24-hour window and lastShown apply as at start. Calling again while watching restarts
  // the span. Ends early when the service goes.
  void watchForResult(std::chrono::milliseconds span = resultWatch, std::chrono::milliseconds step = resultWatchStep);

  // The progress callback given to staging: any thread; each report becomes one main-thread job
  // that updates progress while the phase is downloading.
  UpdateClient::Progress progressForwarder();

  // The two file-system steps of a hand-over, for an app that starts the helper itself (the
  // work is UpdateReplaceCheck's and UpdateHandOver's).
  // Nothing when the live bundle can be replaced, else why not (the detail of "no_write"). Makes
  // the work folder; throws UpdateError "work_folder_unsafe" when another account controls it.
  static std::optional<std::string> cannotWrite(const UpdatePaths& paths);
  // Copies the helper tool to the helper folder in the work folder and starts it detached with
  // the apply command line. `arguments` are the app's own, program path first. Without
  // `waitForThisProcess` the helper goes to work at once (it judges this process, which stays).
  // With `quiet`, the helper is asked for a quiet install (apply --quiet).
  // Throws UpdateError "no_helper" or "work_folder_unsafe", or the platform's file errors.
  static void runHelper(const UpdatePaths& paths, const std::string& version,
                        const std::vector<std::string>& arguments = platform::ownArguments(),
                        bool waitForThisProcess = true, bool quiet = false);

 private:
  // Runs `call` on this service on the main thread, later, unless the service is gone by then.
  template <typename Call>
  void onMainThread(Call call) {
    std::weak_ptr<UpdateService> weakSelf = weak_from_this();
    mainThread_->post([weakSelf, call = std::move(call)]() mutable {
      if (auto self = weakSelf.lock()) call(*self);
    });
  }
  void notify();
  void checkEnded(const UpdateCheckEnd& end);
  void downloadEnded(const UpdateDownloadEnd& end);
  void writeLog(const std::string& line);
  bool busy() const {
    mainThreadCheck_.assertHere();
    return phase_ == UpdatePhase::downloading || phase_ == UpdatePhase::restarting;
  }

  // One check; `ended` runs on the main thread when this call is over (at once when it returned
  // without checking), unless the service is gone by then.
  void runCheck(std::shared_ptr<Cancellation> cancel, bool asked, std::function<void()> ended);
  void finishCheck(std::optional<UpdateOffer> result, std::exception_ptr error, const UpdateHeldBack& heldBack = {});

  void startDownload(bool restart, std::function<void()> closeApp);
  // A staging run ended: the phase that follows, and for a restart the hand-over.
  void finishStaging(const UpdateStagingEnd& end, bool restart, const std::function<void()>& closeApp);
  // Starts the helper for the staged `version` and asks the app to close; false after a failure.
  bool handOver(const std::string& version, const std::function<void()>& closeApp);
  // After a check that kept the staged release: it is ready to install.
  void judgeStaged();
  // The last look before a quiet install: false when the source answered and no longer offers
  // exactly the staged release, which is then removed.
  bool stillOfferedAtQuit(const std::string& version);
  void chooseLater(UpdateInstallTime when);
  // Why an automatic download must not start now, if anything.
  std::optional<std::string> cannotDownloadQuietly();
  void downloadIfAutomatic();
  void finishStartCheck();
  void report(int64_t done, int64_t total);
  void fail(std::exception_ptr error, const std::string& version);

  // Set at creation, then only read: any thread.
  std::shared_ptr<const UpdateClient> client_;
  UpdateVersion current_;
  Log log_;
  std::shared_ptr<MainThread> mainThread_;
  std::shared_ptr<WorkerPool> pool_;
  Clock clock_;
  // The last install outcome; its own confinement is the same main thread.
  std::shared_ptr<UpdateResultWatch> results_;
  // The current or last download as the user is told of it; the main thread's.
  std::unique_ptr<UpdateDownloadProgress> progress_;
  // The download under way, its cancel and its end; the main thread's.
  std::shared_ptr<UpdateStaging> staging_;

  // Everything below is the main thread's.
  base::ThreadCheck mainThreadCheck_;
  std::vector<Listener> listeners_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
  std::vector<CheckEndListener> checkEndListeners_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
  std::vector<DownloadEndListener> downloadEndListeners_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
  std::shared_ptr<UpdateCheckTimer> timer_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
  bool checking_ QUORVELLE_GUARDED_BY(mainThreadCheck_) = false;
  std::optional<std::string> dismissedVersion_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
  UpdatePhase phase_ QUORVELLE_GUARDED_BY(mainThreadCheck_) = UpdatePhase::none;
  std::optional<UpdateOffer> offer_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
  std::string errorCode_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
  // "version reason" of the release last held back, so that its log line comes once.
  std::string lastHeldBack_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
  std::function<int64_t()> otherCopies_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
  std::function<void(const std::string&)> startHelper_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
  std::function<void(const std::string&)> startQuietHelper_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
  UpdateAutomation automation_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
  // The release staged by an earlier run or this one, and the user's answer kept for it.
  std::unique_ptr<UpdateInstallLater> later_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
  // installAtStart waiting for its check.
  std::function<void()> startCloseApp_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
  std::function<void()> startCarryOn_ QUORVELLE_GUARDED_BY(mainThreadCheck_);

  // The running check's request.
  std::shared_ptr<Cancellation> checkCancel_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
};

}  // namespace quorvelle
