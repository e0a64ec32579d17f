// The start-up bootstrap mode (-startup-bootstrap).
#pragma once

namespace tolvane {

// Runs the bootstrap stages (honouring dry-run) and returns the exit status.
int dispatchStartupBootstrap(bool dryRun);

}  // namespace tolvane
