// The records of scheduled tasks and their runs, the rows of task_schedules
// and job_runs. The scheduler writes them; the notifications and the daily
// reports, which sit below it, read them, so they live here with the other
// records of the store and stay plain values. Their JSON form is what the
// scheduler's API answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"

namespace tolvane {

// One row of task_schedules.
struct TaskSchedule {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  // "shell", "binary" or "webhook".
  std::string TargetType;
  // The target's configuration, embedded in the JSON form as JSON.
  base::json::Raw TargetConfig;
  // "cron", "once" or "interval".
  std::string ScheduleType;
  // The schedule's configuration as the client sent it.
  base::json::Raw ScheduleConfig;
  // Seconds a run may take; 0 or less means the default (30 for webhooks,
  // 300 otherwise).
  int64_t TimeoutSeconds = 0;
  // The canonical form of the task's TaskNotificationConfig; empty when the
  // task has none.
  base::json::Raw NotificationConfig;
  bool Enabled = false;
  // Times as stored ("2006-01-02 15:04:05", UTC). Without a next run the
  // task never becomes due.
  std::optional<std::string> NextRunAt;
  std::optional<std::string> LastRunAt;
  std::string CreatedBy;
  std::string CreatedAt;
  std::string UpdatedAt;
};

// One row of job_runs: one execution of a task.
struct JobRun {
  int64_t ID = 0;
  int64_t TaskID = 0;
  // "RUNNING" while the run lasts, then "SUCCESS", "FAILED" or "TIMEOUT".
  std::string Status;
  // "schedule" or "manual".
  std::string TriggeredBy;
  // Who asked for a manual run; empty for scheduled ones.
  std::string TriggeredByUser;
  // Times as stored ("2006-01-02 15:04:05", UTC). A finished run has
  // FinishedAt, ExecutionTimeMs and ExitCode; a running one has none.
  std::string StartedAt;
  std::optional<std::string> FinishedAt;
  std::optional<int64_t> ExecutionTimeMs;
  std::optional<int> ExitCode;
  // The run's output, each at most about 1 MiB; Truncated when either was
  // cut.
  std::string Stdout;
  std::string Stderr;
  bool Truncated = false;
  // A one-line summary of what ran.
  std::string Command;
  // The console's host name when the run started.
  std::string Host;
};

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::TaskSchedule> {
  using T = tolvane::TaskSchedule;
  static constexpr auto list = std::make_tuple(
      field("id", &T::ID), field("name", &T::Name), field("description", &T::Description),
      field("target_type", &T::TargetType), field("target_config", &T::TargetConfig),
      field("schedule_type", &T::ScheduleType), field("schedule_config", &T::ScheduleConfig),
      field("timeout_seconds", &T::TimeoutSeconds), field("notification_config", &T::NotificationConfig, omitEmpty),
      field("enabled", &T::Enabled), field("next_run_at", &T::NextRunAt, omitEmpty),
      field("last_run_at", &T::LastRunAt, omitEmpty), field("created_by", &T::CreatedBy),
      field("created_at", &T::CreatedAt), field("updated_at", &T::UpdatedAt));
};

template <>
struct tolvane::base::json::Fields<tolvane::JobRun> {
  using T = tolvane::JobRun;
  static constexpr auto list = std::make_tuple(
      field("id", &T::ID), field("task_id", &T::TaskID), field("status", &T::Status),
      field("triggered_by", &T::TriggeredBy), field("triggered_by_user", &T::TriggeredByUser, omitEmpty),
      field("started_at", &T::StartedAt), field("finished_at", &T::FinishedAt, omitEmpty),
      field("execution_time_ms", &T::ExecutionTimeMs, omitEmpty), field("exit_code", &T::ExitCode, omitEmpty),
      field("stdout", &T::Stdout), field("stderr", &T::Stderr), field("truncated", &T::Truncated),
      field("command", &T::Command, omitEmpty), field("host", &T::Host, omitEmpty));
};
