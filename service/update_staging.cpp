/*
 * Runs one staging of an update offer at a time. begin creates a shared Run, and fetch posts the
 * client's stage call to the worker pool holding that Run and a weak pointer to this object. The
 * reply goes back to the main thread, where finish ignores it unless the Run still equals run_. A
 * user cancel sets dropped and trips the Run's Cancellation, so finish removes the staged files on
 * the pool before ending the run as cancelled. take moves run_ out and turns the Run and error
 * into an UpdateStagingEnd.
 */
#include "service/update_staging.h"

#include <optional>
#include <utility>

#include "location/work_folder_lock.h"
#include "platform/files.h"
#include "quorvelle/release/update_error.h"

namespace quorvelle {

namespace {

// Staging that was refused before it wrote anything: what is there belongs to someone else.
bool refusedBeforeWriting(std::exception_ptr error) {
  // A null pointer means staging succeeded, so it wrote something and counts as not refused.
  if (!error) return false;
  // Rethrowing is the only way to inspect an exception_ptr's type; only an update already running
  // or an unsafe work folder count as refused, and any other exception means files may have been
  // written.
  try {
    std::rethrow_exception(error);
  } catch (const UpdateError& e) {
    return e.is(UpdateErrorCode::updateRunning) || e.is(UpdateErrorCode::workFolderUnsafe);
  } catch (...) {
  }
  return false;
}

}  // namespace

// `cancel` also stops the run when the staging goes, which keeps what it staged for the next
// run; `dropped` is the user's cancel, which removes it.
struct UpdateStaging::Run {
  explicit Run(UpdateOffer what) : offer(std::move(what)) {}
  Cancellation cancel;
  UpdateOffer offer;
  bool dropped = false;  // main thread only
};

UpdateStaging::UpdateStaging(std::shared_ptr<const UpdateClient> client, std::shared_ptr<MainThread> mainThread,
                             std::shared_ptr<WorkerPool> pool)
    : client_(std::move(client)), mainThread_(std::move(mainThread)), pool_(std::move(pool)) {}

UpdateStaging::~UpdateStaging() {
  // Only trips the cancellation; run_ is not taken, so no end is produced and nothing is
  // discarded.
  if (run_) run_->cancel.cancel();
}

void UpdateStaging::begin(const UpdateOffer& offer) {
  mainThreadCheck_.assertHere();
  run_ = std::make_shared<Run>(offer);
}

bool UpdateStaging::running() const {
  mainThreadCheck_.assertHere();
  return run_ != nullptr;
}

bool UpdateStaging::cancelled() const {
  mainThreadCheck_.assertHere();
  return run_ && run_->dropped;
}

bool UpdateStaging::cancel() {
  mainThreadCheck_.assertHere();
  if (!run_ || run_->dropped) return false;
  run_->dropped = true;
  run_->cancel.cancel();
  return true;
}

UpdateStagingEnd UpdateStaging::end(std::exception_ptr error) { return take(error, /*discarded=*/false); }

UpdateStagingEnd UpdateStaging::take(std::exception_ptr error, bool discarded) {
  mainThreadCheck_.assertHere();
  // Moving run_ out empties it, so running() is already false when ended is called; expects a run
  // to exist, since run is dereferenced without a check.
  std::shared_ptr<Run> run = std::move(run_);
  run_.reset();
  UpdateStagingEnd end;
  end.version = run->offer.manifest.version;
  end.manifest = run->offer.manifest;
  // An error outranks the user's cancel; with neither, outcome keeps its default of staged.
  if (error) {
    end.outcome = UpdateStagingEnd::Outcome::failed;
    end.error = error;
  } else if (run->dropped) {
    end.outcome = UpdateStagingEnd::Outcome::cancelled;
    end.discarded = discarded;
  }
  return end;
}

void UpdateStaging::fetch(UpdateClient::Progress progress, Ended ended) {
  mainThreadCheck_.assertHere();
  // The pool task keeps the Run and its Cancellation alive through a shared_ptr but holds this
  // only weakly, so destroying the staging mid-download makes the reply a no-op.
  std::weak_ptr<UpdateStaging> weakSelf = weak_from_this();
  pool_->post([client = client_, progress = std::move(progress), run = run_, mainThread = mainThread_, weakSelf,
               ended = std::move(ended)]() mutable {
    std::exception_ptr error;
    try {
      client->stage(run->offer, progress, &run->cancel);
    } catch (...) {
      error = std::current_exception();
    }
    mainThread->post([weakSelf, run, error, ended = std::move(ended)] {
      if (auto self = weakSelf.lock()) self->finish(run, error, ended);
    });
  });
}

void UpdateStaging::finish(const std::shared_ptr<Run>& run, std::exception_ptr error, const Ended& ended) {
  mainThreadCheck_.assertHere();
  // A run replaced by begin or already ended by end no longer equals run_, so its late reply is
  // dropped.
  if (run != run_) return;
  if (!run->dropped) {
    UpdateStagingEnd end = take(error, false);
    if (ended) ended(end);
    return;
  }
  // Cancelled: whatever staging said, the run ends cancelled once its files are gone.
  std::weak_ptr<UpdateStaging> weakSelf = weak_from_this();
  // Refused staging wrote nothing of this run, so nothing is removed and the end reports discarded
  // as false.
  const bool discarding = !refusedBeforeWriting(error);
  auto work = [paths = client_->paths(), run, discarding, mainThread = mainThread_, weakSelf, ended] {
    if (discarding) discard(paths, run->offer.manifest.version);
    mainThread->post([weakSelf, run, discarding, ended] {
      auto self = weakSelf.lock();
      if (!self || run != self->run_) return;
      UpdateStagingEnd end = self->take(nullptr, discarding);
      if (ended) ended(end);
    });
  };
  // If the pool refuses work, removal runs inline on the main thread so the cancelled run still
  // ends.
  try {
    pool_->post(work);
  } catch (...) {
    work();
  }
}

void UpdateStaging::discard(const UpdatePaths& paths, const std::string& version) {
  try {
    if (!platform::itemExists(paths.workFolder())) return;
    // Refuses a folder someone else controls before anything is removed.
    std::optional<WorkFolderLock> lock = WorkFolderLock::tryTake(paths);
    // Another holder of the lock means the folder is not this run's to clean; it is left
    // untouched.
    if (!lock) return;
    platform::removeQuietly(paths.staged(version).parent_path());
    platform::removeQuietly(paths.pendingFile());
  } catch (...) {
  }
}

}  // namespace quorvelle
