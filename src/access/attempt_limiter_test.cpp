// The sliding-window counters: closing at the limit, ageing out one attempt
// at a time, separate keys, and reset.
#include "access/attempt_limiter.h"

#include <gtest/gtest.h>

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
