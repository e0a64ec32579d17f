#include "base/sched/periodic.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "base/log.h"
#include "base/sched/detached.h"

namespace tolvane::base::sched {

// Shared with the timer callback and the pool task, which may outlive a
// stop that gave up waiting.
struct PeriodicEngine::State {
  State(std::string n, Duration p, Work w, PeriodicOptions o, Scheduler& s, WorkerPool& wp)
      : name(std::move(n)), period(std::max(p, Duration(1))), work(std::move(w)), options(o), scheduler(s), pool(wp) {}

  const std::string name;
  const Duration period;
  const Work work;
  const PeriodicOptions options;
  Scheduler& scheduler;
  WorkerPool& pool;

  std::mutex mu;
  std::condition_variable cv;  // `running` went false
  bool started = false;
  bool stopping = false;
  bool running = false;  // a run was handed to the pool and has not returned
  std::optional<TimerID> timer;
  Clock::time_point due;  // the tick of the next or current run
  Context runCtx = Context::background();
  CancelFunc cancelRuns;

  // Sets the timer for the tick `tick`, firing at `when`. Holds `mu`.
  static void arm(const std::shared_ptr<State>& self, Clock::time_point tick, Clock::time_point when) {
    self->due = tick;
    self->timer = self->scheduler.schedule(when, [self] { fire(self); });
  }

  // The timer after a run: the next tick of the rhythm, or at once for one
  // catch-up run when the last run overran. Holds `mu`.
  static void armNext(const std::shared_ptr<State>& self) {
    const Clock::time_point now = self->scheduler.now();
    const Clock::time_point next = self->due + self->period;
    if (next > now) return arm(self, next, next);
    // The latest tick not after now, so the rhythm resumes after the
    // catch-up run.
    const auto missed = (now - self->due) / self->period;
    arm(self, self->due + self->period * missed, now);
  }

  // On the scheduler's thread: hand the run to the pool.
  static void fire(const std::shared_ptr<State>& self) {
    {
      std::lock_guard lock(self->mu);
      self->timer.reset();
      if (self->stopping) return;
      self->running = true;
    }
    dispatch(self);
  }

  // `running` is already set.
  static void dispatch(const std::shared_ptr<State>& self) {
    auto submitted = self->pool.submit([self] { runOnce(self); });
    if (submitted) return;
    log::printf("{}: cannot run: {}", self->name, submitted.error().message());
    {
      std::lock_guard lock(self->mu);
      self->running = false;
      if (!self->stopping) armNext(self);
    }
    self->cv.notify_all();
  }

  // On a worker of the pool.
  static void runOnce(const std::shared_ptr<State>& self) {
    Context ctx = Context::background();
    {
      std::lock_guard lock(self->mu);
      ctx = self->runCtx;
    }
    if (!ctx.done()) runCatching(self->name, [&] { self->work(ctx); });
    {
      std::lock_guard lock(self->mu);
      self->running = false;
      if (!self->stopping) armNext(self);
    }
    self->cv.notify_all();
  }
};

PeriodicEngine::PeriodicEngine(std::string name, Duration period, Work work, PeriodicOptions options,
                               Scheduler& scheduler, WorkerPool& pool)
    : state_(std::make_shared<State>(std::move(name), period, std::move(work), options, scheduler, pool)) {}

PeriodicEngine::~PeriodicEngine() { stop(Context::background()); }

void PeriodicEngine::start() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->started || state_->stopping) return;
    state_->started = true;
    std::tie(state_->runCtx, state_->cancelRuns) = withCancel(Context::background());
    const Clock::time_point now = state_->scheduler.now();
    if (!state_->options.runAtStart) return State::arm(state_, now + state_->period, now + state_->period);
    state_->due = now;
    state_->running = true;
  }
  State::dispatch(state_);
}

bool PeriodicEngine::stop(const Context& ctx) {
  std::optional<TimerID> timer;
  CancelFunc cancelRuns;
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    timer = std::exchange(state_->timer, std::nullopt);
    cancelRuns = state_->cancelRuns;
  }
  // A timer already firing finds `stopping` set and does nothing.
  if (timer) state_->scheduler.cancel(*timer);
  cancelRuns();
  // Registered before the lock is taken: an ended context runs the
  // callback at once, on this thread.
  auto woken = ctx.onDone([s = state_] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return !state_->running || ctx.done(); });
  return !state_->running;
}

}  // namespace tolvane::base::sched
