// The store's queries for scheduled tasks (task_schedules) and their runs
// (job_runs), on both drivers. Every call is one statement on the shared
// handle (two where a row count has to be told from an unchanged row), safe
// from any thread; no transaction spans the due query, a run's insertion
// and its after-run update: the engine's running set alone keeps two runs of
// one task apart.
//
// Failures are the driver's errors, except where a function says otherwise:
// errStoreNotFound for an absent row, and the normalised uniqueness error
// for the task insert and update.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sql/sql.h"
#include "store/task_records.h"
#include "store/user_store.h"

namespace tolvane {

// Reads a row selected with the task columns in their fixed order (see the
// .cpp's kTaskColumns). A NULL time is no time; a notification text of only
// blanks is none. A read failure gives the error and no record.
base::Result<TaskSchedule> scanTaskSchedule(const base::sql::Row& row);
// Reads a row selected with the run columns in their fixed order.
base::Result<JobRun> scanJobRun(const base::sql::Row& row);

// After an UPDATE or DELETE of row `id` of `table` (a fixed table name, never
// outside input): success when a row was affected; otherwise counts the row
// and gives errStoreNotFound when it is absent and success when it exists
// (MySQL reports only rows whose values changed).
base::Result<void> requireRowAffected(const base::Context& ctx, const SQLUserStore& store,
                                      const base::sql::ExecResult& result, std::string_view table, int64_t id);

// Inserts the task and returns its id. `NextRunAt` empty stores NULL; the
// notification text is trimmed, and empty or "null" stores "".
base::Result<int64_t> CreateTaskSchedule(const base::Context& ctx, const SQLUserStore& store,
                                         const TaskSchedule& task);
// The task, or errStoreNotFound.
base::Result<TaskSchedule> GetTaskSchedule(const base::Context& ctx, const SQLUserStore& store, int64_t id);
// Every task, newest created first (then highest id first).
base::Result<std::vector<TaskSchedule>> ListTaskSchedules(const base::Context& ctx, const SQLUserStore& store);
// The enabled tasks whose next run is at or before `now` (the stored time
// form), earliest first. Served by the index on (enabled, next_run_at).
base::Result<std::vector<TaskSchedule>> ListDueTaskSchedules(const base::Context& ctx, const SQLUserStore& store,
                                                             std::string_view now);
// Replaces every stored field of the task but its creator, creation time and
// last run; the next run is `nextRun` (the task's own is not used).
// errStoreNotFound for an absent task.
base::Result<void> UpdateTaskSchedule(const base::Context& ctx, const SQLUserStore& store, int64_t id,
                                      const std::optional<std::string>& nextRun, const TaskSchedule& task);
// Deletes the task and, through the cascade, its runs. errStoreNotFound for
// an absent task.
base::Result<void> DeleteTaskSchedule(const base::Context& ctx, const SQLUserStore& store, int64_t id);
// Stores the last and next run; without a next run the task is disabled, with
// one its enabled flag is kept. No check that the row exists.
base::Result<void> UpdateTaskAfterRun(const base::Context& ctx, const SQLUserStore& store, int64_t id,
                                      std::string_view lastRun, const std::optional<std::string>& nextRun);
// As `UpdateTaskAfterRun`, applied only while the task's schedule type and
// configuration are still exactly these (a change made meanwhile wins).
// True when the row matched.
base::Result<bool> UpdateTaskAfterRunIfSchedule(const base::Context& ctx, const SQLUserStore& store, int64_t id,
                                                std::string_view scheduleType, std::string_view scheduleConfig,
                                                std::string_view lastRun, const std::optional<std::string>& nextRun);

// Inserts a "RUNNING" run (its start time is the database's) and returns its
// id.
base::Result<int64_t> CreateJobRun(const base::Context& ctx, const SQLUserStore& store, int64_t taskID,
                                   std::string_view trigger, std::string_view user, std::string_view command,
                                   std::string_view host);
// Completes a run: status, finish time (the database's), elapsed time, exit
// code, outputs and their truncated flag. No check that the row exists.
base::Result<void> FinishJobRun(const base::Context& ctx, const SQLUserStore& store, int64_t runID,
                                std::string_view status, int64_t executionMs, int exitCode, bool truncated,
                                std::string_view stdoutText, std::string_view stderrText);
// The run, or errStoreNotFound.
base::Result<JobRun> GetJobRun(const base::Context& ctx, const SQLUserStore& store, int64_t id);
// The task's runs, highest id first, at most `limit`; with `beforeID` above
// 0 only runs with a smaller id.
base::Result<std::vector<JobRun>> ListJobRuns(const base::Context& ctx, const SQLUserStore& store, int64_t taskID,
                                              int64_t limit, int64_t beforeID);
// Keeps the `keep` newest runs of every task (latest start first, the higher
// id winning a tie) and deletes the rest in one statement; returns the count
// deleted. `keep` of 0 or less deletes nothing.
base::Result<int64_t> PruneJobRuns(const base::Context& ctx, const SQLUserStore& store, int64_t keep);

// The stderr given to runs that a stopped console left "RUNNING".
inline constexpr std::string_view kInterruptedRunText = "interrupted: the console stopped during this run";
// Finishes every "RUNNING" run as "FAILED" with exit code -1, no elapsed
// time (0) and `kInterruptedRunText` as stderr; returns how many. Only
// right before the engine starts, when no run can be in progress.
base::Result<int64_t> FinishInterruptedJobRuns(const base::Context& ctx, const SQLUserStore& store);

}  // namespace tolvane
