/*
 * Runs timed update checks on the main thread. schedule arms a wait; fire runs the check with the
 * shared request cancellation, and the check's end schedules the next wait from interval_(). Each
 * callback holds the timer weakly and checks stopped_.
 */
#include "service/check_timer.h"

#include <utility>

namespace quorvelle {

std::shared_ptr<UpdateCheckTimer> UpdateCheckTimer::start(std::shared_ptr<MainThread> mainThread,
                                                          std::chrono::milliseconds first, Check check,
                                                          Interval interval) {
  auto timer = std::make_shared<UpdateCheckTimer>(std::move(mainThread), std::move(check), std::move(interval));
  // Scheduling waits until make_shared is done, because weak_from_this gives nothing during
  // construction.
  timer->schedule(first);
  return timer;
}

UpdateCheckTimer::UpdateCheckTimer(std::shared_ptr<MainThread> mainThread, Check check, Interval interval)
    : mainThread_(std::move(mainThread)), check_(std::move(check)), interval_(std::move(interval)) {}

UpdateCheckTimer::~UpdateCheckTimer() { stop(); }

void UpdateCheckTimer::stop() {
  stopped_ = true;
  if (wait_) wait_->cancel();
  request_->cancel();
}

void UpdateCheckTimer::schedule(std::chrono::milliseconds delay) {
  if (stopped_) return;
  std::weak_ptr<UpdateCheckTimer> weakSelf = weak_from_this();
  wait_ = mainThread_->after(delay, [weakSelf] {
    auto self = weakSelf.lock();
    if (self && !self->stopped_) self->fire();
  });
}

void UpdateCheckTimer::fire() {
  std::weak_ptr<UpdateCheckTimer> weakSelf = weak_from_this();
  check_(request_, [weakSelf] {
    auto self = weakSelf.lock();
    if (self && !self->stopped_) self->schedule(self->interval_());
  });
}

}  // namespace quorvelle
