/*
 * Keeps posted jobs in a first-in-first-out queue and timers in a map ordered by virtual due time,
 * all in one State behind one lock, and runs them only when the test calls runPending, advance or
 * runUntil. post and after only enqueue, so they may come from any thread; the runners take one
 * entry under the lock and call it with the lock released, so a job may post jobs or set timers
 * itself. Timer handles reach State only weakly, so cancelling after the thread is gone does
 * nothing.
 */
#include "tests/testing/manual_main_thread.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>

#include "base/mutex.h"
#include "tests/testing/time_scale.h"

namespace quorvelle {

struct ManualMainThread::State {
  // Key of a timer: the sequence number breaks ties, so two timers both due at 100 ms fire in
  // creation order, and no two keys are ever equal.
  struct Due {
    std::chrono::milliseconds at;
    uint64_t order;
    friend bool operator<(const Due& a, const Due& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; }
  };

  base::Mutex lock;
  std::condition_variable arrived;
  std::deque<std::function<void()>> jobs QUORVELLE_GUARDED_BY(lock);
  std::map<Due, std::function<void()>> timers QUORVELLE_GUARDED_BY(lock);
  std::chrono::milliseconds now QUORVELLE_GUARDED_BY(lock){0};
  uint64_t nextOrder QUORVELLE_GUARDED_BY(lock) = 0;

  std::function<void()> takeJob() {
    base::MutexLock hold(lock);
    if (jobs.empty()) return {};
    auto job = std::move(jobs.front());
    jobs.pop_front();
    return job;
  }

  // The first timer due by `until`, removed, with the clock moved to its due time.
  std::function<void()> takeDue(std::chrono::milliseconds until) {
    base::MutexLock hold(lock);
    if (timers.empty() || timers.begin()->first.at > until) return {};
    auto entry = timers.extract(timers.begin());
    // The clock only moves forward, even for a timer whose key is earlier than now.
    if (entry.key().at > now) now = entry.key().at;
    return std::move(entry.mapped());
  }
};

namespace {

class ManualTimer : public TimerHandle {
 public:
  explicit ManualTimer(std::function<void()> cancelAction) : cancelAction_(std::move(cancelAction)) {}
  void cancel() override {
    // exchange empties the action before calling it, so a second cancel does nothing; erasing a
    // timer that has already fired finds no key and does nothing either.
    if (cancelAction_) std::exchange(cancelAction_, {})();
  }

 private:
  std::function<void()> cancelAction_;
};

}  // namespace

ManualMainThread::ManualMainThread() : owner_(std::this_thread::get_id()), state_(std::make_shared<State>()) {}

void ManualMainThread::post(std::function<void()> job) {
  {
    base::MutexLock hold(state_->lock);
    state_->jobs.push_back(std::move(job));
  }
  state_->arrived.notify_all();
}

std::shared_ptr<TimerHandle> ManualMainThread::after(std::chrono::milliseconds delay, std::function<void()> job) {
  State::Due due{};
  {
    base::MutexLock hold(state_->lock);
    // The due time counts from the virtual clock, not real time: at now 30 ms, after(20 ms) is due
    // at 50 ms.
    due = State::Due{state_->now + delay, state_->nextOrder++};
    state_->timers.emplace(due, std::move(job));
  }
  std::weak_ptr<State> weak = state_;
  return std::make_shared<ManualTimer>([weak, due] {
    if (auto state = weak.lock()) {
      base::MutexLock hold(state->lock);
      state->timers.erase(due);
    }
  });
}

bool ManualMainThread::isCurrent() const { return std::this_thread::get_id() == owner_; }

size_t ManualMainThread::runPending() {
  size_t ran = 0;
  while (auto job = state_->takeJob()) {
    job();
    ++ran;
  }
  return ran;
}

// Example: now 0, timers due at 30 and 50 ms; advance(40 ms) runs the pending jobs, then the 30 ms
// timer with now at 30, then the jobs it posted, stops before 50 and leaves now at 40. Timers set
// on the way with due times up to the target run too, because takeDue reads the map afresh each
// time.
void ManualMainThread::advance(std::chrono::milliseconds step) {
  std::chrono::milliseconds until;
  {
    base::MutexLock hold(state_->lock);
    until = state_->now + step;
  }
  runPending();
  while (auto job = state_->takeDue(until)) {
    job();
    runPending();
  }
  base::MutexLock hold(state_->lock);
  state_->now = until;
}

bool ManualMainThread::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + testing::scaled(timeout);
  for (;;) {
    runPending();
    if (done()) return true;
    bool arrived = false;
    {
      base::MutexLock hold(state_->lock);
      // Sleeps while the queue is empty, until a post notifies or the wait gives up at the
      // deadline.
      while (state_->jobs.empty() && state_->lock.waitUntil(state_->arrived, deadline)) {
      }
      arrived = !state_->jobs.empty();
    }
    // Timed out with nothing queued: the last check of done decides the answer.
    if (!arrived) return done();
  }
}

std::chrono::milliseconds ManualMainThread::now() const {
  base::MutexLock hold(state_->lock);
  return state_->now;
}

size_t ManualMainThread::pendingTimers() const {
  base::MutexLock hold(state_->lock);
  return state_->timers.size();
}

}  // namespace quorvelle
