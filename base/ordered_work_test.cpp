/*
 * Tests forEachInOrder: every index runs once without exceeding the thread count, a false return
 * ends the walk there, and the first exception calls stop once and is rethrown after running items
 * finished.
 */
#include "base/ordered_work.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace quorvelle::base {
namespace {

TEST(OrderedWorkTest, EveryItemRunsWithNoMoreThreadsAtOnceThanAsked) {
  for (size_t workers : {1u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    std::mutex lock;
    std::vector<size_t> started;
    std::atomic<size_t> running{0};
    std::atomic<size_t> most{0};
    forEachInOrder(20, workers, [&](size_t i) {
      const size_t now = ++running;
      // Raises most to the current concurrency. compare_exchange_weak reloads seen on failure, so
      // the loop ends once most is at least now.
      for (size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      {
        std::lock_guard<std::mutex> hold(lock);
        started.push_back(i);
      }
      --running;
      return true;
    });
    EXPECT_LE(most.load(), workers);
    std::vector<size_t> all(20);
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    // Threads finish out of order, so only the sorted indices are compared.
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, all);
  }
}

TEST(OrderedWorkTest, AnItemThatSaysNoEndsTheWalkThere) {
  std::vector<size_t> started;
  // One worker runs on the calling thread, so started needs no lock and records exact order.
  forEachInOrder(10, 1, [&](size_t i) {
    started.push_back(i);
    return i != 3;
  });
  EXPECT_EQ(started, (std::vector<size_t>{0, 1, 2, 3}));
}

// Items 0 and 1 run until they are stopped; item 2 fails. No fourth item starts, the running ones
// are stopped once, and the failure comes out after they ended.
TEST(OrderedWorkTest, TheFirstFailureStopsTheRestAndIsRethrown) {
  std::mutex lock;
  std::condition_variable changed;
  bool stopped = false;     // guarded by lock
  int stops = 0;            // guarded by lock
  std::set<size_t> started; // guarded by lock
  std::atomic<int> ended{0};
  try {
    forEachInOrder(
        10, 3,
        [&](size_t i) {
          std::unique_lock<std::mutex> hold(lock);
          started.insert(i);
          if (i == 2) throw std::runtime_error("item 2");
          // Items 0 and 1 block here with the lock released until stop sets stopped. Without stop
          // they would wait forever.
          changed.wait(hold, [&] { return stopped; });
          ++ended;
          return true;
        },
        [&] {
          std::lock_guard<std::mutex> hold(lock);
          stopped = true;
          ++stops;
          changed.notify_all();
        });
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "item 2");
  }
  // Three workers take 0, 1 and 2. Two of them block and the third throws, so index 3 never
  // starts.
  EXPECT_EQ(started, (std::set<size_t>{0, 1, 2}));
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(ended.load(), 2) << "joined before the failure came out";
}

}  // namespace
}  // namespace quorvelle::base
