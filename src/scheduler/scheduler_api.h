// The scheduler's JSON API: tasks listed, created, changed, deleted and run
// by hand, and their run history read. Every route sits behind the
// scheduler's read or write permission (the route table's guards); the
// acting user is the X-Username and X-Role the guard set. Replies are
// APIResponse envelopes; store failures answer as writeAdminStoreError does.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "store/task_records.h"

namespace tolvane {

// The body of create and update (strict: unknown keys are refused).
struct TaskScheduleRequest {
  std::string Name;
  std::string Description;
  std::string TargetType;
  base::json::Raw TargetConfig;
  std::string ScheduleType;
  // As received, byte for byte.
  base::json::Raw ScheduleConfig;
  int64_t TimeoutSeconds = 0;
  base::json::Raw NotificationConfig;
  std::optional<bool> Enabled;
};

// The most a task may run, and the message for a limit outside 1..86400.
inline constexpr int64_t kMaxTaskTimeoutSeconds = 86400;

// Checks and normalises a request, in this order, the first failure
// winning: name, target configuration present, target valid, target
// prepared (file targets resolved), schedule configuration present,
// schedule computable from now, time-out (0 becomes 30 for webhooks and 300
// otherwise), notifications, enabled (required on update). Returns the task
// with its next run from now (even when disabled) but without id, other
// times or creator; the error text is the API's 400 message.
base::Result<TaskSchedule> validateTaskScheduleRequest(bool creating, const TaskScheduleRequest& request);

// The task id of the path: a base-10 integer above 0 after trimming, else
// 400 "Invalid task id" is written and nullopt returned.
std::optional<int64_t> schedulerTaskPathID(base::http::ResponseWriter& w, const base::http::Request& r);

// GET /api/scheduler/tasks
void listTaskSchedulesHandler(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/scheduler/tasks
void createTaskScheduleHandler(base::http::ResponseWriter& w, base::http::Request& r);
// GET /api/scheduler/tasks/{id}
void getTaskScheduleHandler(base::http::ResponseWriter& w, base::http::Request& r);
// PUT /api/scheduler/tasks/{id}
void updateTaskScheduleHandler(base::http::ResponseWriter& w, base::http::Request& r);
// DELETE /api/scheduler/tasks/{id}
void deleteTaskScheduleHandler(base::http::ResponseWriter& w, base::http::Request& r);
// POST /api/scheduler/tasks/{id}/trigger: 202 {run_id, status "RUNNING"}; 409
// "Task is already running".
void triggerTaskScheduleHandler(base::http::ResponseWriter& w, base::http::Request& r);
// GET /api/scheduler/tasks/{id}/runs?limit=&before_id=: newest first,
// `limit` 1-200 (50 when absent or bad), `next_before_id` when the page is
// full.
void listTaskRunsHandler(base::http::ResponseWriter& w, base::http::Request& r);
// GET /api/scheduler/runs/{id}
void getJobRunHandler(base::http::ResponseWriter& w, base::http::Request& r);

// The exact text of the top-level member `name` of a JSON object (the last
// one whose key matches exactly or else ignoring ASCII case, as the
// decoder picks it); nullopt when there is none or the text is not an
// object.
std::optional<std::string_view> rawTopLevelMember(std::string_view object, std::string_view name);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::TaskScheduleRequest> {
  using T = tolvane::TaskScheduleRequest;
  static constexpr auto list = std::make_tuple(
      field("name", &T::Name), field("description", &T::Description), field("target_type", &T::TargetType),
      field("target_config", &T::TargetConfig), field("schedule_type", &T::ScheduleType),
      field("schedule_config", &T::ScheduleConfig), field("timeout_seconds", &T::TimeoutSeconds),
      field("notification_config", &T::NotificationConfig), field("enabled", &T::Enabled));
};
