// The background scheduler: one thread that fires timers, shared by every
// engine and every context deadline of the process, so timers cost an entry
// in a map rather than a sleeping thread each.
//
// A timer's callback runs on the scheduler's thread, one at a time, in
// deadline order. Callbacks must be short and must not block: they flip a
// flag, end a context, or hand real work to a WorkerPool. A slow callback
// delays every other timer of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"

namespace tolvane::base::sched {

// Names one scheduled timer; 0 is never used.
using TimerID = std::uint64_t;

class Scheduler {
 public:
  // A scheduler of its own (tests, tools). Its thread starts with the first
  // timer. Most code uses `shared()`.
  Scheduler();
  // Drops the timers not yet fired and ends the thread, after the callback
  // in progress (if any) returns. Never call it from one of its callbacks.
  virtual ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The process-wide scheduler; never destroyed.
  static Scheduler& shared();

  // The clock that timers are set against (steady; tests may substitute).
  virtual Clock::time_point now() const;

  // Runs `fire` on the scheduler's thread once `when` has come (at once when
  // it already has). What `fire` throws is logged and dropped. Costs a map
  // insertion under one lock, and a wake of the thread only when the new
  // timer is the earliest. When the thread cannot be started the timer
  // waits, the failure is logged, and the next call tries again.
  virtual TimerID schedule(Clock::time_point when, std::function<void()> fire);

  // Removes a timer that has not begun to fire; true when it was removed
  // (its callback will never run, and is destroyed before this returns).
  // False for a timer that fired, is firing right now, or is unknown: the
  // caller's own state must tell a late callback that it is not wanted.
  virtual bool cancel(TimerID id);

  // Timers waiting to fire (for tests and diagnostics).
  std::size_t pending() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvane::base::sched
