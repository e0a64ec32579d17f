// Helpers of the background-work tests: a scheduler whose clock the test
// moves, waits bounded by a generous limit (a hang fails the test; nothing
// asserts on how long anything took) and the log lines written from any
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/sched/scheduler.h"

namespace tolvane::base::sched::testing {

// True once `condition` holds; false when it still fails after 30 s.
inline bool eventually(const std::function<bool()>& condition) {
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (Clock::now() > limit) return false;
    Context::background().waitFor(std::chrono::milliseconds(1));
  }
  return true;
}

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
      if (timers_.size() != 1) throw std::logic_error("fireNext: not exactly one timer waits");
      auto it = timers_.begin();
      if (now_ < it->second.when) now_ = it->second.when;
      fire = std::move(it->second.fire);
      timers_.erase(it);
    }
    fire();
  }
  // Moves the clock on by `d` and fires, one after the other in deadline
  // order, every timer that is due by then (timers those set for later wait).
  void advance(Duration d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    for (;;) {
      std::function<void()> fire;
      {
        std::lock_guard lock(mu_);
        auto due = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
          if (it->second.when <= now_ && (due == timers_.end() || it->second.when < due->second.when)) due = it;
        }
        if (due == timers_.end()) return;
        fire = std::move(due->second.fire);
        timers_.erase(due);
      }
      fire();
    }
  }

 private:
  struct Timer {
    Clock::time_point when;
    std::function<void()> fire;
  };
  mutable std::mutex mu_;
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1000);
  std::map<TimerID, Timer> timers_;
  TimerID next_ = 1;
};

// A one-shot gate: `open` lets every waiter through, now and later.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once open; false after 30 s.
  bool wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The standard log's lines, without their time stamps, while it lives.
class LogLines {
 public:
  LogLines() {
    log::setSinkForTesting([this](std::string_view line) {
      std::string text(line.size() > 20 ? line.substr(20) : line);  // "2006/01/02 15:04:05 "
      if (!text.empty() && text.back() == '\n') text.pop_back();
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(text));
    });
  }
  ~LogLines() { log::setSinkForTesting({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(std::string_view line) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tolvane::base::sched::testing
