// The audit log's read side and upkeep: pages for administrators
// (GET /api/audit), the queries behind the live stream, and the retention
// sweeper. Rows are written by `recordAuditEvent` (access/audit.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"
#include "base/sql/sql.h"

namespace tolvane {

class SQLUserStore;

// One audit row as read back and sent to clients. A NULL status reads as 0.
struct AuditLogEntry {
  int64_t ID = 0;
  std::string Actor;
  std::string ActorRole;
  std::string Action;
  std::string ResourceType;
  std::string ResourceID;
  std::string Method;
  std::string Path;
  int64_t StatusCode = 0;
  std::string Detail;
  std::string IPAddress;
  std::string CreatedAt;

  bool operator==(const AuditLogEntry&) const = default;
};

// The rows of a query over the twelve audit columns (id, actor, actor_role,
// action, resource_type, resource_id, method, path, status_code, detail,
// ip_address, created_at, in that order). A row that does not read is
// skipped and logged ("audit: row scan failed: %v").
std::vector<AuditLogEntry> scanAuditLogRows(const base::sql::Rows& rows);

// The newest `limit` rows, in ascending id order.
base::Result<std::vector<AuditLogEntry>> queryAuditLogLatest(const base::Context& ctx, const SQLUserStore& store,
                                                             int64_t limit);
// At most `limit` rows with an id above `afterID`, in ascending id order.
base::Result<std::vector<AuditLogEntry>> queryAuditLogAfter(const base::Context& ctx, const SQLUserStore& store,
                                                            int64_t afterID, int64_t limit);

// The conditions of one page; each applies only when set.
struct AuditLogFilter {
  int64_t BeforeID = 0;       // rows with a smaller id (when above 0)
  std::string Actor;          // exactly this actor
  std::string ResourceType;   // exactly this resource type
  int64_t Limit = 50;
};

// One page, newest first.
base::Result<std::vector<AuditLogEntry>> listAuditLog(const base::Context& ctx, const SQLUserStore& store,
                                                      const AuditLogFilter& filter);

// GET /api/audit (administrators): `limit` (default 50, at most 200),
// `before_id`, `actor`, `resource_type`; replies with `entries` newest
// first and `next_before_id` when the page is full. 503 without a store,
// 500 when the query fails.
void auditLogHandler(base::http::ResponseWriter& w, base::http::Request& r);

// One retention sweep against the process-wide store with
// TOLVANE_AUDIT_RETENTION_DAYS; the sweeper passes its own context, which
// ends the sweep when the sweeper stops.
void pruneAuditLog(const base::Context& ctx = base::Context::background());
// Deletes, within 30 s and while `ctx` lasts, the rows older than `days`
// days (nothing when `days` is 0 or there is no store); logs failures and
// what it pruned.
void pruneAuditLog(const SQLUserStore* store, int64_t days,
                   const base::Context& ctx = base::Context::background());

// Starts the sweeper (a sweep at once, then every 6 hours, for the life of
// the process) unless the retention is 0. Returns whether it started.
// Start-up only.
bool startAuditRetentionSweeper();

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::AuditLogEntry> {
  using T = tolvane::AuditLogEntry;
  static constexpr auto list = std::make_tuple(
      field("id", &T::ID), field("actor", &T::Actor), field("actor_role", &T::ActorRole, omitEmpty),
      field("action", &T::Action), field("resource_type", &T::ResourceType, omitEmpty),
      field("resource_id", &T::ResourceID, omitEmpty), field("method", &T::Method, omitEmpty),
      field("path", &T::Path, omitEmpty), field("status_code", &T::StatusCode, omitEmpty),
      field("detail", &T::Detail, omitEmpty), field("ip_address", &T::IPAddress, omitEmpty),
      field("created_at", &T::CreatedAt));
};
