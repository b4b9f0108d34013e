// The timed checks of one start: the first after a delay, then the next one `interval` after each
// check ends, until stopped.
//
// Confined to the main thread given; made by start, which schedules it at once. Its wake-ups and
// the end of its check hold it weakly, so one its owner lets go ends at the next wake-up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "quorvelle/client/http_session.h"
#include "quorvelle/service/main_thread.h"

namespace quorvelle {

class UpdateCheckTimer : public std::enable_shared_from_this<UpdateCheckTimer> {
 public:
  // Runs one timed check with `request`, which stop cancels, and calls `ended` on the main
  // thread once the check is over (or not at all, when its runner is gone).
  using Check = std::function<void(std::shared_ptr<Cancellation> request, std::function<void()> ended)>;
  // The delay after a check ends; read then, so that a new setting applies from the next wait.
  using Interval = std::function<std::chrono::milliseconds()>;

  static std::shared_ptr<UpdateCheckTimer> start(std::shared_ptr<MainThread> mainThread,
                                                 std::chrono::milliseconds first, Check check, Interval interval);
  UpdateCheckTimer(std::shared_ptr<MainThread> mainThread, Check check, Interval interval);
  ~UpdateCheckTimer();
  UpdateCheckTimer(const UpdateCheckTimer&) = delete;
  UpdateCheckTimer& operator=(const UpdateCheckTimer&) = delete;

  // Cancels the wait and the network request of the check in flight; for good.
  void stop();

 private:
  void schedule(std::chrono::milliseconds delay);
  void fire();

  const std::shared_ptr<MainThread> mainThread_;
  const Check check_;
  const Interval interval_;
  const std::shared_ptr<Cancellation> request_ = std::make_shared<Cancellation>();
  bool stopped_ = false;
  std::shared_ptr<TimerHandle> wait_;
};

}  // namespace quorvelle
