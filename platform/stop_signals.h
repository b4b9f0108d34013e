// A stop asked of the process (SIGINT from a terminal, SIGTERM from a job runner) that gives up
// what the process holds outside itself before it ends, since no destructor runs when the signal
// ends it. One object at a time per process; made and destroyed on one thread.
#pragma once

#include <functional>
#include <memory>

namespace quorvelle::platform {

class StopSignalGuard {
 public:
  // While the object lives, SIGINT or SIGTERM runs `onStop` on a thread of its own, then ends the
  // process by that signal as it would have ended without the guard (the same wait status). A
  // second signal while `onStop` runs ends the process at once. `onStop` must not throw and may run
  // while other threads still work. Throws std::system_error when the guard cannot be set up.
  explicit StopSignalGuard(std::function<void()> onStop);
  // Puts the previous handling back, then waits for an `onStop` that has begun (the process then
  // ends by its signal).
  ~StopSignalGuard();
  StopSignalGuard(const StopSignalGuard&) = delete;
  StopSignalGuard& operator=(const StopSignalGuard&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quorvelle::platform
