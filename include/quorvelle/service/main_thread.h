// The app's main thread as the update service sees it: a place to post jobs and to run a job
// after a delay. The service is confined to it; background work hands results back through post.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quorvelle {

class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  // Any thread. Once it returns on the main thread, the job will not start; from another thread
  // the job may already be running. Cancelling twice, or after the job ran, does nothing.
  virtual void cancel() = 0;
};

class MainThread {
 public:
  virtual ~MainThread() = default;
  // Any thread. Jobs run on the main thread one at a time, in the order they were posted.
  virtual void post(std::function<void()> job) = 0;
  // Any thread. Runs `job` on the main thread once `delay` has passed, unless cancelled first.
  virtual std::shared_ptr<TimerHandle> after(std::chrono::milliseconds delay, std::function<void()> job) = 0;
  // Whether the calling thread is the main thread.
  virtual bool isCurrent() const = 0;
};

// The main thread of an app on this platform: an event loop that the app's main thread runs.
class AsioMainThread : public MainThread {
 public:
  AsioMainThread();
  ~AsioMainThread() override;
  AsioMainThread(const AsioMainThread&) = delete;
  AsioMainThread& operator=(const AsioMainThread&) = delete;

  // Runs jobs on the calling thread, which becomes the main thread, until stop(). Blocks.
  void run();
  // Any thread. run() returns soon after; jobs not yet run stay queued for a later run().
  void stop();

  void post(std::function<void()> job) override;
  std::shared_ptr<TimerHandle> after(std::chrono::milliseconds delay, std::function<void()> job) override;
  bool isCurrent() const override;

 private:
  struct Loop;
  std::shared_ptr<Loop> loop_;  // timer handles hold it weakly
};

// A few background threads for the blocking work of the client. The destructor waits for the
// jobs that are running or queued.
class WorkerPool {
 public:
  explicit WorkerPool(size_t threads = 2);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Any thread.
  void post(std::function<void()> job);
  // Waits for every job posted so far and stops the threads; later posts are dropped.
  void join();

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace quorvelle
