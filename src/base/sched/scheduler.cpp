#include "base/sched/scheduler.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "base/sched/detached.h"

namespace tolvane::base::sched {

struct Scheduler::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  // Ordered by deadline, ties by creation; `index` finds an entry by id.
  std::map<std::pair<Clock::time_point, TimerID>, std::function<void()>> timers;
  std::unordered_map<TimerID, Clock::time_point> index;
  TimerID nextID = 1;
  bool stopping = false;
  std::thread thread;

  void run() {
    (void)::pthread_setname_np(::pthread_self(), "scheduler");
    std::unique_lock lock(mu);
    while (!stopping) {
      if (timers.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = timers.begin();
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        // Woken early by an earlier timer, a cancel or a stop: look again.
        cv.wait_until(lock, when);
        continue;
      }
      std::function<void()> fire = std::move(first->second);
      index.erase(first->first.second);
      timers.erase(first);
      lock.unlock();
      runCatching("scheduler", fire);
      fire = nullptr;  // its captures go before the lock is taken again
      lock.lock();
    }
  }

  // Starts the thread if it is not running; the caller holds `mu`.
  void ensureThread() {
    if (thread.joinable()) return;
    try {
      thread = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      log::printf("scheduler: cannot start its thread: {}",
                  Error::fromErrno("", "", e.code().value()).message());
    }
  }
};

Scheduler::Scheduler() : impl_(std::make_shared<Impl>()) {}

Scheduler::~Scheduler() {
  std::map<std::pair<Clock::time_point, TimerID>, std::function<void()>> dropped;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    dropped.swap(impl_->timers);
    impl_->index.clear();
  }
  impl_->cv.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Scheduler& Scheduler::shared() {
  static auto* scheduler = new Scheduler();  // leaked: timers may fire during exit
  return *scheduler;
}

Clock::time_point Scheduler::now() const { return Clock::now(); }

TimerID Scheduler::schedule(Clock::time_point when, std::function<void()> fire) {
  bool earliest;
  TimerID id;
  {
    std::lock_guard lock(impl_->mu);
    id = impl_->nextID++;
    earliest = impl_->timers.empty() || when < impl_->timers.begin()->first.first;
    impl_->timers.emplace(std::make_pair(when, id), std::move(fire));
    impl_->index.emplace(id, when);
    impl_->ensureThread();
  }
  if (earliest) impl_->cv.notify_one();
  return id;
}

bool Scheduler::cancel(TimerID id) {
  std::function<void()> dropped;  // destroyed after the lock is released
  {
    std::lock_guard lock(impl_->mu);
    auto at = impl_->index.find(id);
    if (at == impl_->index.end()) return false;
    auto entry = impl_->timers.find(std::make_pair(at->second, id));
    dropped = std::move(entry->second);
    impl_->timers.erase(entry);
    impl_->index.erase(at);
  }
  // No wake: the thread finds the earliest timer gone when it next looks,
  // and firing nothing early is harmless.
  return true;
}

std::size_t Scheduler::pending() const {
  std::lock_guard lock(impl_->mu);
  return impl_->timers.size();
}

}  // namespace tolvane::base::sched
