/*
 * Limits how often a key may act within a sliding window by keeping, for each key's digest, the
 * times of its attempts, oldest first. Both limiter classes run the same helpers on their own map
 * under their own mutex; attemptLimiter reads a clock it holds, while otpRateLimiter is handed the
 * time by its caller. Checks prune the key before counting, so the answer does not depend on the
 * sweeper, which only frees keys nobody asks about again. The process-wide limiters live in
 * memory, so a restart clears their counts.
 */
#include "access/attempt_limiter.h"

#include <algorithm>

#include "base/crypto/crypto.h"
#include "base/sched/periodic.h"
#include "server/init_tables.h"

namespace tolvane {

namespace limiter_internal {

// Gives each key the same small size however long the text sent was. KeyDigest must not exceed the
// 32 bytes of a SHA-256 digest, or the copy would read past its end.
KeyDigest digestKey(std::string_view key) {
  const base::crypto::Sha256Digest full = base::crypto::sha256(key);
  KeyDigest d;
  std::copy_n(full.begin(), d.size(), d.begin());
  return d;
}

}  // namespace limiter_internal

namespace {

using limiter_internal::AttemptMap;
using limiter_internal::digestKey;
using limiter_internal::KeyDigest;
using limiter_internal::TimePoint;

constexpr auto kSweepPeriod = std::chrono::minutes(5);

// The system clock's tick may be coarser than a nanosecond, so the window needs an explicit
// conversion.
TimePoint cutoffOf(TimePoint now, std::chrono::nanoseconds window) {
  return now - std::chrono::duration_cast<TimePoint::duration>(window);
}

// Keeps the attempts strictly after `now - window`, oldest first; erases a
// key left with none. The remaining count.
size_t pruneAttempts(AttemptMap& attempts, const KeyDigest& key, TimePoint now, std::chrono::nanoseconds window) {
  auto it = attempts.find(key);
  if (it == attempts.end()) return 0;
  // With a 10-minute window and attempts at 12:00, 12:04 and 12:09, a check at 12:10 has its
  // cutoff at 12:00. The first attempt lies exactly on it and is dropped, leaving 2.
  const TimePoint cutoff = cutoffOf(now, window);
  auto& times = it->second;
  times.erase(times.begin(), std::find_if(times.begin(), times.end(), [&](TimePoint t) { return t > cutoff; }));
  if (times.empty()) {
    attempts.erase(it);
    return 0;
  }
  return times.size();
}

// Creates the entry for a new key. Pruning and sweeping rely on ascending times, so attempts have
// to be added in time order.
void appendAttempt(AttemptMap& attempts, const KeyDigest& key, TimePoint now) { attempts[key].push_back(now); }

void removeNewest(AttemptMap& attempts, const KeyDigest& key) {
  auto it = attempts.find(key);
  if (it == attempts.end()) return;
  // pop_back on an empty vector is undefined; it holds here because pruning and removal erase a
  // key as soon as its list is empty.
  it->second.pop_back();
  if (it->second.empty()) attempts.erase(it);
}

size_t sweepAttempts(AttemptMap& attempts, TimePoint now, std::chrono::nanoseconds window) {
  const TimePoint cutoff = cutoffOf(now, window);
  // The newest attempt is the last: a key whose last one is out of the
  // window holds nothing that counts.
  const size_t dropped =
      std::erase_if(attempts, [&](const auto& entry) { return entry.second.empty() || entry.second.back() <= cutoff; });
  // An unordered map keeps its bucket array after erasing; a burst of keys
  // would otherwise hold its memory for good.
  if (dropped > 0) attempts.rehash(0);
  // Counts the keys removed, not the attempts they held.
  return dropped;
}

}  // namespace

namespace {
// Calling an empty std::function throws, so a limiter given no clock gets the system one.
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

// Only asks: nothing is counted, though expired attempts are dropped. With a limit of 5, four
// attempts in the window give true and five give false. The limit must not be negative, since the
// cast would turn it into a huge number.
bool attemptLimiter::allowed(std::string_view key) {
  const KeyDigest d = digestKey(key);
  std::lock_guard lock(mu_);
  return pruneAttempts(attempts_, d, clock_(), window_) < static_cast<size_t>(limit_);
}

// Adds the attempt even when the key is already at its limit, which prolongs the refusal.
void attemptLimiter::record(std::string_view key) {
  const KeyDigest d = digestKey(key);
  std::lock_guard lock(mu_);
  const TimePoint now = clock_();
  pruneAttempts(attempts_, d, now, window_);
  appendAttempt(attempts_, d, now);
}

// Checks and counts under one lock, so parallel requests cannot share the last place: with a limit
// of 5 and four attempts stored, one of two simultaneous callers gets true and the other false.
// Separate calls to allowed and record leave a gap between them. A refused call is not counted.
bool attemptLimiter::reserve(std::string_view key) {
  const KeyDigest d = digestKey(key);
  std::lock_guard lock(mu_);
  const TimePoint now = clock_();
  if (pruneAttempts(attempts_, d, now, window_) >= static_cast<size_t>(limit_)) return false;
  appendAttempt(attempts_, d, now);
  return true;
}

// Hands back a place taken by reserve. Call it only after reserve returned true, as it removes the
// key's newest attempt whoever made it. Does nothing if the key is no longer stored.
void attemptLimiter::release(std::string_view key) {
  const KeyDigest d = digestKey(key);
  std::lock_guard lock(mu_);
  removeNewest(attempts_, d);
}

void attemptLimiter::reset(std::string_view key) {
  const KeyDigest d = digestKey(key);
  std::lock_guard lock(mu_);
  attempts_.erase(d);
}

size_t attemptLimiter::sweep() {
  std::lock_guard lock(mu_);
  return sweepAttempts(attempts_, clock_(), window_);
}

// Includes keys whose attempts have all expired but which have not been pruned or swept yet.
size_t attemptLimiter::keyCount() {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

bool otpRateLimiter::allowed(std::string_view key, TimePoint now) {
  const KeyDigest d = digestKey(key);
  std::lock_guard lock(mu_);
  return pruneAttempts(attempts_, d, now, window_) < static_cast<size_t>(limit_);
}

void otpRateLimiter::record(std::string_view key, TimePoint now) {
  const KeyDigest d = digestKey(key);
  std::lock_guard lock(mu_);
  pruneAttempts(attempts_, d, now, window_);
  appendAttempt(attempts_, d, now);
}

void otpRateLimiter::clear(std::string_view key) {
  const KeyDigest d = digestKey(key);
  std::lock_guard lock(mu_);
  attempts_.erase(d);
}

size_t otpRateLimiter::sweep(TimePoint now) {
  std::lock_guard lock(mu_);
  return sweepAttempts(attempts_, now, window_);
}

size_t otpRateLimiter::keyCount() {
  std::lock_guard lock(mu_);
  return attempts_.size();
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
  // This constructor takes the window before the limit, the reverse of attemptLimiter.
  static otpRateLimiter limiter(kOTPIssueLimit.window, kOTPIssueLimit.attempts);
  return limiter;
}

otpRateLimiter& otpVerifyLimiter() {
  static otpRateLimiter limiter(kOTPVerifyLimit.window, kOTPVerifyLimit.attempts);
  return limiter;
}

size_t sweepAttemptLimiters() {
  // Shared by the two code limiters; the other three read their own clocks. Each sweep locks only
  // its own limiter, one after another.
  const TimePoint now = std::chrono::system_clock::now();
  return loginAttemptLimiter().sweep() + forgotCredentialsLimiter().sweep() + passwordResetLimiter().sweep() +
         otpIssueLimiter().sweep(now) + otpVerifyLimiter().sweep(now);
}

void startAttemptLimiterSweeper() {
  // Lives as long as the process; the first sweep comes one period in.
  static auto* sweeper = new base::sched::PeriodicEngine("auth: limiter sweeper", kSweepPeriod,
                                                         [](const base::Context&) { (void)sweepAttemptLimiters(); });
  sweeper->start();
}

}  // namespace tolvane
