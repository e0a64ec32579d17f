// The scheduler engine: once a second it lists the enabled tasks whose next
// run is due and starts a run of each that has none in progress. A run is a
// job_runs row inserted "RUNNING", the target executed under the task's
// limit, the outcome stored with bounded output, two operations events, the
// notifications handed on, the next run computed from the stored schedule,
// and an audit row. Manual runs come through the same `dispatchTask`.
//
// The tick is a PeriodicEngine on the shared scheduler; runs go to the
// worker pool, one task each, in parallel without a limit of their own (the
// global command slots bound the commands).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <absl/time/time.h>

#include "base/context.h"
#include "base/error.h"
#include "base/sched/periodic.h"
#include "base/text/time.h"
#include "store/task_records.h"
#include "store/user_store.h"

namespace tolvane {

// dispatchTask's refusal while the task has a run in progress:
// "task is already running".
extern const base::ErrorKind errTaskAlreadyRunning;

// The default limits of a run whose task sets none.
inline constexpr std::chrono::seconds kDefaultWebhookTimeout{30};
inline constexpr std::chrono::seconds kDefaultTaskTimeout{300};
inline std::chrono::seconds defaultTaskTimeout(std::string_view targetType) {
  return targetType == "webhook" ? kDefaultWebhookTimeout : kDefaultTaskTimeout;
}

// What an engine runs against; the defaults are the process's own.
struct SchedulerEngineOptions {
  // The store of the moment; none means nothing is due.
  std::function<const SQLUserStore*()> store = [] { return static_cast<const SQLUserStore*>(userStore()); };
  // The wall clock that due times and next runs are computed from.
  std::function<base::text::TimePoint()> now = [] { return std::chrono::system_clock::now(); };
  // The zone schedules without one of their own are read in.
  absl::TimeZone localZone = absl::LocalTimeZone();
  base::sched::Scheduler* scheduler = &base::sched::Scheduler::shared();
  base::sched::WorkerPool* pool = &base::sched::WorkerPool::shared();
};

class schedulerEngine {
 public:
  explicit schedulerEngine(SchedulerEngineOptions options = {});
  // Stops the tick and waits, without a bound, for the runs in progress.
  ~schedulerEngine();
  schedulerEngine(const schedulerEngine&) = delete;
  schedulerEngine& operator=(const schedulerEngine&) = delete;

  // Starts the 1 s tick (the first one second from now). Ticks are never
  // queued: after a slow one at most one more follows at once.
  void start();

  // Stops the tick (a due query in progress is cancelled), then waits for
  // the runs in progress and after them for every pending notification send,
  // all within `ctx`; returns at its end whatever is still going. Runs are
  // never cancelled: each ends by itself or by its own limit. There is no
  // restart.
  void Stop(const base::Context& ctx);

  // One tick: dispatches every due task in the order listed. Tests call it
  // directly.
  void runDueTasks(const base::Context& ctx);

  // Starts one run of `task` unless it has one in progress
  // (errTaskAlreadyRunning). `trigger` is "schedule" or "manual"; `user` the
  // requesting user of a manual run. Returns once the run row and its start
  // event exist; the run goes on in the background. A scheduled dispatch
  // first re-reads the task and starts nothing (run id 0, no error) unless it
  // is still enabled and due, so a run that ended between the tick's query
  // and its dispatch is not repeated.
  base::Result<int64_t> dispatchTask(std::string_view trigger, std::string_view user, const TaskSchedule& task);

  // The body of one run (see the .cpp for its steps).
  void executeTaskRun(const SQLUserStore& store, int64_t runID, const std::string& trigger, const std::string& user,
                      const TaskSchedule& task);

  // Runs in progress (for tests and diagnostics).
  int64_t runsInFlight() const;

 private:
  void finishRun(int64_t taskID);

  SchedulerEngineOptions options_;
  std::unique_ptr<base::sched::PeriodicEngine> tick_;
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::set<int64_t> runningTasks_;  // tasks with a run in progress
  int64_t inFlight_ = 0;            // runs started and not yet ended
};

// Creates the process's engine, finishes the runs an earlier process left
// "RUNNING" (as FAILED, exit code -1), starts the tick and returns the
// engine, which stays the process's until it ends.
schedulerEngine* startSchedulerEngine();
// The process's engine, or nullptr before start-up made it.
schedulerEngine* currentSchedulerEngine();
// Replaces the process's engine (tests; nullptr clears it).
void setSchedulerEngine(schedulerEngine* engine);

// The one-line summary of what a task runs, stored with its runs and events:
// "/bin/bash -lc \"<script>\"" (the script trimmed, cut at 512 bytes with
// "…", quoted), "/bin/bash <path> <args>", "<path> <args>", "<METHOD>
// <url>", or "<type> (invalid config)".
std::string taskCommandSummary(const TaskSchedule& task);

// The first line of `text` that is not blank, trimmed; cut to 300 bytes (on
// a character boundary) with "…". Empty when there is none.
std::string firstLine(std::string_view text);

// A run's output as stored: at most 1 MiB, a cut one ending in the
// truncated marker, and valid UTF-8 throughout (a cut one drops every byte
// that is not, so it stays within the bound; in an uncut one each becomes
// U+FFFD). `truncated` is set when the output was longer than the bound.
std::string boundRunOutput(std::string_view output, bool& truncated);

// One retention sweep: keeps TOLVANE_JOB_RUN_RETENTION runs per task within
// 30 s (or until `ctx` ends); logs a failure, or the count when any row went.
void pruneJobRuns(const base::Context& ctx = base::Context::background());
void pruneJobRuns(const SQLUserStore* store, int64_t keep, const base::Context& ctx = base::Context::background());

// Starts the retention sweeper (a sweep at once, then every 6 hours, for the
// life of the process) when the retention is above 0. Returns whether it
// started. Start-up only.
bool startJobRunRetentionSweeper();

}  // namespace tolvane
