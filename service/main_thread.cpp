#include "service/main_thread.h"

#include <asio.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace quorvelle {

// ---- AsioMainThread ----

struct AsioMainThread::Loop {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> keepAlive{context.get_executor()};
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
  if (loop_->context.stopped()) loop_->context.restart();
  loop_->context.run();
  loop_->runner.store(std::thread::id{});
}

void AsioMainThread::stop() { loop_->context.stop(); }

void AsioMainThread::post(std::function<void()> job) { asio::post(loop_->context, std::move(job)); }

std::shared_ptr<TimerHandle> AsioMainThread::after(std::chrono::milliseconds delay, std::function<void()> job) {
  auto timer = std::make_shared<asio::steady_timer>(loop_->context);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto handle = std::make_shared<AsioTimer>(std::shared_ptr<asio::io_context>(loop_, &loop_->context), timer, cancelled);
  // Arming happens on the loop, as every other touch of the timer does.
  asio::post(loop_->context, [timer, cancelled, delay, job = std::move(job)]() mutable {
    if (cancelled->load()) return;
    timer->expires_after(delay);
    timer->async_wait([timer, cancelled, job = std::move(job)](const asio::error_code& error) {
      if (error || cancelled->exchange(true)) return;
      job();
    });
  });
  return handle;
}

bool AsioMainThread::isCurrent() const { return loop_->runner.load() == std::this_thread::get_id(); }

// ---- ManualMainThread ----

struct ManualMainThread::State {
  struct Due {
    std::chrono::milliseconds at;
    uint64_t order;
    friend bool operator<(const Due& a, const Due& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; }
  };

  std::mutex lock;
  std::condition_variable arrived;
  // Guarded by lock:
  std::deque<std::function<void()>> jobs;
  std::map<Due, std::function<void()>> timers;
  std::chrono::milliseconds now{0};
  uint64_t nextOrder = 0;

  std::function<void()> takeJob() {
    std::lock_guard<std::mutex> hold(lock);
    if (jobs.empty()) return {};
    auto job = std::move(jobs.front());
    jobs.pop_front();
    return job;
  }

  // The first timer due by `until`, removed, with the clock moved to its due time.
  std::function<void()> takeDue(std::chrono::milliseconds until) {
    std::lock_guard<std::mutex> hold(lock);
    if (timers.empty() || timers.begin()->first.at > until) return {};
    auto entry = timers.extract(timers.begin());
    if (entry.key().at > now) now = entry.key().at;
    return std::move(entry.mapped());
  }
};

namespace {

class ManualTimer : public TimerHandle {
 public:
  explicit ManualTimer(std::function<void()> cancelAction) : cancelAction_(std::move(cancelAction)) {}
  void cancel() override {
    if (cancelAction_) std::exchange(cancelAction_, {})();
  }

 private:
  std::function<void()> cancelAction_;
};

}  // namespace

ManualMainThread::ManualMainThread() : owner_(std::this_thread::get_id()), state_(std::make_shared<State>()) {}

void ManualMainThread::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->jobs.push_back(std::move(job));
  }
  state_->arrived.notify_all();
}

std::shared_ptr<TimerHandle> ManualMainThread::after(std::chrono::milliseconds delay, std::function<void()> job) {
  State::Due due{};
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    due = State::Due{state_->now + delay, state_->nextOrder++};
    state_->timers.emplace(due, std::move(job));
  }
  std::weak_ptr<State> weak = state_;
  return std::make_shared<ManualTimer>([weak, due] {
    if (auto state = weak.lock()) {
      std::lock_guard<std::mutex> hold(state->lock);
      state->timers.erase(due);
    }
  });
}

bool ManualMainThread::isCurrent() const { return std::this_thread::get_id() == owner_; }

size_t ManualMainThread::runPending() {
  size_t ran = 0;
  while (auto job = state_->takeJob()) {
    job();
    ++ran;
  }
  return ran;
}

void ManualMainThread::advance(std::chrono::milliseconds step) {
  std::chrono::milliseconds until;
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    until = state_->now + step;
  }
  runPending();
  while (auto job = state_->takeDue(until)) {
    job();
    runPending();
  }
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->now = until;
}

bool ManualMainThread::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    runPending();
    if (done()) return true;
    std::unique_lock<std::mutex> hold(state_->lock);
    if (!state_->arrived.wait_until(hold, deadline, [this] { return !state_->jobs.empty(); })) {
      hold.unlock();
      return done();
    }
  }
}

std::chrono::milliseconds ManualMainThread::now() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->now;
}

size_t ManualMainThread::pendingTimers() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->timers.size();
}

// ---- WorkerPool ----

struct WorkerPool::Pool {
  explicit Pool(size_t threads) : pool(threads) {}
  asio::thread_pool pool;
};

WorkerPool::WorkerPool(size_t threads) : pool_(std::make_unique<Pool>(threads == 0 ? 1 : threads)) {}

WorkerPool::~WorkerPool() { join(); }

void WorkerPool::post(std::function<void()> job) { asio::post(pool_->pool, std::move(job)); }

void WorkerPool::join() { pool_->pool.join(); }

}  // namespace quorvelle
