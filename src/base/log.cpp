/*
 * Writes timestamped lines to standard error or a replacement sink, limits repeated lines by kind,
 * and ends the process. `RepeatFilter::print` lets the first line of a kind through and counts
 * later ones until the timer set by `openMinute` runs `endMinute`, which prints a summary and
 * opens the next window, or forgets the kind. The filter's map is guarded by `mu` and the sink by
 * `sinkMutex`; neither is held during output.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/sched/scheduler.h"

#include "base/fsx/fsx.h"

namespace tolvane::base::log {
namespace {

std::mutex& sinkMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> fn;
  return fn;
}

}  // namespace

void print(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n).append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');

  // The sink is copied under the lock and called outside it, so it may itself log or replace the
  // sink without deadlock.
  std::function<void(std::string_view)> custom;
  {
    std::lock_guard lock(sinkMutex());
    custom = sink();
  }
  if (custom) {
    custom(line);
    return;
  }
  // A log line that cannot be written has nowhere else to go.
  (void)fsx::writeAll(STDERR_FILENO, line, "standard error");
}

void fatal(std::string_view message) {
  print(message);
  exitProcess(1);
}

struct RepeatFilter::State : std::enable_shared_from_this<State> {
  struct Kind {
    uint64_t counted = 0;
    std::string last;  // the newest line counted
    sched::TimerID timer = 0;
  };
  std::chrono::nanoseconds window;
  sched::Scheduler* scheduler;
  std::mutex mu;
  std::unordered_map<std::string, Kind> kinds;

  // Sets the end of the kind's minute; `mu` is held.
  void openMinute(const std::string& kind, Kind& k) {
    // The weak pointer lets a pending timer outlive the filter: its callback then finds no state
    // and does nothing.
    std::weak_ptr<State> self = weak_from_this();
    k.timer = scheduler->schedule(scheduler->now() + window, [self, kind] {
      if (auto s = self.lock()) s->endMinute(kind);
    });
  }

  // On the scheduler's thread: one short write at most.
  void endMinute(const std::string& kind) {
    std::string line;
    {
      std::lock_guard lock(mu);
      auto it = kinds.find(kind);
      if (it == kinds.end()) return;
      // A window without repeats drops the kind, so its next line is printed at once.
      if (it->second.counted == 0) {
        kinds.erase(it);
        return;
      }
      // Four lines of a kind in one window give the first at once and later the fourth with "(3
      // more in the last minute)".
      line = fmt::format("{} ({} more in the last minute)", it->second.last, it->second.counted);
      it->second.counted = 0;
      it->second.last.clear();
      openMinute(kind, it->second);
    }
    log::print(line);
  }
};

RepeatFilter::RepeatFilter(std::chrono::nanoseconds window, sched::Scheduler* scheduler)
    : state_(std::make_shared<State>()) {
  state_->window = window;
  state_->scheduler = scheduler != nullptr ? scheduler : &sched::Scheduler::shared();
}

RepeatFilter::~RepeatFilter() {
  // Taking the entries out under the lock lets `cancel` run without `mu`; an `endMinute` that gets
  // the lock afterwards finds no entry and returns.
  std::unordered_map<std::string, State::Kind> kinds;
  {
    std::lock_guard lock(state_->mu);
    kinds.swap(state_->kinds);
  }
  for (const auto& [kind, k] : kinds) (void)state_->scheduler->cancel(k.timer);
}

void RepeatFilter::print(std::string_view kind, std::string_view message) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    auto it = s.kinds.find(std::string(kind));
    if (it != s.kinds.end()) {
      ++it->second.counted;
      it->second.last.assign(message);
      return;
    }
    it = s.kinds.emplace(std::string(kind), State::Kind{}).first;
    s.openMinute(it->first, it->second);
  }
  log::print(message);
}

void setSinkForTesting(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(fn);
}

}  // namespace tolvane::base::log

namespace tolvane::base {

// `_exit` skips exit handlers and static destructors and does not flush stdio, hence the flushes
// first.
void exitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

}  // namespace tolvane::base
