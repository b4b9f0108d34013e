/*
 * Tests the main-thread abstraction two ways. ManualMainThread is driven by hand against a virtual
 * clock; AsioMainThread runs on a real thread of the test. A last test covers WorkerPool. The
 * manual tests fix timer order, when posted jobs run and how cancelling behaves. The asio tests
 * check results against real time, waiting on a condition variable.
 */
#include "quorvelle/service/main_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/manual_main_thread.h"

namespace quorvelle {
namespace {

using namespace std::chrono_literals;

TEST(ManualMainThreadTest, TimersRunInDueOrderWithTheClockAtTheirDueTime) {
  ManualMainThread main;
  std::vector<std::string> ran;
  auto note = [&](const std::string& name) {
    return [&, name] { ran.push_back(name + "@" + std::to_string(main.now().count())); };
  };
  main.after(300ms, note("c"));
  main.after(100ms, note("a1"));
  main.after(200ms, [&] {
    ran.push_back("b@" + std::to_string(main.now().count()));
    main.post(note("posted-by-b"));
    main.after(0ms, note("zero-after-b"));
    main.after(60ms, note("b+60"));
  });
  main.after(100ms, note("a2"));  // same due time: creation order decides
  auto cancelled = main.after(150ms, note("cancelled"));
  // This timer is due at 150ms and never runs. The second cancel below must be harmless.
  cancelled->cancel();
  cancelled->cancel();

  // Tracing: a1 and a2 run at 100 and b runs at 200. b's posted job and its 0ms timer also run at
  // 200, while b+60 is due at 260 and c at 300, which leaves two timers pending at 250.
  main.advance(250ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"a1@100", "a2@100", "b@200", "posted-by-b@200", "zero-after-b@200"}));
  EXPECT_EQ(main.now(), 250ms);
  EXPECT_EQ(main.pendingTimers(), 2u);

  ran.clear();
  main.advance(50ms);
  EXPECT_EQ(ran, (std::vector<std::string>{"b+60@260", "c@300"}));
  EXPECT_EQ(main.pendingTimers(), 0u);
}

TEST(ManualMainThreadTest, PostedJobsRunOnlyWhenAskedAndInOrder) {
  ManualMainThread main;
  std::vector<int> ran;
  main.post([&] {
    ran.push_back(1);
    main.post([&] { ran.push_back(3); });
  });
  main.post([&] { ran.push_back(2); });
  EXPECT_TRUE(ran.empty());
  // The count of 3 includes the job posted while runPending was running.
  EXPECT_EQ(main.runPending(), 3u);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(main.isCurrent());

  std::atomic<bool> otherIsCurrent{true};
  std::thread other([&] {
    otherIsCurrent = main.isCurrent();
    main.post([&] { ran.push_back(4); });
  });
  // The job posted from another thread runs only through runUntil, which keeps running jobs until
  // the predicate holds or the time runs out.
  EXPECT_TRUE(main.runUntil([&] { return ran.size() == 4; }, 10s));
  other.join();
  EXPECT_FALSE(otherIsCurrent);
  // The result is false when the predicate never becomes true within the time.
  EXPECT_FALSE(main.runUntil([] { return false; }, 20ms));
}

TEST(ManualMainThreadTest, CancelAfterTheThreadIsGoneIsHarmless) {
  std::shared_ptr<TimerHandle> handle;
  {
    ManualMainThread main;
    handle = main.after(1s, [] {});
  }
  // The handle outlives the thread it came from, and cancelling it must not touch freed state.
  handle->cancel();
}

// The asio loop runs on a thread of the test, which plays the app's main thread.
class AsioMainThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // run() blocks, so it gets a thread of its own. TearDown stops the loop so that join can
    // return.
    runner = std::thread([this] { main.run(); });
  }
  void TearDown() override {
    main.stop();
    runner.join();
  }

  template <typename Predicate>
  bool waitFor(Predicate done, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> hold(lock);
    // When the time runs out, wait_for with a predicate returns the predicate's current value.
    return changed.wait_for(hold, timeout, done);
  }
  void record(const std::string& what) {
    {
      std::lock_guard<std::mutex> hold(lock);
      ran.push_back(what);
    }
    changed.notify_all();
  }

  AsioMainThread main;
  std::thread runner;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> ran;  // guarded by lock
};

TEST_F(AsioMainThreadTest, PostRunsOnTheLoopThreadInOrder) {
  // The test's own thread is not the one inside run().
  EXPECT_FALSE(main.isCurrent());
  for (int i = 0; i < 3; ++i) {
    main.post([this, i] { record(std::to_string(i) + (main.isCurrent() ? "main" : "other")); });
  }
  ASSERT_TRUE(waitFor([&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"0main", "1main", "2main"}));
}

TEST_F(AsioMainThreadTest, TimersFireByDelayAndCancelledOnesNever) {
  auto start = std::chrono::steady_clock::now();
  main.after(80ms, [this] { record("late"); });
  main.after(20ms, [this] { record("early"); });
  auto cancelled = main.after(40ms, [this] { record("cancelled"); });
  cancelled->cancel();
  // Cancelled on the loop thread itself, as the service does.
  std::shared_ptr<TimerHandle> fromLoop = main.after(30ms, [this] { record("cancelled on the loop"); });
  main.post([fromLoop] { fromLoop->cancel(); });

  ASSERT_TRUE(waitFor([&] { return ran.size() >= 2; }));
  // At least two entries means late has fired, and it fires only after 80ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
  // The extra wait gives the two cancelled timers, due at 40ms and 30ms, time to show up if they
  // were to fire.
  std::this_thread::sleep_for(100ms);
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(ran, (std::vector<std::string>{"early", "late"}));
}

TEST(WorkerPoolTest, RunsJobsOffTheCallingThreadAndJoinWaits) {
  std::atomic<int> done{0};
  std::atomic<bool> sameThread{false};
  auto caller = std::this_thread::get_id();
  {
    WorkerPool pool(3);
    for (int i = 0; i < 6; ++i) {
      pool.post([&] {
        if (std::this_thread::get_id() == caller) sameThread = true;
        std::this_thread::sleep_for(5ms);
        ++done;
      });
    }
  }
  // The pool's destructor joins at the end of the block, so all six jobs are done here.
  EXPECT_EQ(done.load(), 6);
  EXPECT_FALSE(sameThread);
}

}  // namespace
}  // namespace quorvelle
