// The live audit stream for administrators: /ws/audit sends the latest rows
// of the audit log and then every new row, in batches.
#pragma once

#include <chrono>

#include "base/http/request.h"
#include "base/http/response.h"

namespace tolvane {

// How often the stream looks for new rows.
inline constexpr std::chrono::seconds kAuditTailInterval{2};

// GET /ws/audit. Refused before the upgrade, in plain text: 403
// "Forbidden: administrator access required" unless the credential (bearer
// token, ticket or cookie) belongs to a live enabled administrator; 503
// "Audit log store is not available" without a store. After the upgrade it
// sends "connected", then the latest 50 rows as one "audit_batch" (ascending
// ids), then each new set of rows (at most 200 at a time) as another; client
// messages are read and dropped until the client goes away. Before every
// look for new rows the viewer's rights are checked again (the session still
// live, its user still an enabled administrator); once they are gone the
// stream ends with close 1008 and the refusal text, and no later row is
// sent.
void auditStreamHandler(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane
