// The audit log's write side: every state-changing API request and a few
// named actions of handlers leave one row.
//
// Rows go through one writer, which commits them in batches: one
// transaction per batch, as soon as the writer is free (so within a few
// milliseconds of being recorded while the database keeps up), up to
// kAuditBatchRows at a time. A request therefore never waits for the
// database's commit. A batch that fails is retried row by row, so one bad
// row loses no other. Rows not yet committed when the process is killed are
// lost (at most the batch in flight and what queued behind it); an orderly
// shutdown flushes them (`flushAuditEvents`) before the database closes.
#pragma once

#include <cstddef>
#include <string>

#include "base/context.h"

namespace tolvane {

class SQLUserStore;

// One audit row as handed to `recordAuditEvent`.
struct auditEvent {
  std::string Actor;
  std::string ActorRole;
  std::string Action;
  std::string ResourceType;
  std::string ResourceID;
  std::string Method;
  std::string Path;
  int StatusCode = 0;
  std::string Detail;
  std::string IPAddress;
};

// The most rows one transaction of the writer holds.
inline constexpr std::size_t kAuditBatchRows = 256;
// The most rows waiting for the writer; a caller past it waits for room up
// to 5 s (then the row is logged as failed), so a stalled database bounds
// memory instead of growing it.
inline constexpr std::size_t kAuditQueueRows = 10000;

// Hands one row to the writer and returns; the row is committed in the
// writer's next batch, whatever happens to the caller's context afterwards
// (the caller's values stay available). The path and the action are cut to
// 2,048 bytes (never inside a UTF-8 sequence); with MySQL every text is also
// cut to its column's width, so a long value shortens the row instead of
// losing it. Never reports failure to the caller: a row that cannot be
// written is logged ("audit: failed to record %q (resource=%s/%s): %v"), one
// line a minute for each kind of failure with the count of the others. Does
// nothing while no store is open.
void recordAuditEvent(const base::Context& ctx, const auditEvent& event);
// The same against a given store (the process-wide one is `userStore()`).
void recordAuditEvent(const base::Context& ctx, const SQLUserStore* store, const auditEvent& event);

// Waits until every row recorded before the call has been committed (or
// logged as failed), or until `ctx` ends. Readers of the audit log call it
// first, so what they show includes every request already answered.
void flushAuditEvents(const base::Context& ctx);

}  // namespace tolvane
