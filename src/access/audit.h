// The audit log's write side: every state-changing API request and a few
// named actions of handlers leave one row.
#pragma once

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

// Appends one row to the audit log on a context detached from the caller's
// cancellation, limited to 5 s. The path and the action are cut to 2,048
// bytes (never inside a UTF-8 sequence); with MySQL every text is also cut
// to its column's width, so a long value shortens the row instead of losing
// it. Never reports failure to the caller: it logs it, one line a minute for
// each kind of failure with the count of the others. Does nothing while no
// store is open.
void recordAuditEvent(const base::Context& ctx, const auditEvent& event);
// The same against a given store (the process-wide one is `userStore()`).
void recordAuditEvent(const base::Context& ctx, const SQLUserStore* store, const auditEvent& event);

}  // namespace tolvane
