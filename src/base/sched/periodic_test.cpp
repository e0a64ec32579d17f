#include "base/sched/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/sched/test_support.h"

namespace tolvane::base::sched {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Gate;

// A scheduler whose clock and timers the test moves by hand.
class ManualScheduler : public Scheduler {
 public:
  Clock::time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  TimerID schedule(Clock::time_point when, std::function<void()> fire) override {
    std::lock_guard lock(mu_);
    const TimerID id = next_++;
    timers_.emplace(id, Timer{when, std::move(fire)});
    return id;
  }
  bool cancel(TimerID id) override {
    std::lock_guard lock(mu_);
    return timers_.erase(id) > 0;
  }

  void set(Clock::time_point t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // The deadline of the only timer waiting, or nothing.
  std::optional<Clock::time_point> waiting() const {
    std::lock_guard lock(mu_);
    if (timers_.size() != 1) return std::nullopt;
    return timers_.begin()->second.when;
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return timers_.size();
  }
  // Moves the clock to the waiting timer's deadline and fires it.
  void fireNext() {
    std::function<void()> fire;
    {
      std::lock_guard lock(mu_);
      ASSERT_EQ(timers_.size(), 1u);
      auto it = timers_.begin();
      if (now_ < it->second.when) now_ = it->second.when;
      fire = std::move(it->second.fire);
      timers_.erase(it);
    }
    fire();
  }

 private:
  struct Timer {
    Clock::time_point when;
    std::function<void()> fire;
  };
  mutable std::mutex mu_;
  Clock::time_point now_ = Clock::time_point() + 1000h;
  std::map<TimerID, Timer> timers_;
  TimerID next_ = 1;
};

// Counts runs and lets a test wait for the next one.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  void add() {
    std::lock_guard lock(mu);
    ++count;
    cv.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return count >= n; });
  }
  int get() {
    std::lock_guard lock(mu);
    return count;
  }
};

TEST(PeriodicEngine, KeepsAFixedRhythmWithOneCatchUpAfterAnOverrun) {
  ManualScheduler clock;
  WorkerPool pool;
  const auto t0 = clock.now();
  const Duration p = 10min;
  Runs runs;
  Duration overrun{};  // how far a run moves the clock, as if it took that long
  PeriodicEngine engine(
      "test", p,
      [&](const Context&) {
        if (overrun > Duration::zero()) clock.set(clock.now() + overrun);
        runs.add();
      },
      {}, clock, pool);
  engine.start();
  engine.start();  // ignored
  ASSERT_EQ(clock.count(), 1u);
  EXPECT_EQ(clock.waiting(), t0 + p);  // the first run comes one period in
  EXPECT_EQ(runs.get(), 0);

  struct Step {
    const char* name;
    Duration overrun;
    Clock::time_point next;  // the timer set after the run
  };
  const Step steps[] = {
      {"on time", {}, t0 + 2 * p},
      {"a short run keeps the rhythm", 3min, t0 + 3 * p},
      // Ends at 5.5p: the ticks of 4p and 5p went by, one catch-up at once.
      {"an overrun of two periods", 2 * p + 5min, t0 + 5 * p + 5min},
      {"the catch-up run is back on the rhythm", {}, t0 + 6 * p},
  };
  int n = 0;
  for (const auto& s : steps) {
    overrun = s.overrun;
    clock.fireNext();
    ASSERT_TRUE(runs.waitFor(++n)) << s.name;
    ASSERT_TRUE(eventually([&] { return clock.count() == 1; })) << s.name;
    EXPECT_EQ(clock.waiting(), s.next) << s.name;
  }
  EXPECT_TRUE(engine.stop(Context::background()));
  EXPECT_EQ(clock.count(), 0u);
}

TEST(PeriodicEngine, RunAtStartRunsAtOnceThenEachPeriod) {
  ManualScheduler clock;
  WorkerPool pool;
  const auto t0 = clock.now();
  Runs runs;
  PeriodicEngine engine("test", 6h, [&](const Context&) { runs.add(); }, {.runAtStart = true}, clock, pool);
  engine.start();
  ASSERT_TRUE(runs.waitFor(1));
  ASSERT_TRUE(eventually([&] { return clock.count() == 1; }));
  EXPECT_EQ(clock.waiting(), t0 + 6h);
  EXPECT_TRUE(engine.stop(Context::background()));
}

TEST(PeriodicEngine, StopBeforeTheFirstRunCancelsTheTimerForGood) {
  ManualScheduler clock;
  WorkerPool pool;
  Runs runs;
  PeriodicEngine engine("test", 1h, [&](const Context&) { runs.add(); }, {}, clock, pool);
  engine.start();
  ASSERT_EQ(clock.count(), 1u);
  EXPECT_TRUE(engine.stop(Context::background()));
  EXPECT_EQ(clock.count(), 0u);
  engine.start();  // a stopped engine stays stopped
  EXPECT_EQ(clock.count(), 0u);
  EXPECT_EQ(runs.get(), 0);
}

TEST(PeriodicEngine, ATimerFiringAfterStopRunsNothing) {
  // The scheduler could not take the timer back: it was already firing.
  struct LateScheduler : ManualScheduler {
    bool cancel(TimerID) override { return false; }
  } clock;
  WorkerPool pool;
  Runs runs;
  PeriodicEngine engine("test", 1h, [&](const Context&) { runs.add(); }, {}, clock, pool);
  engine.start();
  EXPECT_TRUE(engine.stop(Context::background()));
  clock.fireNext();
  EXPECT_TRUE(engine.stop(Context::background()));
  EXPECT_EQ(runs.get(), 0);
  EXPECT_EQ(clock.count(), 0u);
}

TEST(PeriodicEngine, StopEndsTheContextOfTheRunInProgressAndWaitsForIt) {
  WorkerPool pool;
  Gate inside;
  std::atomic<bool> sawEnd{false}, returned{false};
  PeriodicEngine engine(
      "test", 1h,
      [&](const Context& ctx) {
        inside.open();
        ctx.wait();  // work that honours its context
        sawEnd = ctx.err().has_value() && ctx.err()->isOrWraps(errContextCanceled);
        returned = true;
      },
      {.runAtStart = true}, Scheduler::shared(), pool);
  engine.start();
  ASSERT_TRUE(inside.wait());
  auto [ctx, cancel] = withTimeout(Context::background(), 30s);
  EXPECT_TRUE(engine.stop(ctx));
  cancel();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(sawEnd.load());
}

TEST(PeriodicEngine, StopIsBoundedByItsContext) {
  WorkerPool pool;
  Gate inside, release;
  std::atomic<bool> returned{false};
  PeriodicEngine engine(
      "test", 1h,
      [&](const Context&) {  // work that ignores its context
        inside.open();
        release.wait();
        returned = true;
      },
      {.runAtStart = true}, Scheduler::shared(), pool);
  engine.start();
  ASSERT_TRUE(inside.wait());

  auto [ended, cancel] = withCancel(Context::background());
  cancel();
  EXPECT_FALSE(engine.stop(ended));  // gives up at once
  auto [soon, cancelSoon] = withTimeout(Context::background(), 5ms);
  EXPECT_FALSE(engine.stop(soon));  // gives up when the deadline passes
  cancelSoon();
  EXPECT_FALSE(returned.load());

  release.open();
  EXPECT_TRUE(engine.stop(Context::background()));
  EXPECT_TRUE(returned.load());
}

TEST(PeriodicEngine, ARunThatThrowsIsLoggedAndTheNextOneComes) {
  testing::LogLines log;
  ManualScheduler clock;
  WorkerPool pool;
  Runs runs;
  PeriodicEngine engine(
      "audit: retention sweeper", 1h,
      [&](const Context&) {
        runs.add();
        if (runs.get() == 1) throw std::runtime_error("disk on fire");
      },
      {.runAtStart = true}, clock, pool);
  engine.start();
  ASSERT_TRUE(runs.waitFor(1));
  ASSERT_TRUE(eventually([&] { return clock.count() == 1; }));
  EXPECT_TRUE(log.has("audit: retention sweeper: uncaught exception: disk on fire"));
  clock.fireNext();
  EXPECT_TRUE(runs.waitFor(2));
  EXPECT_TRUE(engine.stop(Context::background()));
}

TEST(PeriodicEngine, NoWakeIsLostWhenStopRacesTimersAndRuns) {
  // A period of a microsecond on the real scheduler: timers fire and runs
  // end all the time, so stops land in every gap between them. Every stop
  // must return, runs must never overlap, and none may start after a stop.
  WorkerPool pool({.name = "worker", .idleTimeout = 1ms});
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> inRun{0}, overlaps{0}, runs{0};
    std::atomic<bool> stopped{false}, lateRun{false};
    PeriodicEngine engine(
        "test", 1us,
        [&](const Context&) {
          if (stopped) lateRun = true;
          if (++inRun > 1) ++overlaps;
          ++runs;
          --inRun;
        },
        {.runAtStart = round % 2 == 0}, Scheduler::shared(), pool);
    engine.start();
    const int wanted = round % 5;
    ASSERT_TRUE(eventually([&] { return runs.load() >= wanted; })) << round;
    auto [ctx, cancel] = withTimeout(Context::background(), 30s);
    ASSERT_TRUE(engine.stop(ctx)) << round;
    cancel();
    stopped = true;
    const int after = runs.load();
    EXPECT_EQ(overlaps.load(), 0) << round;
    // Give a lost timer every chance to show itself.
    std::this_thread::sleep_for(1ms);
    EXPECT_EQ(runs.load(), after) << round;
    EXPECT_FALSE(lateRun.load()) << round;
  }
}

}  // namespace
}  // namespace tolvane::base::sched
