#include "sandbox/project_terminal_lease.h"

#include "server/platform.h"

namespace tolvane {

// Placeholder until the lease's tools directory and servers are built: no
// lease can be made yet.
base::Result<std::shared_ptr<projectTerminalLease>> newProjectTerminalLease(std::string_view /*username*/,
                                                                            std::string_view /*root*/,
                                                                            uint64_t /*generation*/) {
  return base::fail(unsupportedPlatformError(std::string(kProjectSandboxUnsupported)));
}

}  // namespace tolvane
