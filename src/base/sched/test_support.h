// Helpers of the background-work tests: waits bounded by a generous limit
// (a hang fails the test; nothing asserts on how long anything took) and the
// log lines written from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"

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
