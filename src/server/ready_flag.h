// The process-wide ready flag: false at start, set once the start-up's
// readiness checks have passed, cleared when the shutdown begins. Read by the
// health and readiness endpoints on every request, without a lock.
#pragma once

namespace tolvane {

// Marks the process ready.
void setReadyFlag();
// Marks the process not ready (the shutdown has begun).
void clearReadyFlag();
// Whether the process is ready.
bool readyFlag();

}  // namespace tolvane
