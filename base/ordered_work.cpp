#include "base/ordered_work.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvelle::base {

void forEachInOrder(size_t count, size_t workers, const std::function<bool(size_t index)>& work,
                    const std::function<void()>& stop) {
  std::mutex lock;
  size_t next = 0;             // guarded by lock
  bool ended = false;          // guarded by lock: an item failed, or a thread could not start
  std::exception_ptr failure;  // guarded by lock
  auto end = [&](std::exception_ptr error) {
    {
      std::lock_guard<std::mutex> hold(lock);
      ended = true;
      if (!error || failure) return;
      failure = error;
    }
    if (stop) stop();
  };
  auto worker = [&] {
    for (;;) {
      size_t index;
      {
        std::lock_guard<std::mutex> hold(lock);
        if (ended || next == count) return;
        index = next++;
      }
      try {
        if (!work(index)) return end(nullptr);
      } catch (...) {
        return end(std::current_exception());
      }
    }
  };

  const size_t threads = std::min(std::max<size_t>(workers, 1), count);
  if (threads <= 1) {
    worker();
  } else {
    std::vector<std::jthread> running;
    running.reserve(threads);
    try {
      for (size_t i = 0; i < threads; ++i) running.emplace_back(worker);
    } catch (...) {
      end(std::current_exception());  // the threads already started are joined on the way out
    }
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvelle::base
