// Placeholder until the bootstrap stages land with the installation
// subsystem: it says so and fails rather than pretending to have run.
#include "install/startup_bootstrap.h"

#include "base/log.h"

namespace tolvane {

int dispatchStartupBootstrap(bool) {
  base::log::print("bootstrap: FAILED: the start-up bootstrap is not available in this build yet");
  return 1;
}

}  // namespace tolvane
