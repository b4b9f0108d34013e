// The outcome of the last install attempt as the helper records it in state.json, to be shown
// once: read at the service's start and at each check, and watched for a while by a version the
// helper started, as the helper records that update's outcome only after the ready signal.
//
// Confined to the main thread given at creation, like the service that holds it; its timer jobs
// hold it weakly, so a watch ends when it goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quorvelle/base/thread_check.h"
#include "quorvelle/service/main_thread.h"
#include "quorvelle/service/update_last_result.h"

namespace quorvelle {

struct UpdateState;

class UpdateResultWatch : public std::enable_shared_from_this<UpdateResultWatch> {
 public:
  // Wall-clock milliseconds since 1970-01-01 UTC.
  using Clock = std::function<int64_t()>;
  // A recorded outcome is shown when now - lastAt is below this: at most 24 hours old.
  static constexpr int64_t window = 86400001;

  UpdateResultWatch(std::filesystem::path stateFile, std::shared_ptr<MainThread> mainThread, Clock clock);
  ~UpdateResultWatch();
  UpdateResultWatch(const UpdateResultWatch&) = delete;
  UpdateResultWatch& operator=(const UpdateResultWatch&) = delete;

  // The outcome to show, until markShown.
  const std::optional<UpdateLastResult>& lastResult() const;
  // Reads state.json unless an outcome is held or was shown in this run; true when it now holds
  // one to show. Never throws (a state file that does not load holds nothing).
  bool load();
  // Reads state.json every `step` for `span` and, once it holds an outcome not read before that
  // is still to be shown, holds it and calls `found`. Calling again while watching restarts the
  // span, from what the running watch began with.
  void watch(std::chrono::milliseconds span, std::chrono::milliseconds step, std::function<void()> found);
  void stop();
  // The user has seen the outcome: it is let go, never loaded again in this run, and marked
  // shown in state.json when that can be written. False when nothing was held.
  bool markShown();

 private:
  // The outcome state.json holds, to tell a new one from one already read.
  struct Record {
    std::optional<UpdateOutcome> result;
    std::string version;
    std::string detail;
    int64_t at = 0;
    friend bool operator==(const Record&, const Record&) = default;
  };
  struct Run;

  // Whether a recorded outcome is still to be shown: not shown yet and at most a day old.
  bool showable(const UpdateState& state) const;
  void schedule(const std::shared_ptr<Run>& run);
  void tick(const std::shared_ptr<Run>& run);

  // Set at creation, then only read.
  const std::filesystem::path stateFile_;
  const std::shared_ptr<MainThread> mainThread_;
  const Clock clock_;

  base::ThreadCheck mainThreadCheck_;
  std::optional<UpdateLastResult> lastResult_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
  bool shown_ QUORVELLE_GUARDED_BY(mainThreadCheck_) = false;
  // The outcome state.json held when last read.
  Record lastRead_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
  std::shared_ptr<Run> run_ QUORVELLE_GUARDED_BY(mainThreadCheck_);
};

}  // namespace quorvelle
