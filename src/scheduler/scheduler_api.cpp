/*
 * Answers the scheduler's HTTP requests by checking input, calling the task store or the engine,
 * and writing one JSON reply. When storeOr503, decodeTaskRequest or schedulerTaskPathID report
 * failure, the reply is already written and the handler just returns. Create and update share a
 * strict decode and then a validation that builds a fresh task with a newly computed next run; the
 * update decides afterwards whether the stored next run stays. Changes are audited only once the
 * store has accepted them. A manual trigger goes to the process's engine and does not wait on the
 * tick.
 */
#include "scheduler/scheduler_api.h"

#include <chrono>

#include <absl/time/clock.h>
#include <fmt/core.h>

#include "access/audit.h"
#include "base/text/strings.h"
#include "notify/notifications.h"
#include "scheduler/next_run.h"
#include "scheduler/scheduler_engine.h"
#include "scheduler/scheduler_store.h"
#include "scheduler/task_target.h"
#include "server/api_request.h"
#include "server/api_response.h"

namespace tolvane {

namespace http = base::http;
namespace json = base::json;
namespace text = base::text;
using base::Context;
using base::Result;

namespace {

// One deadline shared by all store calls of a create, update, delete or trigger. In create and
// update it starts after the body has been read and validated.
constexpr auto kRequestLimit = std::chrono::seconds(10);
constexpr int64_t kDefaultRunPage = 50;
// A larger limit is lowered, not refused: limit=500 reads 200 runs.
constexpr int64_t kMaxRunPage = 200;

ZonedTime presentTime() { return ZonedTime{absl::Now(), absl::LocalTimeZone()}; }

// These four are the whitespace characters JSON allows between tokens.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns s.size() when only space is left, so callers must test the bound before reading s[pos].
std::size_t skipSpace(std::string_view s, std::size_t pos) {
  while (pos < s.size() && isSpace(s[pos])) ++pos;
  return pos;
}

// The store of the moment, or a 503 written.
const SQLUserStore* storeOr503(http::ResponseWriter& w) {
  const SQLUserStore* store = userStore();
  // A store object without a database counts as no store.
  if (store == nullptr || !store->db) {
    writeAPIError(w, 503, "User store is not initialized");
    return nullptr;
  }
  return store;
}

// The body read strictly, with the schedule configuration kept exactly as
// it arrived (spacing included) rather than re-encoded.
bool decodeTaskRequest(http::ResponseWriter& w, http::Request& r, TaskScheduleRequest& request) {
  std::string body;
  // `body` keeps the raw text beside the parsed value, because the schedule configuration is cut
  // from it below.
  auto value = readAdminJSONValue(r, &body);
  if (!value) {
    writeAdminDecodeError(w, value.error());
    return false;
  }
  if (auto decoded = json::decodeValue(*value, request, {.refuseUnknown = true}); !decoded) {
    writeAdminDecodeError(w, decoded.error());
    return false;
  }
  if (!request.ScheduleConfig.empty()) {
    // The update handler compares this text with the stored one, so its spacing matters. If the
    // scan finds no member, the decoded text stays.
    if (auto raw = rawTopLevelMember(body, "schedule_config")) request.ScheduleConfig.text = std::string(*raw);
  }
  return true;
}

void audit(const http::Request& r, std::string action, int64_t id, std::string detail) {
  auditEvent e;
  e.Actor = std::string(r.headers().get("X-Username"));
  e.ActorRole = std::string(r.headers().get("X-Role"));
  e.Action = std::move(action);
  e.ResourceType = "task";
  e.ResourceID = std::to_string(id);
  e.Detail = std::move(detail);
  recordAuditEvent(r.context(), e);
}

// A positive base-10 query number, or nullopt.
std::optional<int64_t> positiveQuery(const http::Request& r, std::string_view key) {
  // Absent, malformed, zero and negative values all give nullopt, so the caller's default applies:
  // limit=0 reads 50 runs, not an empty page.
  auto n = text::parseInt64(text::trimSpace(r.query(key)));
  if (!n || *n < 1) return std::nullopt;
  return *n;
}

}  // namespace

// Walks the members one at a time, letting the JSON parser measure each key and value, so commas
// or braces inside strings cannot mislead it. The result is a view into `s` and lives only as long
// as that text. For {"a": 1, "B":[2, 3]} and the name "b" it returns [2, 3].
std::optional<std::string_view> rawTopLevelMember(std::string_view s, std::string_view name) {
  std::size_t pos = skipSpace(s, 0);
  if (pos >= s.size() || s[pos] != '{') return std::nullopt;
  pos = skipSpace(s, pos + 1);
  std::optional<std::string_view> found;
  if (pos < s.size() && s[pos] == '}') return found;
  while (pos < s.size()) {
    std::size_t used = 0;
    auto key = json::parseFirst(s.substr(pos), &used);
    if (!key || !key->isString()) return std::nullopt;
    pos = skipSpace(s, pos + used);
    if (pos >= s.size() || s[pos] != ':') return std::nullopt;
    pos = skipSpace(s, pos + 1);
    auto value = json::parseFirst(s.substr(pos), &used);
    if (!value) return std::nullopt;
    // No early return here: a later duplicate replaces an earlier one, so {"x":1,"X":2} gives 2
    // for "x".
    if (text::equalFold(*key->asString(), name)) found = s.substr(pos, used);
    pos = skipSpace(s, pos + used);
    if (pos < s.size() && s[pos] == ',') {
      // After a comma another key must follow; in {"a":1,} the next key parse fails and the result
      // is nullopt.
      pos = skipSpace(s, pos + 1);
      continue;
    }
    // Text after the closing brace is not looked at.
    if (pos < s.size() && s[pos] == '}') return found;
    return std::nullopt;
  }
  return std::nullopt;
}

Result<TaskSchedule> validateTaskScheduleRequest(bool creating, const TaskScheduleRequest& request) {
  TaskSchedule t;
  t.Name = std::string(text::trimSpace(request.Name));
  if (t.Name.empty()) return base::fail("name is required");
  // A zero-width or control character would make two tasks look alike in
  // lists and in the audit log.
  if (text::hasControlOrFormat(t.Name)) return base::fail("task name cannot contain control or invisible characters");
  // Lower case matters later: taskCommandSummary compares the type exactly with "binary",
  // "webhook" and "shell".
  t.TargetType = text::toLower(text::trimSpace(request.TargetType));
  if (request.TargetConfig.empty()) return base::fail("target_config is required");
  if (auto r = validateTargetConfig(t.TargetType, request.TargetConfig.text); !r) return base::fail(r.error());
  // The prepared text is what gets stored, not the text of the request.
  auto prepared = prepareTaskTargetConfig(t.TargetType, request.TargetConfig.text);
  if (!prepared) return base::fail(prepared.error());
  t.TargetConfig = json::Raw(std::move(*prepared));
  t.ScheduleType = text::toLower(text::trimSpace(request.ScheduleType));
  if (request.ScheduleConfig.empty()) return base::fail("schedule_config is required");
  // Computing the next run doubles as the check of the schedule type and its configuration.
  auto next = computeNextRun(t.ScheduleType, request.ScheduleConfig.text, presentTime());
  if (!next) return base::fail(next.error());
  t.NextRunAt = formatTaskTime(*next);
  t.TimeoutSeconds = request.TimeoutSeconds;
  // An omitted time-out arrives as 0 and must take its default before the range check, which would
  // otherwise let 0 through. After that, -1 and 86401 are refused and 86400 passes.
  if (t.TimeoutSeconds == 0) t.TimeoutSeconds = defaultTaskTimeout(t.TargetType).count();
  if (t.TimeoutSeconds < 0 || t.TimeoutSeconds > kMaxTaskTimeoutSeconds) {
    return base::fail("timeout_seconds must be between 1 and 86400 (24h)");
  }
  auto notification = canonicalTaskNotificationConfig(request.NotificationConfig.text);
  if (!notification) return base::fail(notification.error());
  // Two layers: the outer result says whether the configuration was valid, the inner optional
  // whether there is one to store.
  if (*notification) t.NotificationConfig = json::Raw(std::move(**notification));
  // Being optional, the field tells "left out" from false, so an update cannot switch a task on or
  // off by omission.
  if (request.Enabled) {
    t.Enabled = *request.Enabled;
  } else if (creating) {
    t.Enabled = true;
  } else {
    return base::fail("enabled is required when updating a task");
  }
  t.Description = std::string(text::trimSpace(request.Description));
  t.ScheduleConfig = request.ScheduleConfig;
  return t;
}

std::optional<int64_t> schedulerTaskPathID(http::ResponseWriter& w, const http::Request& r) {
  auto id = text::parseInt64(text::trimSpace(r.pathVar("id")));
  if (!id || *id <= 0) {
    writeAPIError(w, 400, "Invalid task id");
    return std::nullopt;
  }
  return *id;
}

void listTaskSchedulesHandler(http::ResponseWriter& w, http::Request& r) {
  const SQLUserStore* store = storeOr503(w);
  if (store == nullptr) return;
  // Plain reads run under the request's own context; the handlers that change or start something
  // add kRequestLimit.
  auto tasks = ListTaskSchedules(r.context(), *store);
  if (!tasks) return writeAdminStoreError(w, "list tasks", tasks.error());
  writeAdminData(w, 200, "", *tasks);
}

void createTaskScheduleHandler(http::ResponseWriter& w, http::Request& r) {
  const SQLUserStore* store = storeOr503(w);
  if (store == nullptr) return;
  TaskScheduleRequest request;
  if (!decodeTaskRequest(w, r, request)) return;
  auto task = validateTaskScheduleRequest(true, request);
  if (!task) return writeAPIError(w, 400, task.error().message());
  // The creator comes from the header; the body has no such field, and the strict decode refuses
  // one.
  task->CreatedBy = std::string(r.headers().get("X-Username"));

  auto [ctx, cancel] = base::withTimeout(r.context(), kRequestLimit);
  base::Defer release(cancel);
  auto id = CreateTaskSchedule(ctx, *store, *task);
  if (!id) return writeAdminStoreError(w, "create task", id.error());
  // Audited before the reload, since the task exists by now even if reading it back fails.
  audit(r, "task.create", *id, task->Name);
  auto created = GetTaskSchedule(ctx, *store, *id);
  if (!created) return writeAdminStoreError(w, "load created task", created.error());
  writeAdminData(w, 201, "", *created);
}

void getTaskScheduleHandler(http::ResponseWriter& w, http::Request& r) {
  // The id is checked before the store, so a bad id answers 400 even while the store is missing.
  auto id = schedulerTaskPathID(w, r);
  if (!id) return;
  const SQLUserStore* store = storeOr503(w);
  if (store == nullptr) return;
  auto task = GetTaskSchedule(r.context(), *store, *id);
  if (!task) return writeAdminStoreError(w, "load task", task.error());
  writeAdminData(w, 200, "", *task);
}

void updateTaskScheduleHandler(http::ResponseWriter& w, http::Request& r) {
  auto id = schedulerTaskPathID(w, r);
  if (!id) return;
  const SQLUserStore* store = storeOr503(w);
  if (store == nullptr) return;
  TaskScheduleRequest request;
  if (!decodeTaskRequest(w, r, request)) return;
  auto task = validateTaskScheduleRequest(false, request);
  if (!task) return writeAPIError(w, 400, task.error().message());

  auto [ctx, cancel] = base::withTimeout(r.context(), kRequestLimit);
  base::Defer release(cancel);
  // The stored row is needed for the next-run decision below, and a failed load ends the request
  // before anything is written.
  auto stored = GetTaskSchedule(ctx, *store, *id);
  if (!stored) return writeAdminStoreError(w, "load task", stored.error());
  // Byte for byte: re-formatted but equal JSON counts as a change.
  const bool changed =
      task->ScheduleType != stored->ScheduleType || task->ScheduleConfig.text != stored->ScheduleConfig.text;
  std::optional<std::string> next = stored->NextRunAt;
  // An edit that leaves the schedule alone keeps the pending run: a task due at 12:00 and renamed
  // at 11:59 still runs at 12:00. A fresh time is taken when the schedule changed, or when an
  // enabled task has none, as after being disabled.
  if (changed || (task->Enabled && !stored->NextRunAt)) next = task->NextRunAt;
  // Comes last so that disabling wins over both cases above. The cleared value is also what makes
  // a later enable compute from that moment.
  if (!task->Enabled) next.reset();
  // `next` is passed separately because task->NextRunAt holds the newly computed time whatever was
  // decided above.
  if (auto updated = UpdateTaskSchedule(ctx, *store, *id, next, *task); !updated) {
    return writeAdminStoreError(w, "update task", updated.error());
  }
  audit(r, "task.update", *id, task->Name);
  auto reloaded = GetTaskSchedule(ctx, *store, *id);
  if (!reloaded) return writeAdminStoreError(w, "load updated task", reloaded.error());
  writeAdminData(w, 200, "", *reloaded);
}

void deleteTaskScheduleHandler(http::ResponseWriter& w, http::Request& r) {
  auto id = schedulerTaskPathID(w, r);
  if (!id) return;
  const SQLUserStore* store = storeOr503(w);
  if (store == nullptr) return;
  auto [ctx, cancel] = base::withTimeout(r.context(), kRequestLimit);
  base::Defer release(cancel);
  // Loaded first because the audit entry needs the name, which is gone after the delete.
  auto task = GetTaskSchedule(ctx, *store, *id);
  if (!task) return writeAdminStoreError(w, "load task", task.error());
  if (auto deleted = DeleteTaskSchedule(ctx, *store, *id); !deleted) {
    return writeAdminStoreError(w, "delete task", deleted.error());
  }
  audit(r, "task.delete", *id, task->Name);
  writeAPIResponse(w, 200, APIResponse{.success = true, .message = "Task deleted"});
}

void triggerTaskScheduleHandler(http::ResponseWriter& w, http::Request& r) {
  auto id = schedulerTaskPathID(w, r);
  if (!id) return;
  const SQLUserStore* store = storeOr503(w);
  if (store == nullptr) return;
  auto [ctx, cancel] = base::withTimeout(r.context(), kRequestLimit);
  base::Defer release(cancel);
  auto task = GetTaskSchedule(ctx, *store, *id);
  if (!task) return writeAdminStoreError(w, "load task", task.error());
  schedulerEngine* engine = currentSchedulerEngine();
  if (engine == nullptr) return writeAPIError(w, 500, "Unable to trigger task");
  // A manual dispatch checks neither the enabled flag nor the next run, so a disabled task can be
  // run by hand. The request's deadline is not handed on, so it does not bound the run.
  auto run = engine->dispatchTask("manual", r.headers().get("X-Username"), *task);
  if (!run) {
    if (run.error().isOrWraps(errTaskAlreadyRunning)) return writeAPIError(w, 409, "Task is already running");
    return writeAPIError(w, 500, "Unable to trigger task");
  }
  writeAPIResponse(w, 202,
                   APIResponse{.success = true,
                               .data = json::encode(json::Value::object().set("run_id", *run).set("status", "RUNNING"))});
}

void listTaskRunsHandler(http::ResponseWriter& w, http::Request& r) {
  auto id = schedulerTaskPathID(w, r);
  if (!id) return;
  const SQLUserStore* store = storeOr503(w);
  if (store == nullptr) return;
  const int64_t limit = std::min(positiveQuery(r, "limit").value_or(kDefaultRunPage), kMaxRunPage);
  // A given cursor is at least 1, which leaves 0 to mean that none was sent.
  const int64_t beforeID = positiveQuery(r, "before_id").value_or(0);
  auto runs = ListJobRuns(r.context(), *store, *id, limit, beforeID);
  if (!runs) return writeAdminStoreError(w, "list task runs", runs.error());
  json::Value next = nullptr;
  // A full page may also be the last one. With 100 runs and a limit of 50, the second page still
  // carries a cursor and the third is empty with null. The limit is at least 1, so a full page has
  // a last row to read.
  if (static_cast<int64_t>(runs->size()) == limit) next = runs->back().ID;
  // The doubled braces are fmt's escapes for literal ones; both inserted parts are already encoded
  // JSON.
  writeAPIResponse(w, 200,
                   APIResponse{.success = true,
                               .data = fmt::format(R"({{"runs":{},"next_before_id":{}}})", json::encode(*runs),
                                                   json::encode(next))});
}

void getJobRunHandler(http::ResponseWriter& w, http::Request& r) {
  // Checked here rather than through schedulerTaskPathID, whose 400 message speaks of a task id.
  auto id = text::parseInt64(text::trimSpace(r.pathVar("id")));
  if (!id || *id < 1) return writeAPIError(w, 400, "Invalid run id");
  const SQLUserStore* store = storeOr503(w);
  if (store == nullptr) return;
  auto run = GetJobRun(r.context(), *store, *id);
  if (!run) return writeAdminStoreError(w, "load run", run.error());
  writeAdminData(w, 200, "", *run);
}

}  // namespace tolvane
