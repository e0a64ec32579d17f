// The unauthenticated status endpoints: health (start-up state and the
// probes recorded at start-up), readiness (ready flag and a database ping)
// and version.
#pragma once

#include "base/http/response.h"

namespace tolvane {

// GET /api/health: 200 "Quendrill Manager API is running" once ready, else
// 503 "Startup validation has not completed"; the data map either way. Reads
// only recorded values: never touches the database or Docker.
void healthCheck(base::http::ResponseWriter& w, base::http::Request& r);

// GET /api/ready: 200 "ready" when the ready flag is set and the store
// answers a ping within 3 s, else 503 "not ready"; data {"checks", "ready"}.
void readyHandler(base::http::ResponseWriter& w, base::http::Request& r);

// GET /api/version: always 200 with the version and the time.
void versionHandler(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane
