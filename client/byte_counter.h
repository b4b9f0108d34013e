// Bytes written by all concurrent downloads of one staging run, and the bytes the run has to
// fetch: what was still missing at its start, plus what a download had to fetch again, less what
// a patch saved (a patch's bytes count as written). Internal to the client. Any thread.
#pragma once

#include <cstdint>

#include "base/mutex.h"

namespace quorvelle {

class ByteCounter {
 public:
  explicit ByteCounter(int64_t total = 0) : total_(total) {}
  // Counts `written` bytes and `again` more to fetch, and tells `report` the new done and total
  // before another count: reports made from several threads then arrive in the order counted,
  // and the bytes done never step back.
  template <class Report>
  void add(int64_t written, int64_t again, const Report& report) {
    base::MutexLock hold(lock_);
    total_ += again;
    done_ += written;
    report(done_, total_);
  }

 private:
  base::Mutex lock_;
  int64_t done_ QUORVELLE_GUARDED_BY(lock_) = 0;
  int64_t total_ QUORVELLE_GUARDED_BY(lock_) = 0;
};

}  // namespace quorvelle
