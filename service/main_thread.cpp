/*
 * Runs the service's main loop on asio. AsioMainThread drives one io_context on whichever thread
 * calls run(), until stop(), and offers post for jobs and after for cancellable timers. WorkerPool
 * wraps an asio thread_pool for work off that thread. The loop state lives in a shared Loop, so
 * timer handles can outlive the AsioMainThread.
 */
#include "quorvelle/service/main_thread.h"

#include <asio.hpp>

#include <atomic>
#include <thread>
#include <utility>

namespace quorvelle {

// ---- AsioMainThread ----

struct AsioMainThread::Loop {
  asio::io_context context;
  // The work guard keeps run() from returning when the queue empties; only stop() ends it.
  asio::executor_work_guard<asio::io_context::executor_type> keepAlive{context.get_executor()};
  // The id of the thread inside run(), reset to the default id afterwards. isCurrent reads it from
  // any thread.
  std::atomic<std::thread::id> runner{};
};

namespace {

class AsioTimer : public TimerHandle {
 public:
  AsioTimer(std::weak_ptr<asio::io_context> loop, std::shared_ptr<asio::steady_timer> timer,
            std::shared_ptr<std::atomic<bool>> cancelled)
      : loop_(std::move(loop)), timer_(std::move(timer)), cancelled_(std::move(cancelled)) {}

  void cancel() override {
    // The flag alone keeps the job from starting; cancelling the asio timer frees the wait early.
    if (cancelled_->exchange(true)) return;
    auto loop = loop_.lock();
    if (!loop) return;
    // asio timers are not thread-safe, so the cancel itself always happens on the loop.
    asio::post(*loop, [timer = timer_] { timer->cancel(); });
  }

 private:
  std::weak_ptr<asio::io_context> loop_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace

AsioMainThread::AsioMainThread() : loop_(std::make_shared<Loop>()) {}

AsioMainThread::~AsioMainThread() = default;

void AsioMainThread::run() {
  loop_->runner.store(std::this_thread::get_id());
  // An io_context that was stopped must be restarted, or run() returns at once.
  if (loop_->context.stopped()) loop_->context.restart();
  loop_->context.run();
  loop_->runner.store(std::thread::id{});
}

void AsioMainThread::stop() { loop_->context.stop(); }

void AsioMainThread::post(std::function<void()> job) { asio::post(loop_->context, std::move(job)); }

std::shared_ptr<TimerHandle> AsioMainThread::after(std::chrono::milliseconds delay, std::function<void()> job) {
  auto timer = std::make_shared<asio::steady_timer>(loop_->context);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The aliasing constructor shares ownership of the whole Loop while pointing at its context, so
  // the handle's weak_ptr expires only when the Loop is destroyed.
  auto handle = std::make_shared<AsioTimer>(std::shared_ptr<asio::io_context>(loop_, &loop_->context), timer, cancelled);
  // Arming happens on the loop, as every other touch of the timer does.
  asio::post(loop_->context, [timer, cancelled, delay, job = std::move(job)]() mutable {
    if (cancelled->load()) return;
    timer->expires_after(delay);
    timer->async_wait([timer, cancelled, job = std::move(job)](const asio::error_code& error) {
      // Setting the flag here marks the timer as fired, so a later cancel returns early and never
      // posts.
      if (error || cancelled->exchange(true)) return;
      job();
    });
  });
  return handle;
}

bool AsioMainThread::isCurrent() const { return loop_->runner.load() == std::this_thread::get_id(); }

// ---- WorkerPool ----

struct WorkerPool::Pool {
  explicit Pool(size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

// A request for zero threads is turned into one.
WorkerPool::WorkerPool(size_t threads) : pool_(std::make_unique<Pool>(threads == 0 ? 1 : threads)) {}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::post(std::function<void()> job) { asio::post(pool_->pool, std::move(job)); }

void WorkerPool::join() { pool_->pool.join(); }

}  // namespace quorvelle
