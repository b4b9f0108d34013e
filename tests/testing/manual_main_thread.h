// A main thread for tests: nothing runs until the test says so, and time is virtual. The thread
// that creates it is the main thread; post and cancel may come from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "quorvelle/service/main_thread.h"

namespace quorvelle {

class ManualMainThread : public MainThread {
 public:
  ManualMainThread();

  void post(std::function<void()> job) override;
  std::shared_ptr<TimerHandle> after(std::chrono::milliseconds delay, std::function<void()> job) override;
  bool isCurrent() const override;

  // Runs posted jobs, including those they post, until none is left; returns how many ran.
  size_t runPending();
  // Moves the virtual clock forward by `step`, running every timer that comes due on the way in
  // order of due time (then of creation) with the clock at its due time, and the posted jobs
  // between them.
  void advance(std::chrono::milliseconds step);
  // Runs posted jobs as they arrive (from background threads too) until `done` answers true or
  // `timeout` (times timeScale()) of real time has passed; answers `done`'s last answer.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::chrono::milliseconds now() const;
  size_t pendingTimers() const;

 private:
  struct State;
  std::thread::id owner_;
  std::shared_ptr<State> state_;  // timer handles hold it weakly
};

}  // namespace quorvelle
