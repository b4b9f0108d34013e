// A mutex that clang's thread-safety analysis knows (libstdc++'s std::mutex carries no
// annotations), and the scoped lock that holds it. Fields it guards are marked
// QUORVELLE_GUARDED_BY(theMutex); see base/thread_annotations.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "quorvelle/base/thread_annotations.h"

namespace quorvelle::base {

class QUORVELLE_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QUORVELLE_ACQUIRE() { mutex_.lock(); }
  void unlock() QUORVELLE_RELEASE() { mutex_.unlock(); }

  // Waits until `changed` is notified (or wakes spuriously); the mutex is let go meanwhile and
  // held again on return.
  void wait(std::condition_variable& changed) QUORVELLE_REQUIRES(this) {
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    changed.wait(held);
    held.release();  // still locked: the caller's lock lets it go
  }

  // Waits until `changed` is notified (or wakes spuriously) or `deadline` passes; the mutex is let
  // go meanwhile and held again on return. False when the deadline passed.
  template <class Clock, class Duration>
  bool waitUntil(std::condition_variable& changed, std::chrono::time_point<Clock, Duration> deadline)
      QUORVELLE_REQUIRES(this) {
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    const std::cv_status status = changed.wait_until(held, deadline);
    held.release();  // still locked: the caller's lock lets it go
    return status == std::cv_status::no_timeout;
  }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its own lifetime.
class QUORVELLE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QUORVELLE_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() QUORVELLE_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace quorvelle::base
