// Threads for handlers. Internal to src/base/http.
//
// Apart from the shared background pool (base/sched/pool.h) because
// handlers are latency-bound: each idle worker waits on a signal of its own,
// so a new connection wakes exactly one, the most recently idle, instead of
// whichever the kernel picks.
//
// A task goes to an idle worker or, when none is idle, to a new thread, so a
// handler that blocks never holds up another. The most recently idle worker
// is woken first (its stack and caches are warm); a worker idle for the idle
// timeout ends, so a quiet process keeps no handler threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace tolvane::base::http::internal {

class WorkerPool {
 public:
  // The pool every server of the process shares.
  static WorkerPool& shared();

  // Runs `task` on a worker thread: one wake-up of an idle worker, or a new
  // thread. A task that throws is logged ("http worker: uncaught exception:
  // ...") and the worker goes on. When no thread can be started the task
  // waits for the next worker to come free.
  void submit(std::function<void()> task);

  // How long an idle worker waits for a task before it ends (default 5 s).
  void setIdleTimeout(std::chrono::milliseconds d);
  // Workers alive now, busy or idle.
  std::size_t threads() const;

 private:
  struct Worker {
    std::condition_variable cv;
    std::function<void()> task;
    bool hasTask = false;
  };

  WorkerPool() = default;
  void run(Worker* w);

  mutable std::mutex mu_;
  std::vector<Worker*> idle_;  // a stack: the last to go idle is woken first
  std::deque<std::function<void()>> backlog_;
  std::size_t threads_ = 0;
  std::chrono::milliseconds idleTimeout_{5000};
};

}  // namespace tolvane::base::http::internal
