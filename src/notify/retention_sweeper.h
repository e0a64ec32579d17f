// A background engine that runs one sweep at once and then again after every
// period, until it is stopped. The retention of the audit log and of the
// operations records run on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace tolvane {

class retentionSweeper {
 public:
  // `sweep` runs on the engine's own thread, never on two at once.
  retentionSweeper(std::chrono::nanoseconds period, std::function<void()> sweep)
      : period_(period), sweep_(std::move(sweep)) {}
  ~retentionSweeper() { halt(); }
  retentionSweeper(const retentionSweeper&) = delete;
  retentionSweeper& operator=(const retentionSweeper&) = delete;

  // Starts the loop; the first sweep runs at once. A second call does
  // nothing.
  void start();
  // Wakes the loop at once and waits, at most until `ctx` ends, for a sweep
  // in progress to finish. True when the loop has ended.
  bool stop(const base::Context& ctx);
  // How many sweeps have finished (for tests that wait for one).
  int sweeps() const;

 private:
  void run();
  void halt();
  void join();

  const std::chrono::nanoseconds period_;
  const std::function<void()> sweep_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  int sweeps_ = 0;
  std::mutex joinMu_;
  std::thread thread_;
};

}  // namespace tolvane
