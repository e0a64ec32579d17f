// The operations event log: an append-only record of what happened to tasks,
// daemons and projects (runs, notifications, daemon actions and exits, daily
// reports, git operations, auto-pull and auto-deploy), written from many
// subsystems through `recordOperationsEvent`, read by the events page and
// aggregated by the daily report, and pruned by a retention sweeper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"

namespace tolvane {

class SQLUserStore;

// One row of operations_events. Writers fill everything but `ID` and
// `OccurredAt`, which the database assigns. The optional numbers stay
// absent (NULL, left out of JSON) unless the writer sets them.
struct OperationsEvent {
  int64_t ID = 0;
  std::string OccurredAt;
  std::string ResourceType;  // "task", "daemon" or "project"
  int64_t ResourceID = 0;    // 0 for the daily report
  std::string ResourceName;
  std::string EventType;  // one of the known types
  std::string Status;
  std::string TriggerType;
  std::string Actor;  // empty is stored as "system"
  std::string Command;
  std::optional<int64_t> ExitCode;
  std::optional<int64_t> DurationMs;
  std::optional<int64_t> RunID;
  std::string Host;  // empty is stored as `managerHostname()`
  std::string Detail;

  bool operator==(const OperationsEvent&) const = default;
};

// The longest detail stored; a longer one is cut there (on a character
// boundary) and "…" appended.
inline constexpr size_t kOperationsDetailLimit = 4096;

// A holder for one of the optional numbers of an event.
inline std::optional<int64_t> int64Ptr(int64_t value) { return value; }

// True for exactly one of the 19 known event types (case-sensitive).
bool isKnownOperationsEventType(std::string_view eventType);

// `detail` when it fits the limit; otherwise its first 4096 bytes without an
// incomplete UTF-8 sequence at the cut, followed by "…".
std::string truncateOperationsDetail(std::string_view detail);

// Appends one event and returns its id, or 0 when nothing was stored: no
// store, an unknown type (logged) or a failed insert (logged). Never fails
// its caller. The insert ignores the cancellation of `ctx` and has its own
// 5 s limit, so an event about a cancelled request is still written.
int64_t recordOperationsEvent(const base::Context& ctx, const OperationsEvent& event);
// The same against a given store (the process-wide one is `userStore()`).
int64_t recordOperationsEvent(const base::Context& ctx, const SQLUserStore* store, const OperationsEvent& event);

// The conditions of a listing; each applies only when set (texts non-empty,
// numbers above 0).
struct OperationsEventFilter {
  std::string ResourceType;
  int64_t ResourceID = 0;
  std::string EventType;
  std::string Since;  // occurred_at at or after this text time
  std::string Until;  // occurred_at before this text time
  int64_t BeforeID = 0;
  int64_t Limit = 0;  // below 1 means 50; no upper bound here
};

// The matching events, newest (highest id) first; an empty list when none.
base::Result<std::vector<OperationsEvent>> ListOperationsEvents(const base::Context& ctx, const SQLUserStore& store,
                                                                const OperationsEventFilter& filter);

// GET /api/operations/events: `resource_type` ("task" or "daemon"),
// `resource_id`, `event_type`, `before_id` and `limit` (default 50, at most
// 200) as query parameters; replies with the page, `next_before_id` when the
// page is full, and the host name. 503 without a store, 400 for a bad type
// filter, 500 when the query fails.
void listOperationsEventsHandler(base::http::ResponseWriter& w, base::http::Request& r);

// One retention sweep: deletes events older than
// TOLVANE_OPERATIONS_EVENT_RETENTION_DAYS and stored daily reports older
// than TOLVANE_DAILY_REPORT_RETENTION_DAYS (0 turns each off), within one
// 30 s limit that `ctx` (the sweeper's own) may end sooner; failures and
// counts are logged.
void pruneOperationsData(const base::Context& ctx = base::Context::background());
// The same against a given store with the given retention days.
void pruneOperationsData(const SQLUserStore* store, int64_t eventDays, int64_t reportDays,
                         const base::Context& ctx = base::Context::background());

// Starts the sweeper (a sweep at once, then every 6 hours, for the life of
// the process) when either retention setting is above 0; otherwise nothing.
// Returns whether it started. Start-up only.
bool startOperationsRetentionSweeper();

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::OperationsEvent> {
  using T = tolvane::OperationsEvent;
  static constexpr auto list = std::make_tuple(
      field("id", &T::ID), field("occurred_at", &T::OccurredAt), field("resource_type", &T::ResourceType),
      field("resource_id", &T::ResourceID), field("resource_name", &T::ResourceName),
      field("event_type", &T::EventType), field("status", &T::Status, omitEmpty),
      field("trigger_type", &T::TriggerType, omitEmpty), field("actor", &T::Actor, omitEmpty),
      field("command", &T::Command, omitEmpty), field("exit_code", &T::ExitCode, omitEmpty),
      field("duration_ms", &T::DurationMs, omitEmpty), field("run_id", &T::RunID, omitEmpty),
      field("host", &T::Host), field("detail", &T::Detail, omitEmpty));
};
