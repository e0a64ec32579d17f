// The worker pool: threads for background work that grow on demand and
// leave when idle, so an idle console holds few threads however many
// engines, mails and watchers have landed.
//
// Every task gets an idle worker or a new thread of its own, so a task that
// blocks (a database sweep, a mail, a child process) never holds up another;
// a worker idle for longer than the pool's idle time ends.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace tolvane::base::sched {

struct WorkerPoolOptions {
  // Prefixes the log line of a task that throws, and names the threads.
  std::string name = "worker";
  // How long a worker waits for a task before it ends.
  Duration idleTimeout = std::chrono::seconds(60);
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolOptions options = {});
  // Runs the tasks already queued, then waits until every worker has ended.
  // Never call it from one of its tasks.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process-wide pool ("worker", idle for 60 s); never destroyed.
  static WorkerPool& shared();

  // Queues `task` for an idle worker, or starts a worker for it when none is
  // idle. What the task throws is logged ("<name>: uncaught exception: ...")
  // and dropped. When the system refuses a new thread the task waits for a
  // busy worker; only when the pool has no worker at all is it dropped and
  // the thread error returned. Costs a queue push under one lock, plus a
  // thread creation when no worker is idle.
  Result<> submit(std::function<void()> task);

  struct Stats {
    std::size_t threads = 0;  // workers alive, busy or idle
    std::size_t idle = 0;     // workers waiting for a task
    std::size_t queued = 0;   // tasks no worker has taken yet
  };
  // A snapshot (for tests and diagnostics).
  Stats stats() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane::base::sched
