/*
 * Hands each task to a waiting thread or a new one, and keeps a backlog just for tasks whose
 * thread could not be started. Worker fields and pool state change under mu_, while tasks run
 * without it. A Worker belongs to its thread, which deletes it after an idle timeout; if the
 * thread never started, submit deletes it.
 */
#include "base/http/worker_pool.h"

#include <algorithm>

#include "base/log.h"
#include "base/sched/detached.h"

namespace tolvane::base::http::internal {

WorkerPool& WorkerPool::shared() {
  static auto* pool = new WorkerPool();  // leaked: workers may outlive statics
  return *pool;
}

void WorkerPool::submit(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    // Taken off under the lock, so no other submit can choose this worker before it wakes.
    idle_.pop_back();
    w->task = std::move(task);
    w->hasTask = true;
    lock.unlock();
    w->cv.notify_one();
    return;
  }
  auto* w = new Worker();
  w->task = std::move(task);
  w->hasTask = true;
  ++threads_;
  lock.unlock();
  auto started = sched::startDetached("http worker", [this, w] { run(w); });
  if (!started) {
    // Out of threads: the task waits for a busy worker to come free.
    log::printf("http: {}", started.error().message());
    lock.lock();
    --threads_;
    backlog_.push_back(std::move(w->task));
    lock.unlock();
    delete w;
  }
}

void WorkerPool::run(Worker* w) {
  std::function<void()> task;
  {
    std::lock_guard lock(mu_);
    task = std::move(w->task);
    w->hasTask = false;
  }
  for (;;) {
    sched::runCatching("http worker", task);
    // Releases what the task captured now, instead of keeping it alive while the worker is idle.
    task = nullptr;
    std::unique_lock lock(mu_);
    if (!backlog_.empty()) {
      task = std::move(backlog_.front());
      backlog_.pop_front();
      continue;
    }
    idle_.push_back(w);
    const bool woke = w->cv.wait_for(lock, idleTimeout_, [w] { return w->hasTask; });
    if (!woke) {
      // After a timeout without a task, w is still listed, since submit removes a worker and sets
      // hasTask under one lock.
      idle_.erase(std::find(idle_.begin(), idle_.end(), w));
      --threads_;
      lock.unlock();
      delete w;
      return;
    }
    task = std::move(w->task);
    w->hasTask = false;
  }
}

void WorkerPool::setIdleTimeout(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  idleTimeout_ = d;
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

}  // namespace tolvane::base::http::internal
