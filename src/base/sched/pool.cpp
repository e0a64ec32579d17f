#include "base/sched/pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/sched/detached.h"

namespace tolvane::base::sched {

// Shared by the pool object and every worker, so a worker finishing its last
// task never touches freed memory, whatever the order of endings.
struct WorkerPool::Impl {
  explicit Impl(WorkerPoolOptions o) : options(std::move(o)) {}

  const WorkerPoolOptions options;
  mutable std::mutex mu;
  std::condition_variable work;   // a task was queued, or the pool closes
  std::condition_variable ended;  // a worker ended
  std::deque<std::function<void()>> tasks;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool closing = false;

  static void run(const std::shared_ptr<Impl>& self) {
    Impl& p = *self;
    std::unique_lock lock(p.mu);
    for (;;) {
      while (p.tasks.empty()) {
        if (p.closing) return p.leave();
        ++p.idle;
        const bool woke = p.work.wait_for(lock, p.options.idleTimeout,
                                          [&] { return !p.tasks.empty() || p.closing; });
        --p.idle;
        // A task queued while the wait timed out is still seen here: submit
        // counted this worker as idle and started nobody else for it.
        if (!woke) return p.leave();
      }
      auto task = std::move(p.tasks.front());
      p.tasks.pop_front();
      lock.unlock();
      runCatching(p.options.name, task);
      task = nullptr;  // captures go before the lock is taken again
      lock.lock();
    }
  }

  // The caller holds `mu`.
  void leave() {
    --threads;
    ended.notify_all();
  }
};

WorkerPool::WorkerPool(WorkerPoolOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(impl_->mu);
  impl_->closing = true;
  impl_->work.notify_all();
  impl_->ended.wait(lock, [&] { return impl_->threads == 0; });
}

WorkerPool& WorkerPool::shared() {
  static auto* pool = new WorkerPool();  // leaked: workers may outlive statics
  return *pool;
}

Result<> WorkerPool::submit(std::function<void()> task) {
  std::lock_guard lock(impl_->mu);
  impl_->tasks.push_back(std::move(task));
  // Every queued task needs an idle worker of its own, or a new one.
  if (impl_->tasks.size() <= impl_->idle) {
    impl_->work.notify_one();
    return {};
  }
  ++impl_->threads;
  auto started = startDetached(impl_->options.name, [self = impl_] { Impl::run(self); });
  if (started) return {};
  --impl_->threads;
  if (impl_->threads > 0) {
    log::printf("{}: {}; the task waits for a busy worker", impl_->options.name, started.error().message());
    return {};
  }
  impl_->tasks.pop_back();
  return fail(started.error());
}

WorkerPool::Stats WorkerPool::stats() const {
  std::lock_guard lock(impl_->mu);
  return Stats{impl_->threads, impl_->idle, impl_->tasks.size()};
}

}  // namespace tolvane::base::sched
