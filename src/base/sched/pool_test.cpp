#include "base/sched/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/sched/test_support.h"

namespace tolvane::base::sched {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Gate;

TEST(WorkerPool, ATaskThatBlocksNeverHoldsUpAnother) {
  WorkerPool pool;
  // Each task waits until all of them run: a pool that made any task wait
  // for a busy worker would never get there.
  constexpr int kTasks = 12;
  std::atomic<int> running{0};
  Gate all, done;
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      if (++running == kTasks) all.open();
      all.wait();
      if (++finished == kTasks) done.open();
    }));
  }
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(pool.stats().threads, static_cast<std::size_t>(kTasks));
}

TEST(WorkerPool, IdleWorkersAreReusedThenLeave) {
  WorkerPool pool({.name = "worker", .idleTimeout = 50ms});
  Gate first;
  ASSERT_TRUE(pool.submit([&] { first.open(); }));
  ASSERT_TRUE(first.wait());
  // A worker waiting for work takes the next task instead of a new thread.
  ASSERT_TRUE(eventually([&] { return pool.stats().idle == 1; }));
  Gate second;
  ASSERT_TRUE(pool.submit([&] { second.open(); }));
  ASSERT_TRUE(second.wait());
  EXPECT_EQ(pool.stats().threads, 1u);

  // Busy workers, then none once they have been idle for a while.
  Gate release;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit([&] { release.wait(); }));
  EXPECT_GE(pool.stats().threads, 4u);
  release.open();
  EXPECT_TRUE(eventually([&] { return pool.stats().threads == 0; }));
  EXPECT_EQ(pool.stats().idle, 0u);
}

TEST(WorkerPool, NoTaskIsLostWhileWorkersComeAndGo) {
  // An idle time this short has workers timing out all the time, right
  // while tasks arrive: each task must still run exactly once.
  WorkerPool pool({.name = "worker", .idleTimeout = 1us});
  constexpr int kSubmitters = 4, kEach = 2000;
  std::atomic<int> ran{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!pool.submit([&] { ++ran; })) return;
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : submitters) t.join();
  EXPECT_TRUE(eventually([&] { return ran.load() == kSubmitters * kEach; })) << ran.load();
  EXPECT_TRUE(eventually([&] { return pool.stats().threads == 0; }));
}

TEST(WorkerPool, AThrowingTaskIsLoggedAndTheWorkerGoesOn) {
  testing::LogLines log;
  WorkerPool pool({.name = "mail", .idleTimeout = 1h});
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("no route to host"); }));
  ASSERT_TRUE(eventually([&] { return pool.stats().idle == 1; }));
  EXPECT_TRUE(log.has("mail: uncaught exception: no route to host"));
  Gate ran;
  ASSERT_TRUE(pool.submit([&] { ran.open(); }));
  EXPECT_TRUE(ran.wait());
  EXPECT_EQ(pool.stats().threads, 1u);
}

TEST(WorkerPool, DestroyingRunsWhatWasQueuedAndWaitsForTheWorkers) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool({.name = "worker", .idleTimeout = 1h});
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        std::this_thread::yield();
        ++ran;
      }));
    }
  }
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace tolvane::base::sched
