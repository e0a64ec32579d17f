#include "notify/retention_sweeper.h"

namespace tolvane {

void retentionSweeper::start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

void retentionSweeper::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    lock.unlock();
    sweep_();
    lock.lock();
    ++sweeps_;
    cv_.notify_all();
    // A fixed rhythm from the end of each sweep; a stop ends the wait at once.
    cv_.wait_for(lock, period_, [this] { return stopping_; });
  }
  finished_ = true;
  cv_.notify_all();
}

bool retentionSweeper::stop(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!started_) return true;
    stopping_ = true;
  }
  cv_.notify_all();
  // The context may end while we wait: it wakes us through the same
  // condition variable. Registered before the lock is taken, since an
  // already ended context runs the callback at once, on this thread.
  auto woken = ctx.onDone([this] {
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  bool done = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return finished_ || ctx.done(); });
    done = finished_;
  }
  woken.reset();
  if (done) join();
  return done;
}

int retentionSweeper::sweeps() const {
  std::lock_guard lock(mu_);
  return sweeps_;
}

void retentionSweeper::halt() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  join();
}

void retentionSweeper::join() {
  std::lock_guard lock(joinMu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace tolvane
