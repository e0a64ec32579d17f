// The periodic engine: the shape of every background loop of the console
// (sweepers, retention, watchers, pollers, supervisors).
//
// An engine holds no thread. It waits on a timer of the shared Scheduler;
// when the timer fires, its work runs on the shared WorkerPool; when the
// work returns, the next timer is set. So a thousand idle engines cost a
// thousand map entries, and the threads of the pool only while work runs.
//
//   PeriodicEngine sweeper("auth: session sweeper", 15min,
//                          [](const Context& ctx) { sweepExpiredSessions(); });
//   sweeper.start();
//   ...
//   sweeper.stop(shutdownCtx);   // cancels the timer, waits for a sweep
//
// Runs follow a fixed rhythm, period after period from the start, like a
// ticker: a run that overruns one or more periods is followed at once by a
// single catch-up run, then the rhythm resumes. Two runs never overlap.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/sched/pool.h"
#include "base/sched/scheduler.h"

namespace tolvane::base::sched {

struct PeriodicOptions {
  // Run once at start, then each period; otherwise the first run comes one
  // period after the start.
  bool runAtStart = false;
};

class PeriodicEngine {
 public:
  // The work of one run. `ctx` ends when the engine is stopped: long work
  // passes it (or a context derived from it) to everything that blocks, so
  // a stop is not held up by it.
  using Work = std::function<void(const Context& ctx)>;

  // `name` prefixes the log line of a run that throws (the engine goes on
  // with the next period). A period below one nanosecond counts as one.
  PeriodicEngine(std::string name, Duration period, Work work, PeriodicOptions options = {},
                 Scheduler& scheduler = Scheduler::shared(), WorkerPool& pool = WorkerPool::shared());
  // Stops with no bound: waits for a run in progress to return.
  ~PeriodicEngine();
  PeriodicEngine(const PeriodicEngine&) = delete;
  PeriodicEngine& operator=(const PeriodicEngine&) = delete;

  // Sets the first timer (or starts the first run, with runAtStart). A
  // second call, or a call after stop, does nothing.
  void start();

  // Cancels the timer, ends the context of a run in progress and waits for
  // that run to return, at most until `ctx` ends. True when no run is in
  // progress any more (then none will ever start again); false when `ctx`
  // ended first, and the run finishes on its own. Calling it again waits
  // again. Never call it from the engine's own work.
  bool stop(const Context& ctx);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tolvane::base::sched
