// A gate that test threads wait at until the test opens it: holds a server reply or a step of a
// child's road until the test has seen what it waits for. Waiting gives up after `limit` (times
// timeScale()), so a test that fails before it opens the gate still ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/testing/time_scale.h"

namespace quorvelle::testing {

class Gate {
 public:
  explicit Gate(std::chrono::milliseconds limit = std::chrono::seconds(30)) : limit_(scaled(limit)) {}

  void open() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, limit_, [this] { return open_; });
  }

 private:
  const std::chrono::milliseconds limit_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
};

}  // namespace quorvelle::testing
