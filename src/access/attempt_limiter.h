// Sliding-window failure counters keyed by text (a user name and a client
// address, an e-mail address and a client address, ...). A key is closed
// once it holds `limit` attempts younger than the window; attempts age out
// one by one. Only the keys that are used again are pruned; nothing sweeps.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvane {

namespace limiter_internal {
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TimePoint = std::chrono::system_clock::time_point;
using AttemptMap = std::unordered_map<std::string, std::vector<TimePoint>, StringHash, std::equal_to<>>;
}  // namespace limiter_internal

// A failure counter with its own clock. Each operation is one critical
// section of the instance's mutex.
class attemptLimiter {
 public:
  using TimePoint = limiter_internal::TimePoint;
  using Clock = std::function<TimePoint()>;

  // `clock` gives the current time (the system clock unless a test injects
  // another).
  attemptLimiter(int limit, std::chrono::nanoseconds window, Clock clock = {});

  // True while the key holds fewer than `limit` attempts within the window.
  bool allowed(std::string_view key);
  // Counts one attempt now.
  void record(std::string_view key);
  // Forgets every attempt of the key.
  void reset(std::string_view key);
  // Replaces the clock (empty: the system clock), for tests that move time.
  void setClockForTesting(Clock clock);

 private:
  // Drops the key's attempts that are not after now - window (removing a key
  // left with none); the remaining count. Called with the mutex held.
  size_t pruneLocked(std::string_view key, TimePoint now);

  std::mutex mu_;
  limiter_internal::AttemptMap attempts_;
  const int limit_;
  const std::chrono::nanoseconds window_;
  Clock clock_;
};

// The same counter for callers that already hold the current time.
class otpRateLimiter {
 public:
  using TimePoint = limiter_internal::TimePoint;

  otpRateLimiter(std::chrono::nanoseconds window, int limit) : window_(window), limit_(limit) {}

  bool allowed(std::string_view key, TimePoint now);
  void record(std::string_view key, TimePoint now);
  void clear(std::string_view key);

 private:
  size_t recentLocked(std::string_view key, TimePoint now);

  std::mutex mu_;
  limiter_internal::AttemptMap attempts_;
  const std::chrono::nanoseconds window_;
  const int limit_;
};

// The process-wide instances, created on first use with the fixed limits.
// Sign-in failures, keyed by `loginThrottleKey`.
attemptLimiter& loginAttemptLimiter();
// Forgotten-password requests, keyed by address and client.
attemptLimiter& forgotCredentialsLimiter();
// Password-reset failures, keyed by address and client.
attemptLimiter& passwordResetLimiter();
// One-time-code challenge starts per client address.
otpRateLimiter& otpIssueLimiter();
// One-time-code verification failures per client address.
otpRateLimiter& otpVerifyLimiter();

}  // namespace tolvane
