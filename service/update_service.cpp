/*
 * Runs the app's update cycle on its main thread: it checks a release feed, downloads and stages
 * an offer, and hands a staged version to a separate helper process that installs it, now, when
 * the app quits or at the next start. `forApp` builds the client and the service, and the
 * constructor first settles any install that a killed helper left unfinished. Checks and downloads
 * run on a worker pool and post their results back to the main thread. There, `finishCheck`,
 * `finishStaging` and `fail` move `phase_` and tell registered listeners. Callbacks hold weak
 * references, so work still running never keeps a destroyed service alive.
 */
#include "quorvelle/service/update_service.h"

#include <future>
#include <utility>

#include "client/codesign_check.h"
#include "install/interrupted_install.h"
#include "install/ready_path.h"
#include "quorvelle/install/update_health_check.h"
#include "quorvelle/install/update_ready.h"
#include "quorvelle/location/update_state.h"
#include "platform/clock.h"
#include "base/errors.h"
#include "base/log_text.h"
#include "quorvelle/platform/process_info.h"
#include "quorvelle/release/update_error.h"
#include "quorvelle/release/update_keys.h"
#include "service/check_timer.h"
#include "service/download_progress.h"
#include "service/install_later.h"
#include "service/replace_check.h"
#include "service/result_watch.h"
#include "service/update_hand_over.h"
#include "service/update_staging.h"

namespace quorvelle {

namespace fs = std::filesystem;

// Gives the text of a phase for logs and UI; a value outside the listed cases yields "?".
const char* phaseName(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::none: return "none";
    case UpdatePhase::available: return "available";
    case UpdatePhase::downloading: return "downloading";
    case UpdatePhase::restarting: return "restarting";
    case UpdatePhase::error: return "error";
    case UpdatePhase::readyToInstall: return "readyToInstall";
  }
  return "?";
}

// Returns null and fills `why` (when given) if no channel can be read, the release channel is not
// a name the product knows, or the platform throws while the client is built.
std::shared_ptr<UpdateService> UpdateService::forApp(const fs::path& app, const UpdateVersion& current,
                                                     const Environment& environment, Log log,
                                                     std::shared_ptr<MainThread> mainThread, HttpSettings settings,
                                                     UpdateUnavailable* why, const std::string& releaseChannel) {
  try {
    auto channel = UpdateChannel::read(app, environment);
    if (!channel) {
      if (why) *why = UpdateUnavailable::forChannel(app, environment);
      return nullptr;
    }
    if (!UpdateChannel::isChannelName(channel->product, releaseChannel)) {
      if (why) *why = {UpdateUnavailable::Reason::badReleaseChannel, releaseChannel};
      return nullptr;
    }
    channel->releaseChannel = releaseChannel;
    settings.userAgent = "Quorvelle-" + channel->product + "/" + current.shown();
    auto client = std::make_shared<UpdateClient>(*channel, UpdateKeys::builtIn(), makeHttpSession(settings),
                                                 platformCodeCheck());
    // Each source gets its own headers only; the source's are set last, so that no mirror entry
    // can stand in for them.
    for (const auto& [mirror, headers] : settings.mirrorHeaders) client->setFeedHeaders(mirror, headers);
    // The source's own latest and file headers are set after every mirror entry, so an entry keyed
    // like the source cannot replace them.
    client->setFeedHeaders({settings.latestHeaders, settings.fileHeaders});
    client->setLatestTimeout(settings.latestTimeout);
    auto service = std::make_shared<UpdateService>(std::move(client), current, std::move(log), std::move(mainThread));
    // Only a process that an update started watches for the outcome that its helper reports.
    if (UpdateReady::startedByUpdate()) service->watchForResult();
    return service;
  } catch (const std::exception& error) {
    // Only the platform can fail here (no HTTP transport, no threads); the app just has no updates.
    if (log) log(base::escapeForLog("update: unavailable: " + base::describe(error)));
    if (why) *why = {UpdateUnavailable::Reason::platformFailure, base::describe(error)};
    return nullptr;
  }
}

std::shared_ptr<UpdateService> UpdateService::forApp(const fs::path& app, const UpdateVersion& current,
                                                     std::shared_ptr<MainThread> mainThread) {
  // Uses the process environment, no log, and every other setting at its default.
  return forApp(app, current, processEnvironment(), {}, std::move(mainThread));
}

UpdateService::UpdateService(std::shared_ptr<const UpdateClient> client, UpdateVersion current, Log log,
                             std::shared_ptr<MainThread> mainThread, std::shared_ptr<WorkerPool> pool, Clock clock)
    : client_(std::move(client)),
      current_(current),
      log_(std::move(log)),
      mainThread_(std::move(mainThread)),
      pool_(pool ? std::move(pool) : std::make_shared<WorkerPool>(2)),
      clock_(clock ? std::move(clock) : Clock(platform::nowMillis)),
      results_(std::make_shared<UpdateResultWatch>(client_->paths().stateFile(), mainThread_, clock_)),
      progress_(std::make_unique<UpdateDownloadProgress>()),
      staging_(std::make_shared<UpdateStaging>(client_, mainThread_, pool_)),
      otherCopies_([] { return int64_t{0}; }),
      later_(std::make_unique<UpdateInstallLater>(client_->paths(), client_->keys(), current_,
                                                  [this](const std::string& line) { writeLog(line); })) {
  UpdatePaths paths = client_->paths();
  // Captures a copy of the paths and not `this`, so the helper can still be started while the app
  // is closing the service.
  startHelper_ = [paths](const std::string& version) { runHelper(paths, version); };
  startQuietHelper_ = [paths](const std::string& version) {
    runHelper(paths, version, platform::ownArguments(), /*waitForThisProcess=*/true, /*quiet=*/true);
  };
  // A helper that was killed mid-install left a journal: what is found settles the outcome, which
  // is then shown like any other. When this process is a new version nobody judged yet, it is
  // judged as the helper would have: a helper watches for its ready signal, which the app gives
  // as when the helper starts it, and goes back when none comes. In health-check mode nobody is
  // looking, so that helper starts nothing either.
  auto judgement = recoverAtStart(paths, current_.shown(), [this](const std::string& line) { writeLog("update: " + line); });
  if (judgement) {
    UpdateReady::setReadyPath(judgement->readyFile.string());
    try {
      // The helper is not told to wait for this process, because this process is the version being
      // judged and keeps running.
      runHelper(paths, judgement->version, platform::ownArguments(), /*waitForThisProcess=*/false,
                /*quiet=*/UpdateReady::healthCheck());
    } catch (const std::exception& error) {
      writeLog("update: could not start the helper to judge " + judgement->version + ": " + base::describe(error));
    }
  }
  // Staged files and the saved install choice are read before the first check, so `finishCheck`
  // can judge them against the first offer.
  later_->find();
  results_->load();
}

UpdateService::~UpdateService() {
  // Nothing that is still running can reach the service any more; end it early.
  if (timer_) timer_->stop();
  // Stops the result watch and cancels a running check, so neither does further work for a service
  // that is gone; their callbacks hold only weak references.
  results_->stop();
  if (checkCancel_) checkCancel_->cancel();
}

UpdatePhase UpdateService::phase() const {
  mainThreadCheck_.assertHere();
  return phase_;
}

const std::optional<UpdateOffer>& UpdateService::offer() const {
  mainThreadCheck_.assertHere();
  return offer_;
}

double UpdateService::progress() const {
  mainThreadCheck_.assertHere();
  return progress_->share();
}

int64_t UpdateService::downloadBytes() const {
  mainThreadCheck_.assertHere();
  return progress_->total();
}

int64_t UpdateService::downloadedBytes() const {
  mainThreadCheck_.assertHere();
  return progress_->done();
}

double UpdateService::downloadSpeed() const {
  mainThreadCheck_.assertHere();
  return progress_->speed();
}

const std::optional<std::string>& UpdateService::stagedVersion() const {
  mainThreadCheck_.assertHere();
  return later_->stagedVersion();
}

std::optional<UpdateInstallTime> UpdateService::installChoice() const {
  mainThreadCheck_.assertHere();
  if (!offer_) return std::nullopt;
  return later_->choiceFor(offer_->manifest.version);
}

const UpdateAutomation& UpdateService::automation() const {
  mainThreadCheck_.assertHere();
  return automation_;
}

void UpdateService::setAutomation(UpdateAutomation automation) {
  mainThreadCheck_.assertHere();
  // Clamps the check interval to at least 1 ms; a zero or negative interval becomes 1 ms, so the
  // timer always has a positive period.
  if (automation.checkInterval < std::chrono::milliseconds(1)) automation.checkInterval = std::chrono::milliseconds(1);
  automation_ = automation;
}

const std::function<void(const std::string& version)>& UpdateService::startQuietHelper() const {
  mainThreadCheck_.assertHere();
  return startQuietHelper_;
}

void UpdateService::setStartQuietHelper(std::function<void(const std::string& version)> start) {
  mainThreadCheck_.assertHere();
  startQuietHelper_ = std::move(start);
}

const std::string& UpdateService::errorCode() const {
  mainThreadCheck_.assertHere();
  return errorCode_;
}

const std::optional<UpdateLastResult>& UpdateService::lastResult() const {
  mainThreadCheck_.assertHere();
  return results_->lastResult();
}

bool UpdateService::checking() const {
  mainThreadCheck_.assertHere();
  return checking_;
}

const std::function<int64_t()>& UpdateService::otherCopies() const {
  mainThreadCheck_.assertHere();
  return otherCopies_;
}

const std::function<void(const std::string& version)>& UpdateService::startHelper() const {
  mainThreadCheck_.assertHere();
  return startHelper_;
}

void UpdateService::setOtherCopies(std::function<int64_t()> count) {
  mainThreadCheck_.assertHere();
  otherCopies_ = std::move(count);
}

void UpdateService::setStartHelper(std::function<void(const std::string& version)> start) {
  mainThreadCheck_.assertHere();
  startHelper_ = std::move(start);
}

bool UpdateService::dismissed() const {
  mainThreadCheck_.assertHere();
  // A mandatory offer never counts as dismissed, and a newer version offered after a dismissal is
  // shown again.
  return offer_ && !offer_->mandatory && dismissedVersion_ == offer_->manifest.version;
}

void UpdateService::onChanged(Listener listener) {
  mainThreadCheck_.assertHere();
  listeners_.push_back(std::move(listener));
}

void UpdateService::onCheckEnded(CheckEndListener listener) {
  mainThreadCheck_.assertHere();
  checkEndListeners_.push_back(std::move(listener));
}

void UpdateService::onDownloadEnded(DownloadEndListener listener) {
  mainThreadCheck_.assertHere();
  downloadEndListeners_.push_back(std::move(listener));
}

// A listener may register another one; it is called from the next change on.
void UpdateService::notify() {
  mainThreadCheck_.assertHere();
  // Iterates over a copy, so a listener that registers another one does not invalidate the loop;
  // empty functions are skipped.
  auto listeners = listeners_;
  for (auto& listener : listeners) {
    if (listener) listener();
  }
}

void UpdateService::checkEnded(const UpdateCheckEnd& end) {
  mainThreadCheck_.assertHere();
  // Same copy-then-call rule as `notify`, for listeners of a finished check.
  auto listeners = checkEndListeners_;
  for (auto& listener : listeners) {
    if (listener) listener(end);
  }
}

void UpdateService::downloadEnded(const UpdateDownloadEnd& end) {
  mainThreadCheck_.assertHere();
  // Same copy-then-call rule as `notify`, for listeners of a finished download.
  auto listeners = downloadEndListeners_;
  for (auto& listener : listeners) {
    if (listener) listener(end);
  }
}

// Lines carry outside text (error details, versions from the server); escaped so that nobody can
// forge further lines in the app's log.
void UpdateService::writeLog(const std::string& line) {
  if (log_) log_(base::escapeForLog(line));
}

// ---- the outcome of the update that started this process ----

void UpdateService::watchForResult(std::chrono::milliseconds span, std::chrono::milliseconds step) {
  // May be called from any thread; the work is reposted to the main thread, where `results_` may
  // be touched.
  if (!mainThread_->isCurrent()) {
    return onMainThread([span, step](UpdateService& self) { self.watchForResult(span, step); });
  }
  std::weak_ptr<UpdateService> weakSelf = weak_from_this();
  mainThreadCheck_.assertHere();
  // The watch keeps only a weak reference, so a watch still running does not keep the service
  // alive.
  results_->watch(span, step, [weakSelf] {
    if (auto self = weakSelf.lock()) self->notify();
  });
}

void UpdateService::markLastResultShown() {
  mainThreadCheck_.assertHere();
  // Listeners are told only when `markShown` reports that something changed.
  if (results_->markShown()) notify();
}

void UpdateService::dismiss() {
  mainThreadCheck_.assertHere();
  if (!offer_ || offer_->mandatory) return;
  dismissedVersion_ = offer_->manifest.version;
  // The decline is saved only when no install is under way; once the helper has the version, the
  // saved choice is left as it is.
  if (phase_ != UpdatePhase::restarting) later_->save(UpdateInstallChoice{offer_->manifest.version, UpdateInstallTime::declined});
  notify();
}

// ---- timer ----

void UpdateService::start() {
  mainThreadCheck_.assertHere();
  // Calling start again replaces the running timer instead of adding a second one.
  if (timer_) timer_->stop();
  std::weak_ptr<UpdateService> weakSelf = weak_from_this();
  timer_ = UpdateCheckTimer::start(
      mainThread_, firstCheck,
      [weakSelf](std::shared_ptr<Cancellation> request, std::function<void()> ended) {
        if (auto self = weakSelf.lock()) self->runCheck(std::move(request), /*asked=*/false, std::move(ended));
      },
      [weakSelf] {
        auto self = weakSelf.lock();
        // The interval is read again before each round, so a change from `setAutomation` applies
        // to the next wait; once the service is gone, `every` is used.
        return self ? self->automation_.checkInterval : every;
      });
}

void UpdateService::stop() {
  mainThreadCheck_.assertHere();
  if (!timer_) return;
  timer_->stop();
  timer_.reset();
}

// ---- checks ----

void UpdateService::checkNow() { runCheck(nullptr, /*asked=*/true, {}); }

// Runs one check on the pool and finishes it on the main thread through `finishCheck`. `asked`
// marks a check the user or the app requested, as opposed to a timed one.
void UpdateService::runCheck(std::shared_ptr<Cancellation> cancel, bool asked, std::function<void()> ended) {
  if (!mainThread_->isCurrent()) {
    return onMainThread([cancel = std::move(cancel), asked, ended = std::move(ended)](UpdateService& self) mutable {
      self.runCheck(std::move(cancel), asked, std::move(ended));
    });
  }
  std::weak_ptr<UpdateService> weakSelf = weak_from_this();
  mainThreadCheck_.assertHere();
  // A second check, or a check during a download or restart, is not started; `ended` still runs,
  // so a timer or start check waiting on it goes on.
  if (checking_ || busy()) {
    if (ended) ended();
    return;
  }
  checking_ = true;
  // Reloads the last result first, so a result written by a helper since the last look is shown.
  if (results_->load()) notify();

  if (!cancel) cancel = std::make_shared<Cancellation>();
  // Kept so that the destructor can cancel a check that is still running.
  checkCancel_ = cancel;
  // A timed check holds a phased release back until this install's turn; time comes through the
  // service's clock so that tests can move it.
  const UpdateCheckTiming timing{asked, clock_()};
  // The worker gets copies of every shared pointer it needs and only a weak reference to the
  // service.
  auto work = [client = client_, current = current_, cancel, mainThread = mainThread_, weakSelf, timing,
               ended = std::move(ended)]() mutable {
    std::optional<UpdateOffer> result;
    std::exception_ptr error;
    UpdateHeldBack why;
    try {
      result = client->check(current, cancel.get(), timing, &why);
    } catch (...) {
      error = std::current_exception();
    }
    mainThread->post([weakSelf, result = std::move(result), error, why = std::move(why), ended = std::move(ended)]() mutable {
      auto self = weakSelf.lock();
      // When the service is gone, the check result and `ended` are both dropped.
      if (!self) return;
      self->finishCheck(std::move(result), error, why);
      if (ended) ended();
    });
  };
  try {
    pool_->post(std::move(work));
  } catch (...) {
    // A pool that refuses the job is reported as a failed check right away.
    finishCheck(std::nullopt, std::current_exception());
  }
}

// Turns one check result into the service state. An error leaves the offer alone. A held-back
// release is logged once. When no download or restart is running, a staged version that no longer
// matches the offer is dropped, and a changed offer replaces the current one. A check that ends
// during a download discards its offer.
void UpdateService::finishCheck(std::optional<UpdateOffer> result, std::exception_ptr error, const UpdateHeldBack& why) {
  mainThreadCheck_.assertHere();
  checkCancel_.reset();
  UpdateCheckEnd end;
  if (error) {
    end.outcome = UpdateCheckEnd::Outcome::error;
    // A non-`UpdateError` keeps the generic check-failed code; an `UpdateError` supplies its own
    // code.
    end.code = updateErrorText(UpdateErrorCode::checkFailed);
    try {
      std::rethrow_exception(error);
    } catch (const UpdateError& e) {
      end.code = e.code();
    } catch (...) {
    }
    end.description = base::describe(error);
  } else if (result) {
    end.outcome = UpdateCheckEnd::Outcome::offer;
    end.version = result->manifest.version;
  } else if (!why.reason.empty()) {
    end.version = why.version;
    end.reason = why.reason;
    // Once per release and reason, not every hour.
    if (why.version + " " + why.reason != lastHeldBack_) writeLog("update: " + why.version + " " + why.reason);
  }
  // An error leaves the remembered hold-back alone, so a failing check between two held-back
  // answers does not log the same hold-back again.
  if (!error) lastHeldBack_ = why.reason.empty() ? "" : why.version + " " + why.reason;
  if (error) {
    writeLog("update check: " + end.description);
  } else if (!busy()) {
    // What is staged is installed only while the release offered now is exactly it.
    const std::optional<std::string>& staged = later_->stagedVersion();
    // Example: 2.1 is staged and 2.2 is offered now, so 2.1 is stale and is dropped with "2.2 is
    // offered now"; with no offer at all, the reason is "it is no longer offered".
    const bool stale = staged && !(result && later_->stagedIs(result->manifest));
    if (stale) {
      later_->drop(!result                                 ? "it is no longer offered"
                   : result->manifest.version != *staged ? result->manifest.version + " is offered now"
                                                          : "the release offered now " + later_->unlike(result->manifest));
    }
    // `same` is true when both are empty or both carry the same version text; files that changed
    // under the same text are caught only by `stale`.
    bool same = (!result && !offer_) || (result && offer_ && result->manifest.version == offer_->manifest.version);
    if (stale && same && result) {
      // The same version text with other files: the new offer is the one to download.
      offer_ = std::move(result);
      if (phase_ == UpdatePhase::readyToInstall) {
        // The staged files were just dropped, so the offer has to be downloaded again.
        phase_ = UpdatePhase::available;
        notify();
      }
    }
    if (!same) {
      offer_ = std::move(result);
      phase_ = offer_ ? UpdatePhase::available : UpdatePhase::none;
      errorCode_.clear();
      if (offer_) {
        writeLog("update: " + offer_->manifest.version + " available" + (offer_->mandatory ? " (mandatory)" : ""));
      } else {
        writeLog("update: none");
      }
      notify();
    }
    // A staged version that matches the new offer becomes ready to install, and an automatic
    // download is tried only after that, so ready files are not fetched twice.
    judgeStaged();
    downloadIfAutomatic();
  }
  checking_ = false;
  // Holds the service alive while the check-end listeners run.
  auto keep = shared_from_this();  // a listener may drop the app's last reference
  checkEnded(end);
}

// ---- download and restart ----

UpdateClient::Progress UpdateService::progressForwarder() {
  std::weak_ptr<UpdateService> weakSelf = weak_from_this();
  std::shared_ptr<MainThread> mainThread = mainThread_;
  // Called from the download thread; each report is posted to the main thread and dropped when the
  // service is gone.
  return [weakSelf, mainThread](int64_t done, int64_t total) {
    mainThread->post([weakSelf, done, total] {
      auto self = weakSelf.lock();
      if (!self) return;
      self->report(done, total);
    });
  };
}

void UpdateService::report(int64_t done, int64_t total) {
  mainThreadCheck_.assertHere();
  // Late reports after the download ended or was cancelled do not change the bar.
  if (phase_ != UpdatePhase::downloading || staging_->cancelled()) return;
  // The steady clock, not the service clock, is used so that the speed does not jump when the wall
  // time changes.
  progress_->report(done, total, std::chrono::steady_clock::now());
  notify();
}

void UpdateService::downloadAndRestart(std::function<void()> closeApp) {
  if (!mainThread_->isCurrent()) {
    return onMainThread([closeApp = std::move(closeApp)](UpdateService& self) mutable {
      self.downloadAndRestart(std::move(closeApp));
    });
  }
  mainThreadCheck_.assertHere();
  // Without an offer, or while a download or restart runs, the call does nothing.
  if (!offer_ || busy()) return;
  auto keep = weak_from_this().lock();  // a listener may drop the app's last reference
  startDownload(/*restart=*/true, std::move(closeApp));
}

void UpdateService::download() {
  if (!mainThread_->isCurrent()) return onMainThread([](UpdateService& self) { self.download(); });
  mainThreadCheck_.assertHere();
  // Unlike `downloadAndRestart`, nothing happens when the files are already staged.
  if (!offer_ || busy() || phase_ == UpdatePhase::readyToInstall) return;
  auto keep = weak_from_this().lock();
  startDownload(/*restart=*/false, {});
}

// Shared path of both download calls: it stages the offer, or reuses staged files, and ends in
// `finishStaging` or `fail`. `restart` decides whether a finished download is handed straight to
// the helper.
void UpdateService::startDownload(bool restart, std::function<void()> closeApp) {
  mainThreadCheck_.assertHere();
  std::weak_ptr<UpdateService> weakSelf = weak_from_this();
  const std::string version = offer_->manifest.version;
  // Staged and checked by this or an earlier run, and judged still offered: nothing to fetch.
  const bool ready = phase_ == UpdatePhase::readyToInstall && later_->stagedVersion() == version;
  // The run exists before anyone hears of the download, so that a listener can cancel it.
  staging_->begin(*offer_);
  phase_ = UpdatePhase::downloading;
  *progress_ = {};
  errorCode_.clear();
  notify();
  // A listener told by `notify` may have cancelled at once.
  if (staging_->cancelled()) return finishStaging(staging_->end(), restart, closeApp);
  // Another running copy of the app, or a reason `UpdateReplaceCheck` reports, ends the run before
  // anything is fetched.
  if (std::exception_ptr refused = UpdateReplaceCheck::refusal(client_->paths(), otherCopies_)) {
    return finishStaging(staging_->end(refused), restart, closeApp);
  }

  try {
    // Staging without a helper to install it would end with the app closed and nothing installed.
    if (restart && !startHelper_) throw UpdateError(UpdateErrorCode::noHelper, "the app gives no way to start the helper");
    if (ready) {
      // Staged files count as a complete download, so the progress shows as complete.
      progress_->complete();
      return finishStaging(staging_->end(), restart, closeApp);
    }
    staging_->fetch(progressForwarder(), [weakSelf, restart, closeApp](const UpdateStagingEnd& end) {
      if (auto self = weakSelf.lock()) self->finishStaging(end, restart, closeApp);
    });
  } catch (...) {
    // If the staging run has already ended, the error goes straight to `fail`; otherwise the run
    // is closed with it first.
    if (!staging_->running()) return fail(std::current_exception(), version);
    finishStaging(staging_->end(std::current_exception()), restart, closeApp);
  }
}

void UpdateService::finishStaging(const UpdateStagingEnd& end, bool restart, const std::function<void()>& closeApp) {
  mainThreadCheck_.assertHere();
  // An outcome that arrives after the download already ended elsewhere is ignored.
  if (phase_ != UpdatePhase::downloading) return;
  auto keep = shared_from_this();
  const std::string& version = end.version;
  if (end.outcome == UpdateStagingEnd::Outcome::failed) return fail(end.error, version);
  if (end.outcome == UpdateStagingEnd::Outcome::cancelled) {
    // When the staged files were thrown away, the saved choice for that version is forgotten too.
    if (end.discarded) later_->forget(version);
    phase_ = offer_ ? UpdatePhase::available : UpdatePhase::none;
    progress_->drop();
    writeLog("update: download of " + version + " cancelled");
    notify();
    downloadEnded({UpdateDownloadEnd::Outcome::cancelled, version, "", ""});
    return;
  }
  // Kept before the restart branch, so a download that cannot be handed over is still staged for
  // later.
  later_->keep(end.manifest);
  if (!restart) {
    phase_ = UpdatePhase::readyToInstall;
    writeLog("update: " + version + " downloaded; ready to install");
    notify();
    downloadEnded({UpdateDownloadEnd::Outcome::staged, version, "", ""});
    return;
  }
  // Kept only once there is something to install: a refused download writes nothing.
  later_->save(UpdateInstallChoice{version, UpdateInstallTime::now});
  handOver(version, closeApp);
}

bool UpdateService::handOver(const std::string& version, const std::function<void()>& closeApp) {
  mainThreadCheck_.assertHere();
  auto keep = shared_from_this();
  // A helper that fails to start turns into an error, and the app is not closed.
  if (std::exception_ptr failed = UpdateHandOver::start(startHelper_, version)) {
    fail(failed, version);
    return false;
  }
  phase_ = UpdatePhase::restarting;
  notify();
  writeLog("update: " + version + " downloaded; restarting");
  downloadEnded({UpdateDownloadEnd::Outcome::started, version, "", ""});
  // Closing comes last, after every listener has heard that the restart started.
  if (closeApp) closeApp();
  return true;
}

// ---- installing later ----

void UpdateService::judgeStaged() {
  mainThreadCheck_.assertHere();
  // Does nothing while a download or restart runs or when the files are already ready; the offer
  // must match the staged files exactly.
  if (!later_->stagedVersion() || busy() || phase_ == UpdatePhase::readyToInstall) return;
  if (!offer_ || !later_->stagedIs(offer_->manifest)) return;
  phase_ = UpdatePhase::readyToInstall;
  errorCode_.clear();
  writeLog("update: " + *later_->stagedVersion() + " ready to install");
  notify();
}

void UpdateService::installWhenQuitting() { chooseLater(UpdateInstallTime::onQuit); }

void UpdateService::installAtNextStart() { chooseLater(UpdateInstallTime::nextStart); }

void UpdateService::chooseLater(UpdateInstallTime when) {
  mainThreadCheck_.assertHere();
  // During a restart the helper already has the version, so a new choice would not change
  // anything.
  if (!offer_ || phase_ == UpdatePhase::restarting) return;
  auto keep = shared_from_this();
  const std::string version = offer_->manifest.version;
  later_->save(UpdateInstallChoice{version, when});
  // Choosing a time undoes an earlier dismissal of this or any other version.
  dismissedVersion_.reset();
  writeLog("update: " + version +
           (when == UpdateInstallTime::onQuit ? " installs when the app quits" : " installs at the next start"));
  notify();
  // In the ready phase nothing more is needed; otherwise the download starts now, so the files are
  // there when the chosen time comes.
  if (phase_ == UpdatePhase::available || phase_ == UpdatePhase::error) download();
}

void UpdateService::skipVersion() {
  mainThreadCheck_.assertHere();
  // A mandatory offer cannot be skipped, and nothing is skipped while a download or restart runs.
  if (!offer_ || offer_->mandatory || busy()) return;
  auto keep = shared_from_this();
  const std::string version = offer_->manifest.version;
  later_->skip(version);
  offer_.reset();
  phase_ = UpdatePhase::none;
  errorCode_.clear();
  writeLog("update: " + version + " skipped");
  notify();
}

// Returns the reason why replacing the app is refused right now, or nothing when it may go ahead.
std::optional<std::string> UpdateService::cannotDownloadQuietly() {
  mainThreadCheck_.assertHere();
  if (std::exception_ptr refused = UpdateReplaceCheck::refusal(client_->paths(), otherCopies_)) {
    return base::describe(refused);
  }
  return std::nullopt;
}

void UpdateService::downloadIfAutomatic() {
  mainThreadCheck_.assertHere();
  // Runs only when the setting is on, there is an offer, and nothing is staged yet; a failed
  // download may be retried.
  if (!automation_.downloadAutomatically || !offer_ || later_->stagedVersion()) return;
  if (phase_ != UpdatePhase::available && phase_ != UpdatePhase::error) return;
  const std::string version = offer_->manifest.version;
  // A version the user declined is never fetched on their behalf.
  if (later_->choiceFor(version) == UpdateInstallTime::declined) return;
  if (auto why = cannotDownloadQuietly()) {
    writeLog("update: " + version + " is not downloaded automatically: " + *why);
    return;
  }
  download();
}

// Returns true only when the quiet helper was started to install the staged version as the app
// quits. Each refusal or failure returns false and is logged when the cause is an error.
bool UpdateService::appQuitting() {
  mainThreadCheck_.assertHere();
  const std::optional<std::string>& staged = later_->stagedVersion();
  if (phase_ != UpdatePhase::readyToInstall || !staged || !offer_ || offer_->manifest.version != *staged) {
    return false;
  }
  const std::string version = *staged;
  // `wantedOnQuit` weighs the install-on-quit setting and the dismissed version against the saved
  // choice.
  if (!later_->wantedOnQuit(automation_.installOnQuit, dismissedVersion_)) return false;
  auto keep = shared_from_this();
  std::exception_ptr refused = UpdateReplaceCheck::refusal(client_->paths(), otherCopies_);
  // The feed is asked only when replacing is allowed; a refusal is reported without it.
  if (!refused && !stillOfferedAtQuit(version)) return false;
  if (!refused) refused = UpdateHandOver::start(startQuietHelper_, version);
  if (refused) {
    writeLog("update failed: " + base::describe(refused));
    return false;
  }
  phase_ = UpdatePhase::restarting;
  writeLog("update: " + version + " installs as the app quits");
  notify();
  return true;
}

// The maker may have pulled the release back since this run's last check, and nobody would see
// what the quiet install puts in place. Only a source that answers can say so: offline, or too
// slow for a quitting app, the release that was verified and signed is installed as chosen.
bool UpdateService::stillOfferedAtQuit(const std::string& version) {
  mainThreadCheck_.assertHere();
  auto cancel = std::make_shared<Cancellation>();
  // The promise is shared with the worker, so a late answer after the timeout still has a promise
  // to set.
  auto answer = std::make_shared<std::promise<std::optional<UpdateOffer>>>();
  std::future<std::optional<UpdateOffer>> offered = answer->get_future();
  const UpdateCheckTiming timing{/*asked=*/true, clock_()};
  try {
    pool_->post([client = client_, current = current_, cancel, answer, timing] {
      try {
        answer->set_value(client->check(current, cancel.get(), timing));
      } catch (...) {
        answer->set_exception(std::current_exception());
      }
    });
  } catch (...) {
    // A pool that refuses the job surfaces as the future's exception below.
    answer->set_exception(std::current_exception());
  }
  std::optional<UpdateOffer> result;
  try {
    if (offered.wait_for(automation_.quitCheckTimeout) != std::future_status::ready) {
      // The check still running is told to stop; its answer is no longer waited for.
      cancel->cancel();
      throw UpdateError(UpdateErrorCode::checkFailed, "no answer within " +
                                                          std::to_string(automation_.quitCheckTimeout.count()) + " ms");
    }
    result = offered.get();
  } catch (...) {
    writeLog("update: could not check that " + version + " is still offered (" + base::describe(std::current_exception()) +
             "); it installs as checked before");
    return true;
  }
  if (result && later_->stagedIs(result->manifest)) return true;
  // The drop reasons follow the same rule as in `finishCheck`.
  later_->drop(!result                               ? "it is no longer offered"
               : result->manifest.version != version ? result->manifest.version + " is offered now"
                                                     : "the release offered now " + later_->unlike(result->manifest));
  offer_ = std::move(result);
  phase_ = offer_ ? UpdatePhase::available : UpdatePhase::none;
  notify();
  return false;
}

// Called at startup: when a staged version is due at this start, it first checks that the release
// is still offered, then either hands over and closes the app, or calls `carryOn` so the app
// starts normally.
void UpdateService::installAtStart(std::function<void()> closeApp, std::function<void()> carryOn) {
  if (!mainThread_->isCurrent()) {
    return onMainThread([closeApp = std::move(closeApp), carryOn = std::move(carryOn)](UpdateService& self) mutable {
      self.installAtStart(std::move(closeApp), std::move(carryOn));
    });
  }
  std::weak_ptr<UpdateService> weakSelf = weak_from_this();
  mainThreadCheck_.assertHere();
  if (!carryOn) carryOn = [] {};
  // When nothing is due, or a start check is already pending, `carryOn` runs at once; a second
  // call never replaces the stored callbacks.
  if (!later_->dueAtStart() || startCarryOn_) return carryOn();
  startCloseApp_ = std::move(closeApp);
  startCarryOn_ = std::move(carryOn);
  writeLog("update: " + *later_->stagedVersion() + " is to be installed at this start; checking that it is still offered");
  // If a check or download is already running, `runCheck` calls this `ended` at once, so
  // `finishStartCheck` judges the state as it stands.
  runCheck(nullptr, /*asked=*/true, [weakSelf] {
    if (auto self = weakSelf.lock()) self->finishStartCheck();
  });
}

void UpdateService::finishStartCheck() {
  mainThreadCheck_.assertHere();
  auto keep = shared_from_this();
  std::function<void()> closeApp = std::move(startCloseApp_);
  std::function<void()> carryOn = std::move(startCarryOn_);
  // Moved-from functions are cleared explicitly, so a later `installAtStart` sees no pending start
  // check.
  startCloseApp_ = nullptr;
  startCarryOn_ = nullptr;
  // Still due only if the check left the staged version ready and offered; a dropped or changed
  // offer makes the app start normally.
  const bool due = phase_ == UpdatePhase::readyToInstall && later_->dueAtStart() && offer_ &&
                   offer_->manifest.version == *later_->stagedVersion();
  if (due) {
    const std::string version = *later_->stagedVersion();
    if (std::exception_ptr refused = UpdateReplaceCheck::refusal(client_->paths(), otherCopies_)) {
      fail(refused, version);
      if (carryOn) carryOn();
      return;
    }
    // On a successful hand-over the app is closing, so `carryOn` is not called; if it fails, the
    // app carries on.
    if (handOver(version, closeApp)) return;
  }
  if (carryOn) carryOn();
}

void UpdateService::cancelDownload() {
  if (!mainThread_->isCurrent()) return onMainThread([](UpdateService& self) { self.cancelDownload(); });
  mainThreadCheck_.assertHere();
  if (phase_ != UpdatePhase::downloading) return;
  // The cancelled outcome arrives later through `finishStaging`, which resets the phase.
  staging_->cancel();
}

void UpdateService::fail(std::exception_ptr error, const std::string& version) {
  mainThreadCheck_.assertHere();
  try {
    std::rethrow_exception(error);
  } catch (const UpdateError& e) {
    errorCode_ = e.code();
  } catch (...) {
    // Errors that are not `UpdateError` are reported with the generic download-failed code.
    errorCode_ = updateErrorText(UpdateErrorCode::downloadFailed);
  }
  phase_ = UpdatePhase::error;
  const std::string description = base::describe(error);
  writeLog("update failed: " + description);
  notify();
  // Listeners get the same code and description that the service now exposes.
  downloadEnded({UpdateDownloadEnd::Outcome::error, version, errorCode_, description});
}

std::function<int64_t()> UpdateService::copiesOfThisApp() const {
  // Returns a counter bound to the live install's path, of the kind `setOtherCopies` takes.
  return UpdateReplaceCheck::copiesOf(client_->paths().live());
}

std::optional<std::string> UpdateService::cannotWrite(const UpdatePaths& paths) {
  return UpdateReplaceCheck::cannotWrite(paths);
}

void UpdateService::runHelper(const UpdatePaths& paths, const std::string& version,
                              const std::vector<std::string>& arguments, bool waitForThisProcess, bool quiet) {
  // Static, so the constructor and the helper-starting functions can use it without a service.
  UpdateHandOver::runHelper(paths, version, arguments, waitForThisProcess, quiet);
}

}  // namespace quorvelle
