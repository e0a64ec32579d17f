/*
 * Builds and runs the SQL for scheduled tasks and their runs, and turns rows into `TaskSchedule`
 * and `JobRun` values. A read formats a fixed column list into a SELECT and hands the rows to the
 * scan function whose targets follow that same list. A write binds its values in placeholder
 * order. Nothing is held here between calls: a run inserted as RUNNING is completed later by the
 * id its insertion returned, or closed by `FinishInterruptedJobRuns` with the others still in that
 * state.
 */
#include "scheduler/scheduler_store.h"

#include <string>

#include <fmt/core.h>

#include "base/text/strings.h"
#include "server/store_errors.h"

namespace tolvane {

namespace sql = base::sql;
namespace text = base::text;
using base::Context;
using base::Result;

namespace {

// The one place the column order of every task and run SELECT is fixed.
constexpr std::string_view kTaskColumns =
    "id, name, description, target_type, target_config, schedule_type, schedule_config, timeout_seconds, enabled, "
    "next_run_at, last_run_at, created_by, created_at, updated_at, COALESCE(notification_config, '')";
// `scanJobRun` reads these fourteen columns by position, so a column added or moved here needs the
// same change in its argument list.
constexpr std::string_view kRunColumns =
    "id, task_id, status, triggered_by, triggered_by_user, started_at, finished_at, execution_time_ms, exit_code, "
    "stdout, stderr, truncated, COALESCE(command, ''), COALESCE(host, '')";

// Gives the absence of a notification one stored form. The trim comes before the comparison, so `
// null ` with blanks around it also becomes an empty string.
std::string notificationText(const base::json::Raw& config) {
  const std::string_view t = text::trimSpace(config.text);
  if (t.empty() || t == "null") return {};
  return std::string(t);
}

// Takes the query's outcome unchecked, so a failed query simply returns its error. The first
// unreadable row ends the call and drops the rows gathered so far; no rows gives an empty list.
template <class T, class Scan>
Result<std::vector<T>> scanAll(Result<sql::Rows> rows, Scan scan) {
  if (!rows) return base::fail(std::move(rows.error()));
  std::vector<T> out;
  out.reserve(rows->size());
  for (const sql::Row& row : *rows) {
    auto item = scan(row);
    if (!item) return base::fail(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// Swaps the driver's no-rows error for the store's own. Any other error is moved out of `row`, so
// after a failure the caller must return without using `row` again.
Result<void> notFoundAs(Result<sql::Row>& row) {
  if (row) return {};
  if (row.error().isOrWraps(sql::errNoRows)) return base::fail(storeNotFoundError());
  return base::fail(std::move(row.error()));
}

}  // namespace

// The notification goes into a local first, so that blank text leaves the record's field at its
// default. Other text is kept as stored; the trim only serves the test.
Result<TaskSchedule> scanTaskSchedule(const sql::Row& row) {
  TaskSchedule t;
  std::string notification;
  if (auto r = row.scan(t.ID, t.Name, t.Description, t.TargetType, t.TargetConfig.text, t.ScheduleType,
                        t.ScheduleConfig.text, t.TimeoutSeconds, t.Enabled, t.NextRunAt, t.LastRunAt, t.CreatedBy,
                        t.CreatedAt, t.UpdatedAt, notification);
      !r) {
    return base::fail(std::move(r.error()));
  }
  if (!text::trimSpace(notification).empty()) t.NotificationConfig.text = std::move(notification);
  return t;
}

Result<JobRun> scanJobRun(const sql::Row& row) {
  JobRun j;
  if (auto r = row.scan(j.ID, j.TaskID, j.Status, j.TriggeredBy, j.TriggeredByUser, j.StartedAt, j.FinishedAt,
                        j.ExecutionTimeMs, j.ExitCode, j.Stdout, j.Stderr, j.Truncated, j.Command, j.Host);
      !r) {
    return base::fail(std::move(r.error()));
  }
  return j;
}

// The count query runs only when no row was reported as affected. If row 7 already holds the
// values written, MySQL may report 0, the count is 1 and the call succeeds; if row 7 is gone, the
// count is 0.
Result<void> requireRowAffected(const Context& ctx, const SQLUserStore& store, const sql::ExecResult& result,
                                std::string_view table, int64_t id) {
  if (result.rowsAffected > 0) return {};
  auto row = store.db->queryRow(ctx, fmt::format("SELECT COUNT(*) FROM {} WHERE id = ?", table), id);
  if (!row) return base::fail(std::move(row.error()));
  auto count = row->int64(0);
  if (!count) return base::fail(std::move(count.error()));
  if (*count == 0) return base::fail(storeNotFoundError());
  return {};
}

// The id, last run and timestamps in `task` are ignored: the statement does not name those
// columns, so the database fills them.
Result<int64_t> CreateTaskSchedule(const Context& ctx, const SQLUserStore& store, const TaskSchedule& task) {
  auto r = store.db->exec(ctx,
                          "INSERT INTO task_schedules (name, description, target_type, target_config, schedule_type, "
                          "schedule_config, timeout_seconds, enabled, next_run_at, created_by, notification_config) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          task.Name, task.Description, task.TargetType, task.TargetConfig.text, task.ScheduleType,
                          task.ScheduleConfig.text, task.TimeoutSeconds, task.Enabled, task.NextRunAt, task.CreatedBy,
                          notificationText(task.NotificationConfig));
  if (!r) return base::fail(normalizeStoreError(std::move(r.error())));
  return r->lastInsertId;
}

Result<TaskSchedule> GetTaskSchedule(const Context& ctx, const SQLUserStore& store, int64_t id) {
  auto row = store.db->queryRow(ctx, fmt::format("SELECT {} FROM task_schedules WHERE id = ?", kTaskColumns), id);
  if (auto r = notFoundAs(row); !r) return base::fail(std::move(r.error()));
  return scanTaskSchedule(*row);
}

Result<std::vector<TaskSchedule>> ListTaskSchedules(const Context& ctx, const SQLUserStore& store) {
  return scanAll<TaskSchedule>(
      store.db->query(ctx, fmt::format("SELECT {} FROM task_schedules ORDER BY created_at DESC, id DESC", kTaskColumns)),
      scanTaskSchedule);
}

// The bound is inclusive: a task set for exactly `now` is due. Nothing marks the returned tasks as
// taken, so a later call lists them again until their rows change.
Result<std::vector<TaskSchedule>> ListDueTaskSchedules(const Context& ctx, const SQLUserStore& store,
                                                       std::string_view now) {
  return scanAll<TaskSchedule>(
      store.db->query(ctx,
                      fmt::format("SELECT {} FROM task_schedules WHERE enabled = 1 AND next_run_at IS NOT NULL "
                                  "AND next_run_at <= ? ORDER BY next_run_at ASC, id ASC",
                                  kTaskColumns),
                      now),
      scanTaskSchedule);
}

// An empty `nextRun` stores NULL, which takes the task out of the due list even while it is
// enabled. The id is bound last, for the WHERE clause.
Result<void> UpdateTaskSchedule(const Context& ctx, const SQLUserStore& store, int64_t id,
                                const std::optional<std::string>& nextRun, const TaskSchedule& task) {
  auto r = store.db->exec(ctx,
                          "UPDATE task_schedules SET name = ?, description = ?, target_type = ?, target_config = ?, "
                          "schedule_type = ?, schedule_config = ?, timeout_seconds = ?, enabled = ?, next_run_at = ?, "
                          "notification_config = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                          task.Name, task.Description, task.TargetType, task.TargetConfig.text, task.ScheduleType,
                          task.ScheduleConfig.text, task.TimeoutSeconds, task.Enabled, nextRun,
                          notificationText(task.NotificationConfig), id);
  if (!r) return base::fail(normalizeStoreError(std::move(r.error())));
  return requireRowAffected(ctx, store, *r, "task_schedules", id);
}

Result<void> DeleteTaskSchedule(const Context& ctx, const SQLUserStore& store, int64_t id) {
  auto r = store.db->exec(ctx, "DELETE FROM task_schedules WHERE id = ?", id);
  if (!r) return base::fail(std::move(r.error()));
  return requireRowAffected(ctx, store, *r, "task_schedules", id);
}

// The CASE is given whether `nextRun` holds a value. Without one, `enabled` becomes 0; with one,
// it is assigned its own current value, so a task disabled during its run stays disabled.
Result<void> UpdateTaskAfterRun(const Context& ctx, const SQLUserStore& store, int64_t id, std::string_view lastRun,
                                const std::optional<std::string>& nextRun) {
  auto r = store.db->exec(ctx,
                          "UPDATE task_schedules SET last_run_at = ?, next_run_at = ?, "
                          "enabled = CASE WHEN ? THEN enabled ELSE 0 END, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                          lastRun, nextRun, nextRun.has_value(), id);
  if (!r) return base::fail(std::move(r.error()));
  return {};
}

// The schedule check sits in the WHERE clause, so no edit can slip in between check and write.
// Pass the configuration text as it was read, since different spacing inside the JSON already
// stops the match.
Result<bool> UpdateTaskAfterRunIfSchedule(const Context& ctx, const SQLUserStore& store, int64_t id,
                                          std::string_view scheduleType, std::string_view scheduleConfig,
                                          std::string_view lastRun, const std::optional<std::string>& nextRun) {
  auto r = store.db->exec(ctx,
                          "UPDATE task_schedules SET last_run_at = ?, next_run_at = ?, "
                          "enabled = CASE WHEN ? THEN enabled ELSE 0 END, updated_at = CURRENT_TIMESTAMP "
                          "WHERE id = ? AND schedule_type = ? AND schedule_config = ?",
                          lastRun, nextRun, nextRun.has_value(), id, scheduleType, scheduleConfig);
  if (!r) return base::fail(std::move(r.error()));
  if (r->rowsAffected > 0) return true;
  // MySQL counts only changed rows: an update within the same second that
  // stores the same times matched all the same.
  auto row = store.db->queryRow(
      ctx, "SELECT COUNT(*) FROM task_schedules WHERE id = ? AND schedule_type = ? AND schedule_config = ?", id,
      scheduleType, scheduleConfig);
  if (!row) return base::fail(std::move(row.error()));
  auto count = row->int64(0);
  if (!count) return base::fail(std::move(count.error()));
  // False covers both a deleted task and one whose schedule was edited; the result does not tell
  // them apart.
  return *count > 0;
}

Result<int64_t> CreateJobRun(const Context& ctx, const SQLUserStore& store, int64_t taskID, std::string_view trigger,
                             std::string_view user, std::string_view command, std::string_view host) {
  // The outputs have no column default on MySQL, so a strict server needs
  // them named.
  auto r = store.db->exec(ctx,
                          "INSERT INTO job_runs (task_id, status, triggered_by, triggered_by_user, command, host, "
                          "stdout, stderr) VALUES (?, 'RUNNING', ?, ?, ?, ?, '', '')",
                          taskID, trigger, user, command, host);
  if (!r) return base::fail(std::move(r.error()));
  return r->lastInsertId;
}

// Values are bound in the statement's order, not the parameters': `truncated` follows the two
// outputs. The row is found by id alone, so a second call overwrites the first result.
Result<void> FinishJobRun(const Context& ctx, const SQLUserStore& store, int64_t runID, std::string_view status,
                          int64_t executionMs, int exitCode, bool truncated, std::string_view stdoutText,
                          std::string_view stderrText) {
  auto r = store.db->exec(ctx,
                          "UPDATE job_runs SET status = ?, finished_at = CURRENT_TIMESTAMP, execution_time_ms = ?, "
                          "exit_code = ?, stdout = ?, stderr = ?, truncated = ? WHERE id = ?",
                          status, executionMs, exitCode, stdoutText, stderrText, truncated, runID);
  if (!r) return base::fail(std::move(r.error()));
  return {};
}

Result<JobRun> GetJobRun(const Context& ctx, const SQLUserStore& store, int64_t id) {
  auto row = store.db->queryRow(ctx, fmt::format("SELECT {} FROM job_runs WHERE id = ?", kRunColumns), id);
  if (auto r = notFoundAs(row); !r) return base::fail(std::move(r.error()));
  return scanJobRun(*row);
}

// Pages by id, not by offset: with runs 1 to 5 and a limit of 2, the first call gives 5 and 4, and
// `beforeID` 4 then gives 3 and 2. Runs inserted meanwhile do not shift later pages.
Result<std::vector<JobRun>> ListJobRuns(const Context& ctx, const SQLUserStore& store, int64_t taskID, int64_t limit,
                                        int64_t beforeID) {
  if (beforeID > 0) {
    return scanAll<JobRun>(
        store.db->query(
            ctx, fmt::format("SELECT {} FROM job_runs WHERE task_id = ? AND id < ? ORDER BY id DESC LIMIT ?", kRunColumns),
            taskID, beforeID, limit),
        scanJobRun);
  }
  return scanAll<JobRun>(
      store.db->query(ctx, fmt::format("SELECT {} FROM job_runs WHERE task_id = ? ORDER BY id DESC LIMIT ?", kRunColumns),
                      taskID, limit),
      scanJobRun);
}

Result<int64_t> PruneJobRuns(const Context& ctx, const SQLUserStore& store, int64_t keep) {
  // With `keep` 0 the condition `rn > 0` would match every run, so the call ends before any SQL.
  if (keep <= 0) return 0;
  // Each task's runs are numbered from 1, and numbers above `keep` go: with `keep` 2, tasks of
  // five and three runs lose three and one, so 4 is returned. The extra subquery level, `ranked`,
  // is needed because MySQL refuses a DELETE whose subquery reads the target table directly.
  auto r = store.db->exec(ctx,
                          "DELETE FROM job_runs WHERE id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER "
                          "(PARTITION BY task_id ORDER BY started_at DESC, id DESC) AS rn FROM job_runs) ranked "
                          "WHERE rn > ?)",
                          keep);
  if (!r) return base::fail(std::move(r.error()));
  return r->rowsAffected;
}

// The matching rows leave the RUNNING state, so a repeated call returns 0. Output already in
// `stdout` is kept, while `stderr` is overwritten.
Result<int64_t> FinishInterruptedJobRuns(const Context& ctx, const SQLUserStore& store) {
  auto r = store.db->exec(ctx,
                          "UPDATE job_runs SET status = 'FAILED', finished_at = CURRENT_TIMESTAMP, "
                          "execution_time_ms = 0, exit_code = -1, stderr = ? WHERE status = 'RUNNING'",
                          kInterruptedRunText);
  if (!r) return base::fail(std::move(r.error()));
  return r->rowsAffected;
}

}  // namespace tolvane
