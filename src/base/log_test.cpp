// The repeat filter: one line for a burst of one kind, the count written
// when the minute ends, a line a minute while the burst goes on, and kinds
// kept apart.
#include "base/log.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/sched/scheduler.h"

namespace tolvane::base::log {
namespace {

using namespace std::chrono_literals;

class CapturedLog {
 public:
  CapturedLog() {
    setSinkForTesting([this](std::string_view line) {
      // Without the "2006/01/02 15:04:05 " stamp and the newline.
      lines.emplace_back(line.substr(20, line.size() - 21));
    });
  }
  ~CapturedLog() { setSinkForTesting({}); }
  std::vector<std::string> lines;
};

// A scheduler whose timers fire only when the test says so, on the test's
// thread, with a clock the test moves.
class ManualScheduler : public sched::Scheduler {
 public:
  Clock::time_point now() const override { return now_; }
  sched::TimerID schedule(Clock::time_point when, std::function<void()> fire) override {
    std::lock_guard lock(mu_);
    timers_.emplace(next_, Timer{when, std::move(fire)});
    return next_++;
  }
  bool cancel(sched::TimerID id) override {
    std::lock_guard lock(mu_);
    return timers_.erase(id) > 0;
  }
  // Moves the clock on and fires every timer that is due, in order.
  void advance(Duration d) {
    now_ += d;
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
  size_t pendingTimers() {
    std::lock_guard lock(mu_);
    return timers_.size();
  }

 private:
  struct Timer {
    Clock::time_point when;
    std::function<void()> fire;
  };
  Clock::time_point now_ = Clock::time_point{} + 1000h;
  std::mutex mu_;
  std::map<sched::TimerID, Timer> timers_;
  sched::TimerID next_ = 1;
};

TEST(RepeatFilter, OneLineAMinuteForEachKindWithTheCount) {
  CapturedLog log;
  ManualScheduler scheduler;
  RepeatFilter filter(1min, &scheduler);

  // A burst: its first line at once, the others counted.
  for (int i = 0; i < 5800; ++i) filter.print("audit|down", "audit: failed to record \"post /api/" + std::to_string(i) + "\": down");
  filter.print("audit|other", "audit: failed to record \"post /api/y\": other");
  scheduler.advance(59s);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "audit: failed to record \"post /api/0\": down",
                           "audit: failed to record \"post /api/y\": other",
                       }));

  // The minute ends: the last line counted, with the count; the burst goes
  // on into the next minute.
  scheduler.advance(1s);
  filter.print("audit|down", "audit: failed to record \"post /api/z\": down");
  scheduler.advance(1min);
  // The burst is over: the next minute ends with nothing counted, and the
  // kind's next line is written at once again.
  scheduler.advance(1min);
  EXPECT_EQ(scheduler.pendingTimers(), 0u);
  filter.print("audit|down", "audit: failed to record \"post /api/w\": down");

  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "audit: failed to record \"post /api/0\": down",
                           "audit: failed to record \"post /api/y\": other",
                           "audit: failed to record \"post /api/5799\": down (5799 more in the last minute)",
                           "audit: failed to record \"post /api/z\": down (1 more in the last minute)",
                           "audit: failed to record \"post /api/w\": down",
                       }));
}

}  // namespace
}  // namespace tolvane::base::log
