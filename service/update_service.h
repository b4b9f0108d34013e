// The one object the app's user interface talks to about updates: timed checks, the current
// offer, a small phase machine, the last install outcome shown once, and the hand-over to the
// helper tool (download and restart).
//
// Confined to the app's main thread (the MainThread given at creation): every operation is
// called there, every field is read there, and listeners and log lines run there. checkNow and
// downloadAndRestart called from another thread first switch to it. The client's blocking work
// (check, stage) runs on a WorkerPool and its results are applied back on the main thread.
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

#include "client/http_session.h"
#include "client/update_client.h"
#include "location/update_channel.h"
#include "location/update_paths.h"
#include "platform/process_info.h"
#include "release/update_version.h"
#include "service/main_thread.h"

namespace quorvelle {

enum class UpdatePhase { none, available, downloading, restarting, error };

const char* phaseName(UpdatePhase phase);

// The outcome of the last install attempt as the helper recorded it.
struct UpdateLastResult {
  std::string result;
  std::string version;
  std::string detail;

  friend bool operator==(const UpdateLastResult&, const UpdateLastResult&) = default;
};

class UpdateService : public std::enable_shared_from_this<UpdateService> {
 public:
  using Log = std::function<void(const std::string& line)>;
  using Listener = std::function<void()>;
  // Wall-clock milliseconds since 1970-01-01 UTC.
  using Clock = std::function<int64_t()>;

  static constexpr std::chrono::milliseconds firstCheck{std::chrono::seconds(10)};
  static constexpr std::chrono::milliseconds every{std::chrono::seconds(3600)};
  static constexpr const char* helperPath = "Contents/Helpers/QuorvelleUpdater";
  // A recorded outcome is shown when now - lastAt is below this: at most 24 hours old.
  static constexpr int64_t lastResultWindow = 86400001;
  static constexpr const char* translocationMarker = "/AppTranslocation/";
  static constexpr const char* probeName = ".probe";
  static constexpr const char* excludedArgumentPrefix = "-psn_";

  // The service for the app bundle at `app`, or nullptr when it has no usable channel (no channel
  // file, updates switched off, bad product or source). Never throws. `settings` carries the
  // transport's time-outs and an optional extra CA file; its userAgent is always replaced by
  // "Quorvelle-<product>/<current>". The service gets a worker pool of its own.
  static std::shared_ptr<UpdateService> forApp(const std::filesystem::path& app, const UpdateVersion& current,
                                               const Environment& environment, Log log,
                                               std::shared_ptr<MainThread> mainThread, HttpSettings settings = {});
  static std::shared_ptr<UpdateService> forApp(const std::filesystem::path& app, const UpdateVersion& current,
                                               std::shared_ptr<MainThread> mainThread);

  // Call on the main thread. Without a pool the service makes one of its own (joined when the
  // service goes, after its running work was cancelled); a `clock` replaces the wall clock for
  // the age of the last outcome. First finishes or undoes an install that a killed helper left
  // half done (see UpdateInstaller::recover), then loads the last outcome once.
  UpdateService(std::shared_ptr<const UpdateClient> client, UpdateVersion current, Log log,
                std::shared_ptr<MainThread> mainThread, std::shared_ptr<WorkerPool> pool = nullptr, Clock clock = {});
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  const UpdateClient& client() const { return *client_; }
  const UpdateVersion& current() const { return current_; }
  UpdatePhase phase() const { return phase_; }
  const std::optional<UpdateOffer>& offer() const { return offer_; }
  double progress() const { return progress_; }
  int64_t downloadBytes() const { return downloadBytes_; }
  const std::string& errorCode() const { return errorCode_; }
  const std::optional<UpdateLastResult>& lastResult() const { return lastResult_; }
  const std::string& product() const { return client_->channel().product; }
  // Whether a check is under way (for a "checking…" display).
  bool checking() const { return checking_; }
  // An optional offer whose version the user dismissed in this run.
  bool dismissed() const;

  // How many other copies of the app run; downloadAndRestart refuses while above 0.
  const std::function<int64_t()>& otherCopies() const { return otherCopies_; }
  void setOtherCopies(std::function<int64_t()> count) { otherCopies_ = std::move(count); }
  // Starts the helper for a staged version; may throw. Defaults to runHelper with the layout of
  // the live bundle and this process's own arguments.
  const std::function<void(const std::string& version)>& startHelper() const { return startHelper_; }
  void setStartHelper(std::function<void(const std::string& version)> start) { startHelper_ = std::move(start); }

  // Listeners are called in registration order, on the main thread, after each change.
  void onChanged(Listener listener);

  // First check after firstCheck, then one every `every` after each check ends. start again
  // restarts the delay. stop cancels the wait and the network request of a timed check.
  void start();
  void stop();

  // Returns at once; one check runs in the background unless one is already running or a
  // download is under way. Never throws.
  void checkNow();

  // The user declines the current optional offer (in memory only).
  void dismiss();
  // The user has seen lastResult; it is not loaded again in this run.
  void markLastResultShown();

  // Stages the offer in the background, starts the helper and then calls `closeApp` once.
  // Returns at once; failures end in phase error with errorCode set. Never throws.
  void downloadAndRestart(std::function<void()> closeApp);

  // The progress callback given to staging: any thread; each report becomes one main-thread job
  // that updates progress while the phase is downloading.
  UpdateClient::Progress progressForwarder();

  // Nothing when the live bundle can be replaced, else why not (the detail of "no_write"). Makes
  // the work folder; throws UpdateError "work_folder_unsafe" when another account controls it.
  static std::optional<std::string> cannotWrite(const UpdatePaths& paths);
  // Copies the helper tool to the helper folder in the work folder and starts it detached with
  // the apply command line. `arguments` are the app's own, program path first. Throws UpdateError
  // "no_helper" or "work_folder_unsafe", or the platform's file errors.
  static void runHelper(const UpdatePaths& paths, const std::string& version,
                        const std::vector<std::string>& arguments = platform::ownArguments());
  // Throws UpdateError "no_helper" unless `copy` holds the same bytes as `helper`.
  static void checkHelperCopy(const std::filesystem::path& helper, const std::filesystem::path& copy);

  static std::string encodeArgs(const std::vector<std::string>& args);
  static std::vector<std::string> decodeArgs(const std::string& text);

 private:
  struct TimerTask;

  bool readLastResult();
  void notify();
  void writeLog(const std::string& line);
  bool busy() const { return phase_ == UpdatePhase::downloading || phase_ == UpdatePhase::restarting; }

  void scheduleTimer(const std::shared_ptr<TimerTask>& task, std::chrono::milliseconds delay);
  void timedCheck(const std::shared_ptr<TimerTask>& task);
  // One check; `ended` runs on the main thread when this call is over (at once when it returned
  // without checking), unless the service is gone by then.
  void runCheck(std::shared_ptr<Cancellation> cancel, std::function<void()> ended);
  void finishCheck(std::optional<UpdateOffer> result, std::exception_ptr error);

  void finishStaging(std::exception_ptr error, const std::string& version, const std::function<void()>& closeApp);
  void fail(std::exception_ptr error);

  std::shared_ptr<const UpdateClient> client_;
  UpdateVersion current_;
  Log log_;
  std::shared_ptr<MainThread> mainThread_;
  std::shared_ptr<WorkerPool> pool_;
  Clock clock_;

  std::vector<Listener> listeners_;
  std::shared_ptr<TimerTask> timer_;
  bool checking_ = false;
  std::optional<std::string> dismissedVersion_;
  bool resultShown_ = false;
  UpdatePhase phase_ = UpdatePhase::none;
  std::optional<UpdateOffer> offer_;
  double progress_ = 0;
  int64_t downloadBytes_ = 0;
  std::string errorCode_;
  std::optional<UpdateLastResult> lastResult_;
  std::function<int64_t()> otherCopies_;
  std::function<void(const std::string&)> startHelper_;

  std::shared_ptr<Cancellation> checkCancel_;  // the running check's request
  std::shared_ptr<Cancellation> stageCancel_;  // the running staging
};

}  // namespace quorvelle
