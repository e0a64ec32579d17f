/*
 * Drives real schedulers, each with its own thread, through deadline order, early wakes,
 * concurrent scheduling, cancelling, throwing callbacks and destruction. Callbacks run on the
 * scheduler's thread and report back through gates, atomics or locked state, which the test thread
 * waits on for up to 30 s. Deadlines use the real steady clock, so the checks rest on order and
 * outcome, not on how long a timer took.
 */
#include "base/sched/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/sched/test_support.h"

namespace tolvane::base::sched {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Gate;

TEST(Scheduler, FiresInDeadlineOrderNeverBeforeTheDeadline) {
  Scheduler scheduler;
  std::mutex mu;
  std::vector<int> order;
  bool early = false;
  // The 20 ms lead lets all four timers be queued before the first is due; otherwise 3 could fire
  // before 1 exists.
  const auto base = Clock::now() + 20ms;
  // Scheduled out of order; the same deadline keeps the order of creation.
  const std::pair<int, Duration> timers[] = {{3, 2ms}, {1, 0ms}, {4, 2ms}, {2, 1ms}};
  for (auto [n, offset] : timers) {
    const auto when = base + offset;
    scheduler.schedule(when, [&, n, when] {
      std::lock_guard lock(mu);
      early = early || Clock::now() < when;
      order.push_back(n);
    });
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return order.size() == 4;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_FALSE(early);
}

TEST(Scheduler, AnEarlierTimerWakesTheThreadWaitingForALaterOne) {
  Scheduler scheduler;
  std::atomic<bool> late{false};
  scheduler.schedule(Clock::now() + 1h, [&] { late = true; });
  Gate fired;
  // Let the thread settle into its hour-long wait first.
  ASSERT_TRUE(eventually([&] { return scheduler.pending() == 1; }));
  // This deadline comes before the hour-long one, so schedule notifies the thread; without that
  // wake the gate would time out after 30 s.
  scheduler.schedule(Clock::now(), [&] { fired.open(); });
  EXPECT_TRUE(fired.wait());
  EXPECT_FALSE(late.load());
}

TEST(Scheduler, NoTimerIsLostWhenManyThreadsScheduleAtOnce) {
  Scheduler scheduler;
  constexpr int kThreads = 8, kEach = 250;
  std::atomic<int> fired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Deadlines spread around now, so inserts land before, between and
        // after the one the thread waits for.
        const auto offset = std::chrono::microseconds((i * 7 + t * 13) % 500);
        // For t = 2 and i = 100 the offset is (700 + 26) % 500 = 226 microseconds.
        scheduler.schedule(Clock::now() + offset, [&] { ++fired; });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(eventually([&] { return fired.load() == kThreads * kEach; })) << fired.load();
}

TEST(Scheduler, CancelRemovesOnlyTimersThatHaveNotFired) {
  Scheduler scheduler;
  auto captured = std::make_shared<int>(0);
  bool ran = false;
  const TimerID far = scheduler.schedule(Clock::now() + 1h, [&ran, captured] { ran = true; });
  // One owner is the local pointer, the other the callback stored in the timer map.
  EXPECT_EQ(captured.use_count(), 2);
  EXPECT_TRUE(scheduler.cancel(far));
  // The callback is gone with what it captured, and never runs.
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_EQ(scheduler.pending(), 0u);
  EXPECT_FALSE(scheduler.cancel(far));

  Gate fired;
  const TimerID soon = scheduler.schedule(Clock::now(), [&] { fired.open(); });
  ASSERT_TRUE(fired.wait());
  // The entry leaves the index before its callback runs, so this holds even if the callback has
  // not returned yet.
  EXPECT_FALSE(scheduler.cancel(soon));
  EXPECT_FALSE(scheduler.cancel(0));
  EXPECT_FALSE(ran);
}

TEST(Scheduler, AThrowingCallbackIsLoggedAndLaterTimersStillFire) {
  testing::LogLines log;
  Scheduler scheduler;
  scheduler.schedule(Clock::now(), [] { throw std::runtime_error("bad timer"); });
  Gate fired;
  scheduler.schedule(Clock::now() + 1ms, [&] { fired.open(); });
  EXPECT_TRUE(fired.wait());
  // No polling is needed: one thread runs both callbacks in turn, so the throw was logged before
  // the gate opened.
  EXPECT_TRUE(log.has("scheduler: uncaught exception: bad timer"));
}

TEST(Scheduler, DestroyingDropsPendingTimersAndWaitsForTheOneFiring) {
  auto captured = std::make_shared<int>(0);
  Gate entered, release;
  std::atomic<bool> finished{false};
  std::thread opener;
  {
    Scheduler scheduler;
    scheduler.schedule(Clock::now(), [&] {
      entered.open();
      release.wait();
      finished = true;
    });
    scheduler.schedule(Clock::now() + 1h, [captured] {});
    // Without this wait the destructor could drop the first timer unfired, and finished would stay
    // false.
    ASSERT_TRUE(entered.wait());
    opener = std::thread([&] { release.open(); });
  }
  opener.join();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(captured.use_count(), 1);
}

}  // namespace
}  // namespace tolvane::base::sched
