#include "client/download_window.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "base/ordered_work.h"

namespace quorvelle {

namespace {

// The places for large bodies in flight, given out in list order: the large bodies are numbered
// in the order of the list, and each waits for its turn as well as for a place, so that a later
// one whose thread happened to run first cannot pass an earlier one. A place is waited for in
// turns of pollMillis, so that cancelling the group also ends the wait.
class LargeBodies {
 public:
  explicit LargeBodies(size_t places) : free_(places) {}

  // False, with no place taken, once `cancel` is set. `turn`: 0 for the first large body of the
  // list, 1 for the next, and so on; every turn before it is taken first.
  bool take(size_t turn, const Cancellation& cancel) {
    std::unique_lock hold(lock_);
    while ((free_ == 0 || turn != next_) && !cancel.cancelled()) freed_.wait_for(hold, std::chrono::milliseconds(pollMillis));
    if (cancel.cancelled()) return false;
    --free_;
    ++next_;
    freed_.notify_all();  // the next turn may be waiting with a place free
    return true;
  }
  void give() {
    {
      std::lock_guard hold(lock_);
      ++free_;
    }
    freed_.notify_all();
  }

 private:
  static constexpr long pollMillis = 50;
  std::mutex lock_;
  std::condition_variable freed_;
  size_t free_;
  size_t next_ = 0;
};

}  // namespace

void runDownloadWindow(size_t count, const DownloadWindow& limits, const std::function<bool(size_t position)>& isLarge,
                       const std::function<void(size_t position, const Cancellation* group)>& download,
                       const Cancellation* cancel) {
  // Each worker takes the next entry in list order when its previous one succeeded; the first
  // failure stops the group, whose running downloads are cancelled. A large body waits for one of
  // the large places, while small files go on past it.
  Cancellation group(cancel);
  LargeBodies large(limits.largeWindow);
  std::vector<char> largeAt(count);
  std::vector<size_t> turns(count);  // by position: the large bodies before it
  for (size_t next = 0, before = 0; next < count; ++next) {
    largeAt[next] = isLarge(next) ? 1 : 0;
    turns[next] = before;
    before += largeAt[next];
  }
  const size_t workers = std::min(count, limits.window);
  base::forEachInOrder(
      count, std::max<size_t>(workers, 1),
      [&](size_t next) {
        if (largeAt[next] && !large.take(turns[next], group)) {
          // The caller's cancellation is this run's outcome; a failure elsewhere is reported there.
          if (cancel && cancel->cancelled()) throw TransportError("cancelled", true);
          return false;
        }
        // A failed download keeps its place: the run ends with its error, and no waiting large
        // body may start before the group is cancelled.
        struct Give {
          LargeBodies* bodies;
          ~Give() {
            if (bodies && std::uncaught_exceptions() == 0) bodies->give();
          }
        } give{largeAt[next] ? &large : nullptr};
        download(next, &group);
        return true;
      },
      [&] { group.cancel(); });
}

}  // namespace quorvelle
