// One download of an offer at a time: staging it on the worker pool, the user's cancel, and
// removing what a cancelled run staged. How a run ended comes back as a value, on the main
// thread; what that means for the phase is the service's.
//
// Confined to the main thread given at creation, like the service that holds it. Work on the pool
// and its replies hold it weakly: a run still going when it goes is stopped, and what it staged is
// kept for the next run.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "quorvelle/client/update_client.h"
#include "quorvelle/base/thread_check.h"
#include "quorvelle/service/main_thread.h"

namespace quorvelle {

// How one staging run ended.
struct UpdateStagingEnd {
  // staged: downloaded and checked; failed: `error` says why; cancelled: the user's cancel
  enum class Outcome { staged, failed, cancelled };
  Outcome outcome = Outcome::staged;
  std::string version;
  UpdateManifest manifest{"", "", ""};
  std::exception_ptr error;  // failed
  // cancelled: what the run staged was removed (not when staging was refused before writing)
  bool discarded = false;
};

class UpdateStaging : public std::enable_shared_from_this<UpdateStaging> {
 public:
  using Ended = std::function<void(const UpdateStagingEnd&)>;

  UpdateStaging(std::shared_ptr<const UpdateClient> client, std::shared_ptr<MainThread> mainThread,
                std::shared_ptr<WorkerPool> pool);
  // Stops a run still going; what it staged stays.
  ~UpdateStaging();
  UpdateStaging(const UpdateStaging&) = delete;
  UpdateStaging& operator=(const UpdateStaging&) = delete;

  // A run of `offer` exists from here on, so that cancel reaches it before anything is fetched.
  // Replaces a run that was not ended (its reply is then ignored).
  void begin(const UpdateOffer& offer);
  // Whether a run exists, and whether the user cancelled it.
  bool running() const;
  bool cancelled() const;
  // The user's cancel: stops the run's transfers, and its end removes what it staged. False when
  // there is no run or it was cancelled already.
  bool cancel();
  // Ends the run here, without fetching: as `error` says (failed), as cancelled when the user
  // cancelled (nothing is removed: nothing was fetched), else as staged (what was staged before).
  UpdateStagingEnd end(std::exception_ptr error = nullptr);
  // Stages the run's offer on the pool, reporting bytes to `progress` (any thread), and calls
  // `ended` once on the main thread, unless the run was replaced or ended or this is gone by then.
  // A cancelled run is removed from the disk, off the main thread, before it ends. Throws when
  // the pool takes no work; the run is then still there.
  void fetch(UpdateClient::Progress progress, Ended ended);

  // Removes the staged folder of `version` with its partial downloads, and pending.json, which
  // only a finished run of that version can have written. Under the work folder's lock, so that
  // nothing of a helper or of another run is touched; quietly, as the run is over either way.
  static void discard(const UpdatePaths& paths, const std::string& version);

 private:
  struct Run;
  void finish(const std::shared_ptr<Run>& run, std::exception_ptr error, const Ended& ended);
  UpdateStagingEnd take(std::exception_ptr error, bool discarded);

  std::shared_ptr<const UpdateClient> client_;
  std::shared_ptr<MainThread> mainThread_;
  std::shared_ptr<WorkerPool> pool_;
  base::ThreadCheck mainThreadCheck_;
  std::shared_ptr<Run> run_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
};

}  // namespace quorvelle
