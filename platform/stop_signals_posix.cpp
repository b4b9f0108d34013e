#include "platform/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/process.h"

namespace quorvelle::platform {

namespace {

constexpr int stopSignals[] = {SIGINT, SIGTERM};

// All a signal handler may touch: lock-free atomics, write, signal and raise.
std::atomic<int> wakeFd{-1};
std::atomic<int> caught{0};  // the first stop signal caught; 0 while there is none

constexpr char wakeStop = 1;
constexpr char wakeQuit = 0;

void onStopSignal(int number) {
  int none = 0;
  if (!caught.compare_exchange_strong(none, number)) {
    // Asked again while the first stop is handled: end now.
    ::signal(number, SIG_DFL);
    ::raise(number);
    return;
  }
  const int saved = errno;
  const int fd = wakeFd.load();
  if (fd >= 0) (void)!::write(fd, &wakeStop, 1);
  errno = saved;
}

}  // namespace

struct StopSignalGuard::State {
  Pipe wake = Pipe::create();
  struct sigaction previous[std::size(stopSignals)] = {};
  bool installed[std::size(stopSignals)] = {};
  std::thread watcher;

  void restore() {
    for (size_t i = 0; i < std::size(stopSignals); ++i) {
      if (installed[i]) ::sigaction(stopSignals[i], &previous[i], nullptr);
      installed[i] = false;
    }
  }
};

StopSignalGuard::StopSignalGuard(std::function<void()> onStop) : state_(std::make_unique<State>()) {
  caught = 0;
  wakeFd = state_->wake.writeEnd.get();
  for (size_t i = 0; i < std::size(stopSignals); ++i) {
    struct sigaction current {};
    ::sigaction(stopSignals[i], nullptr, &current);
    // A signal the process was started to ignore (a job sent to the background) stays ignored.
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction handler {};
    handler.sa_handler = onStopSignal;
    sigemptyset(&handler.sa_mask);
    handler.sa_flags = SA_RESTART;
    if (::sigaction(stopSignals[i], &handler, &state_->previous[i]) == 0) state_->installed[i] = true;
  }
  // A signal caught before the watcher runs waits in the pipe.
  const int wake = state_->wake.readEnd.get();
  std::array<struct sigaction, std::size(stopSignals)> previous;
  std::copy(std::begin(state_->previous), std::end(state_->previous), previous.begin());
  try {
    state_->watcher = std::thread([wake, previous, onStop = std::move(onStop)] {
      for (;;) {
        char byte = wakeQuit;
        const ssize_t n = ::read(wake, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || byte == wakeQuit) return;
        onStop();
        // End as the signal would have ended the process without the guard.
        const int number = caught.load();
        for (size_t i = 0; i < std::size(stopSignals); ++i) {
          if (stopSignals[i] == number) ::sigaction(number, &previous[i], nullptr);
        }
        ::raise(number);
        return;
      }
    });
  } catch (...) {
    state_->restore();
    wakeFd = -1;
    throw;
  }
}

StopSignalGuard::~StopSignalGuard() {
  state_->restore();
  (void)!::write(state_->wake.writeEnd.get(), &wakeQuit, 1);
  state_->watcher.join();
  wakeFd = -1;
}

}  // namespace quorvelle::platform
