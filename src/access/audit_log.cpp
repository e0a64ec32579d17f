/*
 * Reads the `audit_log` table back, newest page first for the HTTP handler or in ascending id
 * order for callers that follow the log, and deletes rows past their retention age. The three
 * queries share one column list and one row scanner, so a change to either reaches them all. The
 * handler turns query parameters into a filter, runs the list query under a time limit and answers
 * with the entries and a cursor for the next page. Pruning runs apart from requests, on a periodic
 * engine that the start function launches only when a retention is configured.
 */
#include "access/audit_log.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "base/log.h"
#include "base/sched/periodic.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "server/api_response.h"
#include "server/tune_config.h"
#include "store/user_store.h"

namespace tolvane {

namespace sql = base::sql;
using base::Context;

namespace {

constexpr auto kListTimeout = std::chrono::seconds(10);
constexpr auto kSweepTimeout = std::chrono::seconds(30);
constexpr auto kSweepPeriod = std::chrono::hours(6);
constexpr int64_t kDefaultPageSize = 50;
constexpr int64_t kMaxPageSize = 200;

// `scanAuditLogRow` reads these columns by position, so the order here and the order of its `scan`
// arguments must change together.
constexpr std::string_view kSelectColumns =
    "SELECT id, actor, actor_role, action, resource_type, resource_id, method, path, status_code, detail, "
    "ip_address, created_at FROM audit_log";

base::Result<AuditLogEntry> scanAuditLogRow(const sql::Row& row) {
  AuditLogEntry e;
  // A NULL status code is accepted and becomes 0 instead of failing the row.
  std::optional<int64_t> status;
  auto scanned = row.scan(e.ID, e.Actor, e.ActorRole, e.Action, e.ResourceType, e.ResourceID, e.Method, e.Path,
                          status, e.Detail, e.IPAddress, e.CreatedAt);
  if (!scanned) return base::fail(std::move(scanned.error()));
  e.StatusCode = status.value_or(0);
  return e;
}

// Gives 0 for missing, malformed, zero and negative input alike, which the handler reads as "not
// given": " 25 " gives 25, "-3" and "abc" give 0.
int64_t positiveParam(std::string_view raw) {
  auto n = base::text::parseInt64(base::text::trimSpace(raw));
  return n && *n > 0 ? *n : 0;
}


}  // namespace

// A row that fails to scan is logged and skipped, so one bad row doesn't fail the whole read; the
// result may then be shorter than `rows`.
std::vector<AuditLogEntry> scanAuditLogRows(const sql::Rows& rows) {
  std::vector<AuditLogEntry> entries;
  entries.reserve(rows.size());
  for (const sql::Row& row : rows) {
    auto entry = scanAuditLogRow(row);
    if (!entry) {
      base::log::printf("audit: row scan failed: {}", entry.error().message());
      continue;
    }
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// The descending order picks the newest rows, and the reversal hands them back oldest first, as
// `queryAuditLogAfter` does. With ids 1 to 10 and a limit of 3 it reads 10, 9, 8 and returns 8, 9,
// 10; the last id can then serve as the next `afterID`.
base::Result<std::vector<AuditLogEntry>> queryAuditLogLatest(const Context& ctx, const SQLUserStore& store,
                                                             int64_t limit) {
  auto rows = store.db->query(ctx, std::string(kSelectColumns) + " ORDER BY id DESC LIMIT ?", limit);
  if (!rows) return base::fail(std::move(rows.error()));
  auto entries = scanAuditLogRows(*rows);
  std::reverse(entries.begin(), entries.end());
  return entries;
}

base::Result<std::vector<AuditLogEntry>> queryAuditLogAfter(const Context& ctx, const SQLUserStore& store,
                                                            int64_t afterID, int64_t limit) {
  auto rows =
      store.db->query(ctx, std::string(kSelectColumns) + " WHERE id > ? ORDER BY id ASC LIMIT ?", afterID, limit);
  if (!rows) return base::fail(std::move(rows.error()));
  return scanAuditLogRows(*rows);
}

base::Result<std::vector<AuditLogEntry>> listAuditLog(const Context& ctx, const SQLUserStore& store,
                                                      const AuditLogFilter& filter) {
  std::string statement(kSelectColumns);
  std::vector<sql::Value> params;
  // The first condition opens with WHERE and later ones with AND, so any subset of the filters
  // forms a valid statement. Values are pushed in the order of their placeholders, which is why
  // the limit goes in last.
  std::string_view joiner = " WHERE ";
  auto condition = [&](std::string_view clause, sql::Value value) {
    statement.append(joiner).append(clause);
    params.push_back(std::move(value));
    joiner = " AND ";
  };
  if (filter.BeforeID > 0) condition("id < ?", filter.BeforeID);
  if (!filter.Actor.empty()) condition("actor = ?", filter.Actor);
  if (!filter.ResourceType.empty()) condition("resource_type = ?", filter.ResourceType);
  statement += " ORDER BY id DESC LIMIT ?";
  params.emplace_back(filter.Limit);
  auto rows = store.db->query(ctx, statement, params);
  if (!rows) return base::fail(std::move(rows.error()));
  return scanAuditLogRows(*rows);
}

void auditLogHandler(base::http::ResponseWriter& w, base::http::Request& r) {
  const SQLUserStore* store = userStore();
  if (store == nullptr || !store->db) {
    APIResponse body;
    body.error = "Audit log store is not available";
    writeAPIResponse(w, 503, body);
    return;
  }
  AuditLogFilter filter;
  // An absent limit becomes 50 and 500 becomes 200. The result is at least 1, which the cursor
  // code below relies on.
  filter.Limit = positiveParam(r.query("limit"));
  if (filter.Limit == 0) filter.Limit = kDefaultPageSize;
  filter.Limit = std::min(filter.Limit, kMaxPageSize);
  filter.BeforeID = positiveParam(r.query("before_id"));
  filter.Actor = std::string(base::text::trimSpace(r.query("actor")));
  filter.ResourceType = std::string(base::text::trimSpace(r.query("resource_type")));

  auto [ctx, cancel] = base::withTimeout(r.context(), kListTimeout);
  base::Defer release(cancel);
  auto entries = listAuditLog(ctx, *store, filter);
  if (!entries) {
    base::log::printf("audit: list query failed: {}", entries.error().message());
    APIResponse body;
    body.error = "Unable to load audit log";
    writeAPIResponse(w, 500, body);
    return;
  }

  APIResponse body;
  body.success = true;
  base::json::Writer data(body.data);
  data.beginObject();
  data.key("entries");
  data.value(*entries);
  data.key("next_before_id");
  // A full page holds at least one entry, so `back()` is valid here. Its id is the lowest on the
  // page: if that is 101, the next request sends `before_id=101` and gets ids below it, unshifted
  // by rows added meanwhile.
  if (static_cast<int64_t>(entries->size()) == filter.Limit) {
    data.number(entries->back().ID);
  } else {
    data.null();
  }
  data.endObject();
  writeAPIResponse(w, 200, body);
}

void pruneAuditLog(const Context& ctx) { pruneAuditLog(userStore(), tuneConfig().auditRetentionDays, ctx); }

// Zero or negative `days` keeps every row. A failed delete is only logged, leaving the rows for a
// later run.
void pruneAuditLog(const SQLUserStore* store, int64_t days, const Context& parent) {
  if (store == nullptr || !store->db || days <= 0) return;
  auto [ctx, cancel] = base::withTimeout(parent, kSweepTimeout);
  base::Defer release(cancel);
  // With `days` at 30 the cutoff lies 720 hours back; a row created exactly then stays, as the
  // comparison is strict.
  const std::string cutoff =
      base::text::formatSQLTime(std::chrono::system_clock::now() - std::chrono::hours(24) * days);
  auto deleted = store->db->exec(ctx, "DELETE FROM audit_log WHERE created_at < ?", cutoff);
  if (!deleted) {
    base::log::printf("audit: retention sweep failed: {}", deleted.error().message());
    return;
  }
  if (deleted->rowsAffected > 0) {
    base::log::printf("audit: retention sweep pruned {} row(s) older than {} day(s)", deleted->rowsAffected, days);
  }
}

bool startAuditRetentionSweeper() {
  if (tuneConfig().auditRetentionDays <= 0) return false;
  // Runs for the life of the process: the shutdown does not stop it.
  static auto* sweeper = new base::sched::PeriodicEngine("audit: retention sweeper", kSweepPeriod,
                                                         [](const Context& ctx) { pruneAuditLog(ctx); },
                                                         {.runAtStart = true});
  sweeper->start();
  return true;
}

}  // namespace tolvane
