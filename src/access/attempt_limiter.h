// Sliding-window failure counters keyed by text (a user name and a client
// address, an e-mail address and a client address, ...). A key is closed
// once it holds `limit` attempts younger than the window; attempts age out
// one by one.
//
// The tables hold a 16-byte digest of each key, never the key itself, so a
// guess with a 60 KB user name costs what a short one does. A key's list is
// pruned whenever the key is used; keys nobody uses again are dropped by the
// sweep (`sweepAttemptLimiters`, on a timer from `startAttemptLimiterSweeper`).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvane {

namespace limiter_internal {
// The first 16 bytes of the SHA-256 of a key's text.
using KeyDigest = std::array<unsigned char, 16>;
struct KeyDigestHash {
  size_t operator()(const KeyDigest& d) const noexcept {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};
using TimePoint = std::chrono::system_clock::time_point;
using AttemptMap = std::unordered_map<KeyDigest, std::vector<TimePoint>, KeyDigestHash>;

KeyDigest digestKey(std::string_view key);
}  // namespace limiter_internal

// A failure counter with its own clock. Each operation is one critical
// section of the instance's mutex (the key's digest is taken before it).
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
  // `allowed` and `record` as one step: counts an attempt now and returns
  // true while the key is open, returns false (counting nothing) once it is
  // closed. Callers reserve before a costly check, so that parallel guesses
  // cannot all pass `allowed` before the first of them is counted.
  bool reserve(std::string_view key);
  // Takes back one reserved attempt of the key (the newest) for a check
  // that never ran; nothing when the key holds none.
  void release(std::string_view key);
  // Forgets every attempt of the key.
  void reset(std::string_view key);
  // Drops every key whose attempts have all left the window, and gives
  // back the table's spare buckets; the number of keys dropped.
  size_t sweep();
  // The keys held (for tests and diagnostics).
  size_t keyCount();
  // Replaces the clock (empty: the system clock), for tests that move time.
  void setClockForTesting(Clock clock);

 private:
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
  // As `attemptLimiter::sweep`, against `now`.
  size_t sweep(TimePoint now);
  size_t keyCount();

 private:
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

// Sweeps the five process-wide limiters (each against its own clock; the
// one-time-code limiters against the system clock); the keys dropped.
size_t sweepAttemptLimiters();
// Sweeps them every 5 minutes for the life of the process. Start-up only; a
// second call does nothing.
void startAttemptLimiterSweeper();

}  // namespace tolvane
