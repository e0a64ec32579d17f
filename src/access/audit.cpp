#include "access/audit.h"

namespace tolvane {

// The audit log's table and store operations arrive with the sign-in and
// audit work; until then nothing is written.
void recordAuditEvent(const base::Context&, const auditEvent&) {}

}  // namespace tolvane
