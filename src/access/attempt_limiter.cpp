#include "access/attempt_limiter.h"

#include <algorithm>

#include "server/init_tables.h"

namespace tolvane {

namespace {

using limiter_internal::AttemptMap;
using limiter_internal::TimePoint;

// Keeps the attempts strictly after `now - window`, oldest first; erases a
// key left with none.
size_t pruneAttempts(AttemptMap& attempts, std::string_view key, TimePoint now, std::chrono::nanoseconds window) {
  auto it = attempts.find(key);
  if (it == attempts.end()) return 0;
  const TimePoint cutoff = now - std::chrono::duration_cast<TimePoint::duration>(window);
  auto& times = it->second;
  times.erase(times.begin(), std::find_if(times.begin(), times.end(), [&](TimePoint t) { return t > cutoff; }));
  if (times.empty()) {
    attempts.erase(it);
    return 0;
  }
  return times.size();
}

void appendAttempt(AttemptMap& attempts, std::string_view key, TimePoint now) {
  auto it = attempts.find(key);
  if (it == attempts.end()) it = attempts.emplace(std::string(key), std::vector<TimePoint>{}).first;
  it->second.push_back(now);
}

void eraseKey(AttemptMap& attempts, std::string_view key) {
  if (auto it = attempts.find(key); it != attempts.end()) attempts.erase(it);
}

}  // namespace

namespace {
attemptLimiter::Clock orSystemClock(attemptLimiter::Clock clock) {
  if (clock) return clock;
  return [] { return std::chrono::system_clock::now(); };
}
}  // namespace

attemptLimiter::attemptLimiter(int limit, std::chrono::nanoseconds window, Clock clock)
    : limit_(limit), window_(window), clock_(orSystemClock(std::move(clock))) {}

void attemptLimiter::setClockForTesting(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = orSystemClock(std::move(clock));
}

size_t attemptLimiter::pruneLocked(std::string_view key, TimePoint now) {
  return pruneAttempts(attempts_, key, now, window_);
}

bool attemptLimiter::allowed(std::string_view key) {
  std::lock_guard lock(mu_);
  return pruneLocked(key, clock_()) < static_cast<size_t>(limit_);
}

void attemptLimiter::record(std::string_view key) {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_();
  pruneLocked(key, now);
  appendAttempt(attempts_, key, now);
}

void attemptLimiter::reset(std::string_view key) {
  std::lock_guard lock(mu_);
  eraseKey(attempts_, key);
}

size_t otpRateLimiter::recentLocked(std::string_view key, TimePoint now) {
  return pruneAttempts(attempts_, key, now, window_);
}

bool otpRateLimiter::allowed(std::string_view key, TimePoint now) {
  std::lock_guard lock(mu_);
  return recentLocked(key, now) < static_cast<size_t>(limit_);
}

void otpRateLimiter::record(std::string_view key, TimePoint now) {
  std::lock_guard lock(mu_);
  recentLocked(key, now);
  appendAttempt(attempts_, key, now);
}

void otpRateLimiter::clear(std::string_view key) {
  std::lock_guard lock(mu_);
  eraseKey(attempts_, key);
}

attemptLimiter& loginAttemptLimiter() {
  static attemptLimiter limiter(kSignInLimit.attempts, kSignInLimit.window);
  return limiter;
}

attemptLimiter& forgotCredentialsLimiter() {
  static attemptLimiter limiter(kForgotCredentialsLimit.attempts, kForgotCredentialsLimit.window);
  return limiter;
}

attemptLimiter& passwordResetLimiter() {
  static attemptLimiter limiter(kPasswordResetLimit.attempts, kPasswordResetLimit.window);
  return limiter;
}

otpRateLimiter& otpIssueLimiter() {
  static otpRateLimiter limiter(kOTPIssueLimit.window, kOTPIssueLimit.attempts);
  return limiter;
}

otpRateLimiter& otpVerifyLimiter() {
  static otpRateLimiter limiter(kOTPVerifyLimit.window, kOTPVerifyLimit.attempts);
  return limiter;
}

}  // namespace tolvane
