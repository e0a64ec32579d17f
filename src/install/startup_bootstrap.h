// The start-up bootstrap: the -startup-bootstrap mode, and the readiness
// check that the server's start-up runs once the store is ready.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvane {

class SQLUserStore;

// Runs the bootstrap stages (honouring dry-run) and returns the exit status.
int dispatchStartupBootstrap(bool dryRun);

// The directory of the bootstrap report: "/var/lib/tolvane".
std::string stateDirectory();

// The status of the last stored bootstrap report: its "status" ("ok",
// "warning", "failed"), "not-recorded" without a report, "unreadable" when
// it cannot be read, "invalid" when it is no report or has no status.
std::string loadPersistedStartupBootstrapStatus();

// The readiness check of the server's start-up, within 10 s: the database
// answers and the core tables can be counted. On success it records the
// bootstrap status "ready; host-preflight=<status>", writes one audit row,
// logs the outcome and sets the ready flag. On failure the status says
// which check failed ("database-unreachable", "migration-incomplete") and
// the flag stays clear.
base::Result<void> completeApplicationStartupBootstrap(const SQLUserStore& store);

// The bootstrap status of this process; empty until the readiness check has
// recorded one (the status endpoints show "pending" then).
std::string startupBootstrapStatus();

}  // namespace tolvane
