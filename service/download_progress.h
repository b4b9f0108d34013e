// What the user is told of one download: the share done, the bytes to fetch, the bytes fetched and
// the current speed. Staging may add to what is left when a file starts over; the bytes to fetch
// stay a bound that only grows, so the bar never jumps back.
//
// A plain value; its owner confines it to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace quorvelle {

class UpdateDownloadProgress {
 public:
  using Time = std::chrono::steady_clock::time_point;
  // The speed is measured over about this span of the latest reports.
  static constexpr std::chrono::seconds speedSpan{3};

  // One report from staging: `done` of `total` bytes at `now`.
  void report(int64_t done, int64_t total, Time now);
  // What was staged already: nothing is left to fetch.
  void complete() { share_ = 1.0; }
  // The download ended without finishing: nothing is shown as to fetch any more. The bytes
  // fetched and the speed keep their last values until the next download starts afresh.
  void drop() {
    share_ = 0;
    total_ = 0;
  }

  double share() const { return share_; }
  int64_t total() const { return total_; }
  int64_t done() const { return done_; }
  // Bytes per second over the last few seconds.
  double speed() const { return speed_; }

 private:
  double share_ = 0;
  int64_t total_ = 0;
  int64_t done_ = 0;
  double speed_ = 0;
  // Recent (time, bytes done) reports, for the speed.
  std::deque<std::pair<Time, int64_t>> samples_;
};

}  // namespace quorvelle
