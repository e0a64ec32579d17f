/*
 * Runs tasks on their schedule or by hand, at most one run per task at a time within an engine,
 * and records each run from start to finish. A one-second tick lists the due tasks and passes them
 * to dispatchTask, which manual triggers also use; it claims the task, creates the run row and
 * gives executeTaskRun to the pool. The claims and the count of runs in flight share one mutex,
 * and finishRun gives up both as the run's last step. Stopping ends the tick, then waits for the
 * runs, then for their notifications. The remaining functions publish the process's engine and
 * prune old runs.
 */
#include "scheduler/scheduler_engine.h"

#include <atomic>
#include <optional>

#include <fmt/core.h>

#include "access/audit.h"
#include "base/log.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "notify/host.h"
#include "notify/notifications.h"
#include "notify/operations_events.h"
#include "scheduler/next_run.h"
#include "scheduler/scheduler_store.h"
#include "scheduler/task_configs.h"
#include "scheduler/task_target.h"
#include "server/tune_config.h"

namespace tolvane {

namespace text = base::text;
using base::Context;
using base::Error;
using base::Result;

// Callers test for this kind: the API turns it into a 409, and the tick passes over it silently.
const base::ErrorKind errTaskAlreadyRunning{"task is already running"};

namespace {

// Null until an engine is started or set. It is atomic because request handlers may read it from
// other threads.
std::atomic<schedulerEngine*> processEngine{nullptr};

constexpr std::size_t kSummaryScriptBytes = 512;
constexpr std::size_t kFirstLineBytes = 300;

// The tick dispatches with an empty user, so its runs appear under "system". A name that is not
// blank is returned untrimmed.
std::string actorOf(const std::string& user) { return text::trimSpace(user).empty() ? "system" : user; }

absl::Time toAbsl(base::text::TimePoint t) { return absl::FromChrono(t); }

// `s` without the bytes that are not part of valid UTF-8.
std::string dropInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto r = text::decodeRune(s, i);
    if (r.valid) out.append(s.substr(i, static_cast<std::size_t>(r.size)));
    // Invalid bytes are stepped over by the same size, so the loop relies on decodeRune reporting
    // at least 1 for them.
    i += static_cast<std::size_t>(r.size);
  }
  return out;
}

}  // namespace

// Sets `truncated` when it cuts but never clears it, so one flag can be passed for both output
// streams.
std::string boundRunOutput(std::string_view output, bool& truncated) {
  if (output.size() > kRunOutputBound) {
    truncated = true;
    // The cut may fall inside a multi-byte character, and its leftover bytes are dropped. The
    // marker is added on top of the bound.
    return dropInvalidUTF8(output.substr(0, kRunOutputBound)) + std::string(kRunOutputTruncatedMarker);
  }
  // A strict utf8mb4 column refuses invalid bytes, which would leave the run
  // unfinished; the API shows them as U+FFFD anyway.
  return text::toValidUTF8(output);
}

// Returns the first line that is not blank, trimmed: "\n  \nboom\n" gives "boom". Text with blank
// lines only gives an empty string, which executeTaskRun takes as a sign to use the error message.
std::string firstLine(std::string_view s) {
  for (std::string_view line : text::split(s, "\n")) {
    const std::string_view t = text::trimSpace(line);
    if (t.empty()) continue;
    if (t.size() > kFirstLineBytes) return std::string(text::utf8Prefix(t, kFirstLineBytes)) + "…";
    return std::string(t);
  }
  return {};
}

// Builds text for the run row and the events; the run itself does not use it. Arguments are joined
// by spaces without quoting, so "a b" looks like two. A configuration that cannot be decoded gives
// a fixed phrase instead of an error, so dispatchTask can still create the run.
std::string taskCommandSummary(const TaskSchedule& task) {
  const std::string& config = task.TargetConfig.text;
  auto joined = [](std::string first, const std::vector<std::string>& args) {
    for (const auto& a : args) first += " " + a;
    return first;
  };
  if (task.TargetType == "binary") {
    auto cfg = decodeTaskConfig<BinaryTargetConfig>(config);
    if (!cfg) return "binary (invalid config)";
    return joined(cfg->Path, cfg->Args);
  }
  if (task.TargetType == "webhook") {
    auto cfg = decodeTaskConfig<WebhookTargetConfig>(config);
    if (!cfg) return "webhook (invalid config)";
    std::string method = text::toUpper(text::trimSpace(cfg->Method));
    // An empty method shows as POST, and " get " as GET.
    return (method.empty() ? "POST" : method) + " " + cfg->URL;
  }
  if (task.TargetType == "shell") {
    auto cfg = decodeTaskConfig<ShellTargetConfig>(config);
    if (!cfg) return "shell (invalid config)";
    // These two source types name a script file; otherwise the script text itself is quoted,
    // shortened if long.
    if (cfg->SourceType == "existing" || cfg->SourceType == "upload") {
      return joined("/bin/bash " + cfg->Path, cfg->Args);
    }
    std::string script(text::trimSpace(cfg->Script));
    if (script.size() > kSummaryScriptBytes) script = script.substr(0, kSummaryScriptBytes) + "…";
    return "/bin/bash -lc " + text::quote(script);
  }
  return task.TargetType;
}

// ---- the engine -------------------------------------------------------------

schedulerEngine::schedulerEngine(SchedulerEngineOptions options) : options_(std::move(options)) {}

// Queued and running work holds `this`, so the engine must outlast it. Unlike Stop, this wait has
// no deadline.
schedulerEngine::~schedulerEngine() {
  if (tick_) (void)tick_->stop(Context::background());
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return inFlight_ == 0; });
}

void schedulerEngine::start() {
  // A second call changes nothing.
  if (tick_) return;
  tick_ = std::make_unique<base::sched::PeriodicEngine>(
      "scheduler: tick", std::chrono::seconds(1), [this](const Context& ctx) { runDueTasks(ctx); },
      base::sched::PeriodicOptions{}, *options_.scheduler, *options_.pool);
  tick_->start();
}

// Gives up at whichever stage the context ends, possibly with runs still going; runsInFlight tells
// the caller how many.
void schedulerEngine::Stop(const Context& ctx) {
  if (tick_ && !tick_->stop(ctx)) return;
  {
    // Runs hand their notifications on before they leave the count, so
    // waiting for the two in this order misses none.
    base::DoneRegistration wake = ctx.onDone([this] {
      // Taking the mutex keeps the wake-up from falling between the waiter's check of ctx.done()
      // and its sleep, where it would be lost.
      std::lock_guard inner(mu_);
      idle_.notify_all();
    });
    // Locked only after the registration, whose callback needs the same mutex, and released before
    // `wake` is destroyed.
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return inFlight_ == 0 || ctx.done(); });
    // Runs still going could add notifications, so there is no point in waiting for those yet.
    if (inFlight_ != 0) return;
  }
  (void)pendingNotifications.wait(ctx);
}

int64_t schedulerEngine::runsInFlight() const {
  std::lock_guard lock(mu_);
  return inFlight_;
}

// A task stays due until its run stores a later time, so ticks during a long run list it again.
// That is why errTaskAlreadyRunning is not logged, and why one failed dispatch does not hold up
// the other tasks.
void schedulerEngine::runDueTasks(const Context& ctx) {
  const SQLUserStore* store = options_.store();
  if (store == nullptr || !store->db) return;
  const std::string now = text::formatSQLTime(options_.now());
  auto due = ListDueTaskSchedules(ctx, *store, now);
  if (!due) {
    base::log::printf("scheduler: failed to list due tasks: {}", due.error());
    return;
  }
  for (const TaskSchedule& task : *due) {
    auto run = dispatchTask("schedule", "", task);
    if (!run && !run.error().isOrWraps(errTaskAlreadyRunning)) {
      base::log::printf("scheduler: failed to dispatch task {} ({}): {}", task.ID, task.Name, run.error());
    }
  }
}

// Returns the run's id, or 0 when a scheduled task proved to be no longer due and no run was
// created. Every early exit after the claim must call `release`; once the work is handed over,
// finishRun gives the claim back.
Result<int64_t> schedulerEngine::dispatchTask(std::string_view trigger, std::string_view user,
                                              const TaskSchedule& listed) {
  {
    std::lock_guard lock(mu_);
    // The insert is check and claim in one step, so of two simultaneous dispatches only one goes
    // on.
    if (!runningTasks_.insert(listed.ID).second) return base::fail(errTaskAlreadyRunning, "task is already running");
  }
  auto release = [&] {
    std::lock_guard lock(mu_);
    runningTasks_.erase(listed.ID);
  };
  const SQLUserStore* store = options_.store();
  if (store == nullptr || !store->db) {
    release();
    return base::fail("user store is not initialized");
  }

  TaskSchedule task = listed;
  // A manual run skips this and uses the task as the caller loaded it.
  if (trigger == "schedule") {
    // The tick listed the task before taking it: a run that ended in
    // between has stored a later next run, and the task is not due again.
    auto current = GetTaskSchedule(Context::background(), *store, listed.ID);
    const std::string now = text::formatSQLTime(options_.now());
    // Both times are SQL time text, compared as strings.
    if (!current || !current->Enabled || !current->NextRunAt || *current->NextRunAt > now) {
      release();
      // A task deleted since the listing is no error and ends quietly with 0.
      if (!current && !current.error().isOrWraps(errStoreNotFound)) return base::fail(current.error());
      return 0;
    }
    task = std::move(*current);
  }

  const std::string command = taskCommandSummary(task);
  const std::string& host = managerHostname();
  // Created before the work is queued, so the id is there for the event and the reply. The
  // background context keeps a finished request from cancelling the run.
  auto runID = CreateJobRun(Context::background(), *store, task.ID, trigger, user, command, host);
  if (!runID) {
    release();
    return base::fail(runID.error());
  }

  OperationsEvent started;
  started.ResourceType = "task";
  started.ResourceID = task.ID;
  started.ResourceName = task.Name;
  started.EventType = "task.run.started";
  started.Status = "RUNNING";
  started.TriggerType = std::string(trigger);
  started.Actor = actorOf(std::string(user));
  started.Command = command;
  started.RunID = int64Ptr(*runID);
  started.Host = host;
  recordOperationsEvent(Context::background(), store, started);

  {
    // Counted before the submit: a quick run could otherwise reach finishRun first and take the
    // count below zero, and Stop could miss a run still in the queue.
    std::lock_guard lock(mu_);
    ++inFlight_;
  }
  // Strings and task are captured by value, since the caller's may be gone when the pool gets to
  // them. The store is only a pointer and must outlive the run.
  auto work = [this, store, id = *runID, trigger = std::string(trigger), user = std::string(user), task] {
    executeTaskRun(*store, id, trigger, user, task);
  };
  // When the pool refuses, this call returns only after the whole run has finished.
  if (!options_.pool->submit(work)) {
    // Not a thread to be had: the run goes on here rather than be lost.
    work();
  }
  return *runID;
}

// Claim and count change under one lock, so no other thread sees one without the other. It must be
// called once per counted run.
void schedulerEngine::finishRun(int64_t taskID) {
  std::lock_guard lock(mu_);
  runningTasks_.erase(taskID);
  --inFlight_;
  idle_.notify_all();
}

// The steps of one run, in order: the limit; the target; the elapsed time
// (slot wait included); the status; the bounded outputs; the finished row;
// the finished event; the notifications; the next run from the stored
// schedule; the audit row; and last, the task leaves the running set.
void schedulerEngine::executeTaskRun(const SQLUserStore& store, int64_t runID, const std::string& trigger,
                                     const std::string& user, const TaskSchedule& task) {
  const Context bg = Context::background();
  // A stored limit of zero or less falls back to the target type's default.
  const base::Duration limit =
      task.TimeoutSeconds > 0 ? std::chrono::seconds(task.TimeoutSeconds) : defaultTaskTimeout(task.TargetType);
  // Task 7 and run 42 give "scheduler-task-7-run-42".
  const std::string operationID = fmt::format("scheduler-task-{}-run-{}", task.ID, runID);
  const auto start = base::Clock::now();

  TargetOutcome outcome = executeTaskTarget(operationID, runID, limit, task);
  const int64_t elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count();
  // The time-out is tested first, so a run that timed out and also carries an error is TIMEOUT,
  // not FAILED.
  const std::string status = outcome.timedOut ? "TIMEOUT" : outcome.error ? "FAILED" : "SUCCESS";

  bool truncated = false;
  const std::string out = boundRunOutput(outcome.stdoutText, truncated);
  const std::string err = boundRunOutput(outcome.stderrText, truncated);
  // A failure here is only logged: the steps below must still move the schedule on and release the
  // task.
  if (auto r = FinishJobRun(bg, store, runID, status, elapsedMs, outcome.exitCode, truncated, out, err); !r) {
    base::log::printf("scheduler: failed to record run {} for task {}: {}", runID, task.ID, r.error());
  }

  std::string detail = status;
  if (outcome.error) {
    // The first line of the error output usually says more than the outcome's own message, which
    // serves only when that output is blank. Without an error the detail is the status word.
    detail = firstLine(text::trimSpace(err));
    if (detail.empty()) detail = outcome.error->message();
  }
  OperationsEvent finished;
  finished.ResourceType = "task";
  finished.ResourceID = task.ID;
  finished.ResourceName = task.Name;
  finished.EventType = "task.run.finished";
  finished.Status = status;
  finished.TriggerType = trigger;
  finished.Actor = actorOf(user);
  finished.Command = taskCommandSummary(task);
  finished.ExitCode = int64Ptr(outcome.exitCode);
  finished.DurationMs = int64Ptr(elapsedMs);
  finished.RunID = int64Ptr(runID);
  finished.Host = managerHostname();
  finished.Detail = detail;
  recordOperationsEvent(bg, &store, finished);

  // The notification is built from the stored row, so if that cannot be read none is sent.
  if (auto stored = GetJobRun(bg, store, runID); !stored) {
    base::log::printf("scheduler: unable to load run {} for notifications: {}", runID, stored.error());
  } else {
    notifyTaskRun(task, *stored);
  }

  // The next run comes from the schedule as stored now: a change saved
  // during the run wins over the copy the run started with, and the update
  // applies only while that schedule is still the one read.
  const auto nowPoint = options_.now();
  const std::string lastRun = text::formatSQLTime(nowPoint);
  // An update that does not apply means the schedule changed after it was read, so it is read once
  // more. If the second try does not apply either, the loop ends without storing a next run.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto current = GetTaskSchedule(bg, store, task.ID);
    if (!current) {
      if (!current.error().isOrWraps(errStoreNotFound)) {
        base::log::printf("scheduler: failed to update task {} after run {}: {}", task.ID, runID, current.error());
      }
      break;  // a deleted task has nothing to update
    }
    // Stays empty for a "once" task and for a schedule that cannot be computed; without a next run
    // the task no longer counts as due.
    std::optional<std::string> next;
    if (current->ScheduleType != "once") {
      // Computed from the time after the run, so start times that passed while it was going are
      // not made up.
      auto computed = computeNextRun(current->ScheduleType, current->ScheduleConfig.text,
                                     ZonedTime{toAbsl(nowPoint), options_.localZone});
      if (!computed) {
        base::log::printf("scheduler: task {} ({}): could not recompute next run, disabling: {}", current->ID,
                          current->Name, computed.error());
      } else {
        next = formatTaskTime(*computed);
      }
    }
    auto applied = UpdateTaskAfterRunIfSchedule(bg, store, task.ID, current->ScheduleType,
                                                current->ScheduleConfig.text, lastRun, next);
    if (!applied) {
      base::log::printf("scheduler: failed to update task {} after run {}: {}", task.ID, runID, applied.error());
      break;
    }
    if (*applied) break;
  }

  auditEvent audit;
  audit.Actor = actorOf(user);
  audit.Action = "task.run";
  audit.ResourceType = "task";
  audit.ResourceID = std::to_string(task.ID);
  // Reads like "backup (manual trigger) -> SUCCESS in 1250ms".
  audit.Detail = fmt::format("{} ({} trigger) -> {} in {}ms", task.Name, trigger, status, elapsedMs);
  recordAuditEvent(bg, &store, audit);

  // Must stay last. If the claim went before the next run was stored, a tick could find the old
  // time still due and start the task again.
  finishRun(task.ID);
}

// ---- the process's engine -----------------------------------------------------

schedulerEngine* startSchedulerEngine() {
  if (const SQLUserStore* store = userStore(); store != nullptr && store->db) {
    // The runs a stopped process left behind cannot be running any more.
    auto closed = FinishInterruptedJobRuns(Context::background(), *store);
    if (!closed) {
      base::log::printf("scheduler: failed to close interrupted runs: {}", closed.error());
    } else if (*closed > 0) {
      base::log::printf("scheduler: marked {} interrupted run(s) as FAILED", *closed);
    }
  }
  auto* engine = new schedulerEngine();  // lives as long as the process
  // Started only after the leftover runs are closed, or a run of this process could be marked
  // interrupted as well.
  engine->start();
  // Until this store currentSchedulerEngine returns null, and a manual trigger answers 500.
  processEngine.store(engine);
  return engine;
}

schedulerEngine* currentSchedulerEngine() { return processEngine.load(); }

// Swaps the pointer only; the previous engine is neither stopped nor deleted.
void setSchedulerEngine(schedulerEngine* engine) { processEngine.store(engine); }

// ---- retention ----------------------------------------------------------------

void pruneJobRuns(const SQLUserStore* store, int64_t keep, const Context& ctx) {
  // A `keep` of zero or less turns pruning off rather than deleting every run.
  if (store == nullptr || !store->db || keep <= 0) return;
  auto [limited, cancel] = base::withTimeout(ctx, std::chrono::seconds(30));
  base::Defer release(cancel);
  auto pruned = PruneJobRuns(limited, *store, keep);
  if (!pruned) {
    base::log::printf("scheduler: job_runs retention sweep failed: {}", pruned.error());
    return;
  }
  if (*pruned > 0) {
    base::log::printf("scheduler: job_runs retention sweep pruned {} row(s) (keeping {} per task)", *pruned, keep);
  }
}

void pruneJobRuns(const Context& ctx) { pruneJobRuns(userStore(), tuneConfig().jobRunRetention, ctx); }

bool startJobRunRetentionSweeper() {
  // Decides only whether the sweeper exists; each sweep reads the setting again.
  if (tuneConfig().jobRunRetention <= 0) return false;
  // Lives as long as the process.
  auto* sweeper = new base::sched::PeriodicEngine("scheduler: job_runs retention", std::chrono::hours(6),
                                                  [](const Context& ctx) { pruneJobRuns(ctx); },
                                                  base::sched::PeriodicOptions{.runAtStart = true});
  // With runAtStart the first sweep does not wait out the six-hour interval.
  sweeper->start();
  return true;
}

}  // namespace tolvane
