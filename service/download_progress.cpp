#include "service/download_progress.h"

#include <algorithm>

namespace quorvelle {

void UpdateDownloadProgress::report(int64_t done, int64_t total, Time now) {
  // Fewer bytes than before: a file started over, and the speed starts afresh with it.
  if (done < done_) samples_.clear();
  done_ = done;
  total_ = std::max(total_, total);
  samples_.emplace_back(now, done);
  while (samples_.size() > 2 && now - samples_.front().first > speedSpan) samples_.pop_front();
  const auto& [since, before] = samples_.front();
  const double seconds = std::chrono::duration<double>(now - since).count();
  if (seconds > 0) speed_ = static_cast<double>(done - before) / seconds;
  share_ = total_ == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total_));
}

}  // namespace quorvelle
