// The records of scheduled tasks and their runs, the rows of task_schedules
// and job_runs. The scheduler writes them; the notifications and the daily
// reports, which sit below it, read them, so they live here with the other
// records of the store and stay plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvane {

// One row of task_schedules.
struct TaskSchedule {
  int64_t ID = 0;
  std::string Name;
  // The raw JSON text of notification_config (the canonical form of a
  // TaskNotificationConfig); empty when the task has none.
  std::string NotificationConfig;
};

// One row of job_runs: one execution of a task.
struct JobRun {
  int64_t ID = 0;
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
