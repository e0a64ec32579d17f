/*
 * Writes, lists and prunes rows of the operations_events table, and deletes old rows of
 * operations_daily_reports. A write checks the event type, fills in defaults and shortens the
 * detail before inserting. A listing turns query parameters into a filter, the filter into one
 * parameterised SELECT, and each row back into an `OperationsEvent` that goes out as JSON. Pruning
 * runs from a periodic engine that must be started once at start-up. The paths share no state here
 * beyond the database behind `userStore()`, and each one checks that the store exists before using
 * it.
 */
#include "notify/operations_events.h"

#include <chrono>
#include <memory>

#include "base/log.h"
#include "base/sched/periodic.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "notify/host.h"
#include "server/api_response.h"
#include "server/init_tables.h"
#include "server/tune_config.h"
#include "store/user_store.h"

namespace tolvane {

namespace sql = base::sql;
using base::Context;

namespace {

constexpr auto kRecordTimeout = std::chrono::seconds(5);
constexpr auto kListTimeout = std::chrono::seconds(10);
constexpr auto kSweepTimeout = std::chrono::seconds(30);
constexpr auto kSweepPeriod = std::chrono::hours(6);
constexpr int64_t kDefaultPageSize = 50;
// Applied only by the HTTP handler; code calling `ListOperationsEvents` directly may ask for more.
constexpr int64_t kMaxPageSize = 200;

// The column order is a contract with `scanOperationsEvent`, which reads by position from 0 (id)
// to 14 (detail). Adding or moving a column here means renumbering there.
constexpr std::string_view kSelectColumns =
    "SELECT id, occurred_at, resource_type, resource_id, resource_name, event_type, status, trigger_type, actor, "
    "command, exit_code, duration_ms, run_id, host, detail FROM operations_events";

// Reads a nullable text column, turning NULL into an empty string. A read error also yields an
// empty string, so the caller must check `status` afterwards; only the first error is kept there,
// as later ones find it already failed.
std::string textOrEmpty(const sql::Row& row, size_t i, base::Result<void>& status) {
  auto v = row.optionalText(i);
  if (!v) {
    if (status) status = base::fail(std::move(v.error()));
    return {};
  }
  return v->value_or(std::string());
}

// Like `textOrEmpty`, but NULL stays absent, so an exit code of 0 remains distinct from no exit
// code at all.
std::optional<int64_t> optionalNumber(const sql::Row& row, size_t i, base::Result<void>& status) {
  auto v = row.optionalInt64(i);
  if (!v) {
    if (status) status = base::fail(std::move(v.error()));
    return std::nullopt;
  }
  return *v;
}

// One listed row; the first column that does not read ends it with an error.
base::Result<OperationsEvent> scanOperationsEvent(const sql::Row& row) {
  OperationsEvent e;
  base::Result<void> status;
  // These four columns are required and are checked one by one before any is dereferenced. The
  // remaining ones go through the helpers, which collect their first error in `status` for a
  // single check at the end.
  auto id = row.int64(0);
  auto occurred = row.text(1);
  auto type = row.text(2);
  auto resourceID = row.int64(3);
  if (!id) return base::fail(std::move(id.error()));
  if (!occurred) return base::fail(std::move(occurred.error()));
  if (!type) return base::fail(std::move(type.error()));
  if (!resourceID) return base::fail(std::move(resourceID.error()));
  e.ID = *id;
  e.OccurredAt = std::move(*occurred);
  e.ResourceType = std::move(*type);
  e.ResourceID = *resourceID;
  e.ResourceName = textOrEmpty(row, 4, status);
  e.EventType = textOrEmpty(row, 5, status);
  e.Status = textOrEmpty(row, 6, status);
  e.TriggerType = textOrEmpty(row, 7, status);
  e.Actor = textOrEmpty(row, 8, status);
  e.Command = textOrEmpty(row, 9, status);
  e.ExitCode = optionalNumber(row, 10, status);
  e.DurationMs = optionalNumber(row, 11, status);
  e.RunID = optionalNumber(row, 12, status);
  e.Host = textOrEmpty(row, 13, status);
  e.Detail = textOrEmpty(row, 14, status);
  if (!status) return base::fail(std::move(status.error()));
  return e;
}

// A positive decimal integer, or 0 for anything else.
int64_t positiveParam(std::string_view raw) {
  // Since 0 means "not set" in the filter, input such as "abc" or "-5" drops that condition
  // instead of causing an error.
  auto n = base::text::parseInt64(base::text::trimSpace(raw));
  return n && *n > 0 ? *n : 0;
}

// The moment `days` times 24 hours before now, as text, because the deletions compare it with
// stored column values.
std::string cutoffTime(int64_t days) {
  return base::text::formatSQLTime(std::chrono::system_clock::now() - std::chrono::hours(24) * days);
}


}  // namespace

// An exact comparison against each entry of `kOperationsEventTypes`. It gates both recording and
// the `event_type` query parameter, so a new type has to be in that table before it can be written
// or filtered on.
bool isKnownOperationsEventType(std::string_view eventType) {
  for (std::string_view known : kOperationsEventTypes) {
    if (known == eventType) return true;
  }
  return false;
}

std::string truncateOperationsDetail(std::string_view detail) {
  if (detail.size() <= kOperationsDetailLimit) return std::string(detail);
  // The limit applies to the text before the ellipsis, which takes 3 more bytes in UTF-8, so a
  // shortened detail can reach 4099 bytes.
  std::string out(base::text::cutUTF8(detail, kOperationsDetailLimit));
  out += "\u2026";
  return out;
}

int64_t recordOperationsEvent(const Context& ctx, const OperationsEvent& event) {
  return recordOperationsEvent(ctx, userStore(), event);
}

int64_t recordOperationsEvent(const Context& ctx, const SQLUserStore* store, const OperationsEvent& event) {
  // Checked before the type, so without a store an unknown type is not logged either.
  if (store == nullptr || !store->db) return 0;
  if (!isKnownOperationsEventType(event.EventType)) {
    base::log::printf("operations: refusing to record unknown event type {}", base::text::quote(event.EventType));
    return 0;
  }
  // Defaults are resolved into locals and the caller's event stays unchanged. `host` and `actor`
  // may refer into `event`, which has to stay alive until the insert returns.
  const std::string& host = event.Host.empty() ? managerHostname() : event.Host;
  const std::string_view actor = event.Actor.empty() ? std::string_view("system") : std::string_view(event.Actor);
  const std::string detail = truncateOperationsDetail(event.Detail);

  // The event outlives the request or task that caused it.
  auto [insertCtx, cancel] = base::withTimeout(base::withoutCancel(ctx), kRecordTimeout);
  base::Defer release(cancel);
  // The arguments are bound by position: 13 columns, 13 placeholders and 13 values in the same
  // order. Absent optional numbers are stored as NULL.
  auto inserted = store->db->exec(
      insertCtx,
      "INSERT INTO operations_events (resource_type, resource_id, resource_name, event_type, status, trigger_type, "
      "actor, command, exit_code, duration_ms, run_id, host, detail) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      event.ResourceType, event.ResourceID, event.ResourceName, event.EventType, event.Status, event.TriggerType,
      actor, event.Command, event.ExitCode, event.DurationMs, event.RunID, host, detail);
  if (!inserted) {
    base::log::printf("operations: failed to record {} for {}/{}: {}", event.EventType, event.ResourceType,
                      event.ResourceID, inserted.error().message());
    return 0;
  }
  return inserted->lastInsertId;
}

base::Result<std::vector<OperationsEvent>> ListOperationsEvents(const Context& ctx, const SQLUserStore& store,
                                                                const OperationsEventFilter& filter) {
  std::string statement(kSelectColumns);
  std::vector<sql::Value> params;
  std::string_view joiner = " WHERE ";
  // Adds a clause and its value together, so placeholders and parameters stay in step. With
  // resource type "task" and `BeforeID` 951 the text becomes " WHERE resource_type = ? AND id < ?"
  // with "task" and 951 as parameters. Clauses are fixed strings; values from a request travel
  // only as parameters.
  auto condition = [&](std::string_view clause, sql::Value value) {
    statement.append(joiner).append(clause);
    params.push_back(std::move(value));
    joiner = " AND ";
  };
  if (!filter.ResourceType.empty()) condition("resource_type = ?", filter.ResourceType);
  if (filter.ResourceID > 0) condition("resource_id = ?", filter.ResourceID);
  if (!filter.EventType.empty()) condition("event_type = ?", filter.EventType);
  // Inclusive start and exclusive end let adjacent time windows meet without counting an event
  // twice.
  if (!filter.Since.empty()) condition("occurred_at >= ?", filter.Since);
  if (!filter.Until.empty()) condition("occurred_at < ?", filter.Until);
  if (filter.BeforeID > 0) condition("id < ?", filter.BeforeID);
  // Paging by id instead of by offset keeps pages stable: events recorded between two requests get
  // higher ids and do not shift older rows. The limit must be the last parameter pushed, as its
  // placeholder comes last.
  statement += " ORDER BY id DESC LIMIT ?";
  params.emplace_back(filter.Limit < 1 ? kDefaultPageSize : filter.Limit);

  auto rows = store.db->query(ctx, statement, params);
  if (!rows) return base::fail(std::move(rows.error()));
  std::vector<OperationsEvent> events;
  events.reserve(rows->size());
  // A single unreadable row fails the whole listing, so a caller never takes a partial page for a
  // complete one.
  for (const sql::Row& row : *rows) {
    auto event = scanOperationsEvent(row);
    if (!event) return base::fail(std::move(event.error()));
    events.push_back(std::move(*event));
  }
  return events;
}

void listOperationsEventsHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  const SQLUserStore* store = userStore();
  if (store == nullptr || !store->db) {
    writeAPIError(w, 503, "Operations event store is not available");
    return;
  }
  OperationsEventFilter filter;
  // Lower-cased first because the checks below are case-sensitive; " Task " is accepted as "task".
  filter.ResourceType = base::text::toLower(base::text::trimSpace(r.query("resource_type")));
  filter.EventType = base::text::toLower(base::text::trimSpace(r.query("event_type")));
  // "project" is refused as a filter value, though project events still appear in a listing
  // without this filter.
  if (!filter.ResourceType.empty() && filter.ResourceType != "task" && filter.ResourceType != "daemon") {
    writeAPIError(w, 400, "resource_type must be task or daemon");
    return;
  }
  if (!filter.EventType.empty() && !isKnownOperationsEventType(filter.EventType)) {
    writeAPIError(w, 400, "unknown event_type");
    return;
  }
  filter.ResourceID = positiveParam(r.query("resource_id"));
  filter.BeforeID = positiveParam(r.query("before_id"));
  filter.Limit = positiveParam(r.query("limit"));
  // After these two lines the limit lies between 1 and 200: "abc" gives 50, "500" gives 200. The
  // full-page test further down relies on it being the limit the query really used.
  if (filter.Limit == 0) filter.Limit = kDefaultPageSize;
  if (filter.Limit > kMaxPageSize) filter.Limit = kMaxPageSize;

  auto [ctx, cancel] = base::withTimeout(r.context(), kListTimeout);
  base::Defer release(cancel);
  auto events = ListOperationsEvents(ctx, *store, filter);
  if (!events) {
    base::log::printf("operations: list events failed: {}", events.error().message());
    writeAPIError(w, 500, "Unable to load operations events");
    return;
  }

  APIResponse body;
  body.success = true;
  base::json::Writer data(body.data);
  data.beginObject();
  data.key("events");
  data.value(*events);
  data.key("host");
  data.string(managerHostname());
  data.key("next_before_id");
  // A full page may have more behind it, so its lowest id becomes the next `before_id`. With limit
  // 50 and a 50th row of id 951, the next request asks for ids below 951. If exactly 50 rows were
  // left, that request returns an empty list and null, which ends the paging. `back()` is valid
  // because the limit is at least 1.
  if (static_cast<int64_t>(events->size()) == filter.Limit) {
    data.number(events->back().ID);
  } else {
    data.null();
  }
  data.endObject();
  writeAPIResponse(w, 200, body);
}

// Looks up the store and both settings on every sweep instead of holding them from start-up.
void pruneOperationsData(const Context& ctx) {
  const TuneConfig& tune = tuneConfig();
  pruneOperationsData(userStore(), tune.operationsEventRetentionDays, tune.dailyReportRetentionDays, ctx);
}

void pruneOperationsData(const SQLUserStore* store, int64_t eventDays, int64_t reportDays, const Context& parent) {
  if (store == nullptr || !store->db) return;
  // Both deletions draw on this one deadline, so time spent on events is taken from what is left
  // for reports.
  auto [ctx, cancel] = base::withTimeout(parent, kSweepTimeout);
  base::Defer release(cancel);
  // The two deletions are independent: one failing never skips the other.
  if (eventDays > 0) {
    auto deleted = store->db->exec(ctx, "DELETE FROM operations_events WHERE occurred_at < ?", cutoffTime(eventDays));
    if (!deleted) {
      base::log::printf("operations: event retention sweep failed: {}", deleted.error().message());
    } else if (deleted->rowsAffected > 0) {
      base::log::printf("operations: pruned {} event row(s) older than {} day(s)", deleted->rowsAffected, eventDays);
    }
  }
  if (reportDays > 0) {
    // Reports are keyed by day, so only the first 10 characters, the date part, are compared. The
    // comparison is strict: a report dated on the cutoff day itself is kept.
    const std::string cutoffDate = cutoffTime(reportDays).substr(0, 10);
    auto deleted = store->db->exec(ctx, "DELETE FROM operations_daily_reports WHERE report_date < ?", cutoffDate);
    if (!deleted) {
      base::log::printf("operations: report retention sweep failed: {}", deleted.error().message());
    } else if (deleted->rowsAffected > 0) {
      base::log::printf("operations: pruned {} daily report(s) older than {} day(s)", deleted->rowsAffected,
                        reportDays);
    }
  }
}

bool startOperationsRetentionSweeper() {
  const TuneConfig& tune = tuneConfig();
  // One positive setting is enough to start; each sweep then skips the deletion whose setting is 0
  // or below.
  if (tune.operationsEventRetentionDays <= 0 && tune.dailyReportRetentionDays <= 0) return false;
  // Runs for the life of the process: the shutdown does not stop it.
  static auto* sweeper = new base::sched::PeriodicEngine("operations: retention sweeper", kSweepPeriod,
                                                         [](const Context& ctx) { pruneOperationsData(ctx); },
                                                         {.runAtStart = true});
  // The engine is a function-local static, so it is built once, and a repeated call would call
  // `start()` on the same object. It is deliberately not deleted, so no destructor runs for it at
  // exit.
  sweeper->start();
  return true;
}

}  // namespace tolvane
