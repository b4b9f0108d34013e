#include "service/result_watch.h"

#include <algorithm>
#include <utility>

#include "quorvelle/location/update_state.h"

namespace quorvelle {

// One watch; owned by the watcher only, so a released watcher ends it at the next wake-up.
struct UpdateResultWatch::Run {
  bool cancelled = false;
  std::shared_ptr<TimerHandle> wait;
  std::chrono::milliseconds left{0};
  std::chrono::milliseconds step{0};
  Record before;  // what state.json held when the watch began
  std::function<void()> found;

  void cancel() {
    cancelled = true;
    if (wait) wait->cancel();
  }
};

UpdateResultWatch::UpdateResultWatch(std::filesystem::path stateFile, std::shared_ptr<MainThread> mainThread,
                                     Clock clock)
    : stateFile_(std::move(stateFile)), mainThread_(std::move(mainThread)), clock_(std::move(clock)) {}

UpdateResultWatch::~UpdateResultWatch() {
  if (run_) run_->cancel();
}

const std::optional<UpdateLastResult>& UpdateResultWatch::lastResult() const {
  mainThreadCheck_.assertHere();
  return lastResult_;
}

bool UpdateResultWatch::showable(const UpdateState& state) const {
  int64_t age = 0;
  // A stamp so far in the past that the difference overflows is simply old.
  bool old = __builtin_sub_overflow(clock_(), state.lastAt, &age) || age >= window;
  return !state.lastShown && state.lastResult && !old;
}

bool UpdateResultWatch::load() {
  mainThreadCheck_.assertHere();
  if (lastResult_ || shown_) return false;
  UpdateState state = UpdateState::load(stateFile_);
  lastRead_ = {state.lastResult, state.lastVersion, state.lastDetail, state.lastAt};
  if (!showable(state)) return false;
  lastResult_ = UpdateLastResult::of(*state.lastResult, state.lastVersion, state.lastDetail);
  return true;
}

void UpdateResultWatch::watch(std::chrono::milliseconds span, std::chrono::milliseconds step,
                              std::function<void()> found) {
  mainThreadCheck_.assertHere();
  // A running watch keeps what it began from: an outcome recorded in between is still new to it.
  Record before = run_ ? run_->before : lastRead_;
  stop();
  run_ = std::make_shared<Run>();
  run_->left = span;
  run_->step = std::max(step, std::chrono::milliseconds(1));
  run_->before = before;
  run_->found = std::move(found);
  schedule(run_);
}

void UpdateResultWatch::stop() {
  mainThreadCheck_.assertHere();
  if (run_) run_->cancel();
  run_.reset();
}

void UpdateResultWatch::schedule(const std::shared_ptr<Run>& run) {
  std::weak_ptr<UpdateResultWatch> weakSelf = weak_from_this();
  std::weak_ptr<Run> weakRun = run;
  run->wait = mainThread_->after(run->step, [weakSelf, weakRun] {
    auto owned = weakRun.lock();
    auto self = weakSelf.lock();
    if (!owned || owned->cancelled || !self) return;
    self->tick(owned);
  });
}

void UpdateResultWatch::tick(const std::shared_ptr<Run>& run) {
  mainThreadCheck_.assertHere();
  UpdateState state = UpdateState::load(stateFile_);
  Record now{state.lastResult, state.lastVersion, state.lastDetail, state.lastAt};
  run->left -= run->step;
  if (now != run->before) {
    run_.reset();
    lastRead_ = now;
    // A check may have read it first and reported it already.
    if (!showable(state)) return;
    const UpdateLastResult found = UpdateLastResult::of(*state.lastResult, state.lastVersion, state.lastDetail);
    if (lastResult_ == found) return;
    lastResult_ = found;
    shown_ = false;
    if (run->found) run->found();
    return;
  }
  if (run->left <= std::chrono::milliseconds(0)) {
    run_.reset();
    return;
  }
  schedule(run);
}

bool UpdateResultWatch::markShown() {
  mainThreadCheck_.assertHere();
  if (!lastResult_) return false;
  lastResult_.reset();
  shown_ = true;
  try {
    UpdateState::update(stateFile_, [](UpdateState& state) { state.lastShown = true; });
  } catch (...) {
    // The in-memory flag still keeps the outcome from showing twice in this run.
  }
  return true;
}

}  // namespace quorvelle
