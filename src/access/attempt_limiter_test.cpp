// The sliding-window counters: closing at the limit, ageing out one attempt
// at a time, separate keys, reset, reservations from many threads at once,
// and the memory held by keys nobody uses again.
#include "access/attempt_limiter.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tolvane {
namespace {

using namespace std::chrono_literals;

TEST(AttemptLimiter, ClosesAtTheLimitAndReopensAsAttemptsAgeOut) {
  auto now = std::chrono::system_clock::time_point{} + 1000h;
  attemptLimiter limiter(3, 15min, [&] { return now; });

  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.allowed("bob|1.2.3.4")) << i;
    limiter.record("bob|1.2.3.4");
    now += 1min;
  }
  EXPECT_FALSE(limiter.allowed("bob|1.2.3.4"));
  EXPECT_TRUE(limiter.allowed("bob|5.6.7.8"));  // another client has its own key

  // The oldest attempt (at minute 0) stays inside the window until it is
  // fully 15 minutes old.
  now = std::chrono::system_clock::time_point{} + 1000h + 15min - 1ns;
  EXPECT_FALSE(limiter.allowed("bob|1.2.3.4"));
  now += 1ns;
  EXPECT_TRUE(limiter.allowed("bob|1.2.3.4"));
  limiter.record("bob|1.2.3.4");
  EXPECT_FALSE(limiter.allowed("bob|1.2.3.4"));

  limiter.reset("bob|1.2.3.4");
  EXPECT_TRUE(limiter.allowed("bob|1.2.3.4"));
}

TEST(AttemptLimiter, ParallelReservationsStopAtTheLimit) {
  attemptLimiter limiter(10, 15min);
  std::atomic<bool> go{false};
  std::atomic<int> admitted{0};
  std::vector<std::thread> guesses;
  for (int i = 0; i < 50; ++i) {
    guesses.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (limiter.reserve("ann|10.0.0.1")) ++admitted;
    });
  }
  go = true;
  for (auto& t : guesses) t.join();
  EXPECT_EQ(admitted.load(), 10);
  EXPECT_FALSE(limiter.allowed("ann|10.0.0.1"));

  // A reservation whose check never ran is given back.
  limiter.release("ann|10.0.0.1");
  EXPECT_TRUE(limiter.reserve("ann|10.0.0.1"));
  EXPECT_FALSE(limiter.reserve("ann|10.0.0.1"));
  limiter.release("nobody|10.0.0.1");  // nothing to give back: no effect
  EXPECT_EQ(limiter.keyCount(), 1u);
}

// Heap bytes in use by the main arena (the test runs on the main thread, so
// the limiter's allocations land there) beyond `floor`.
long heapGrowth(size_t floor) { return static_cast<long>(mallinfo2().uordblks) - static_cast<long>(floor); }

TEST(AttemptLimiter, LongKeysCostTheirDigestAndTheSweepGivesMemoryBack) {
  auto now = std::chrono::system_clock::time_point{} + 1000h;
  attemptLimiter limiter(10, 15min, [&] { return now; });
  // The digest's first use sets up the crypto library's tables for good.
  (void)limiter_internal::digestKey("warm up");
  const size_t floor = mallinfo2().uordblks;

  for (int i = 0; i < 200; ++i) limiter.record(std::to_string(i) + std::string(60 * 1024, 'x') + "|10.0.0.1");
  EXPECT_EQ(limiter.keyCount(), 200u);
  // Kept as text, 200 names of 60 KB would hold 12 MB.
  EXPECT_LT(heapGrowth(floor), 256 * 1024);

  now += 15min - 1s;
  EXPECT_EQ(limiter.sweep(), 0u);  // still inside the window
  limiter.record("late|10.0.0.1");
  now += 1s;
  EXPECT_EQ(limiter.sweep(), 200u);
  EXPECT_EQ(limiter.keyCount(), 1u);  // the later key keeps its attempt
  now += 15min;
  EXPECT_EQ(limiter.sweep(), 1u);
  EXPECT_EQ(limiter.keyCount(), 0u);
  EXPECT_LT(heapGrowth(floor), 4 * 1024);

  otpRateLimiter codes(15min, 15);
  for (int i = 0; i < 100; ++i) codes.record("198.51.100." + std::to_string(i), now);
  EXPECT_EQ(codes.sweep(now + 15min), 100u);
  EXPECT_EQ(codes.keyCount(), 0u);
}

TEST(OTPRateLimiter, CountsAgainstTheCallersClock) {
  const auto t0 = std::chrono::system_clock::time_point{} + 1000h;
  otpRateLimiter limiter(15min, 2);
  limiter.record("10.0.0.1", t0);
  limiter.record("10.0.0.1", t0 + 1min);
  EXPECT_FALSE(limiter.allowed("10.0.0.1", t0 + 2min));
  EXPECT_TRUE(limiter.allowed("10.0.0.1", t0 + 15min + 1s));
  limiter.record("10.0.0.1", t0 + 15min + 1s);
  EXPECT_FALSE(limiter.allowed("10.0.0.1", t0 + 15min + 2s));
  limiter.clear("10.0.0.1");
  EXPECT_TRUE(limiter.allowed("10.0.0.1", t0 + 15min + 2s));
}

}  // namespace
}  // namespace tolvane
