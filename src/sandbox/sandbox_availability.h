// Whether the project terminal sandbox works, probed at start-up.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"
#include "server/runtime_identity.h"

namespace tolvane {

struct sandboxAvailability {
  bool Available = false;
  std::string Engine;
  bool PlatformUnsupported = false;
  std::string ProbedAs;
  std::string Detail;

  // The text shown by the health endpoint ("unavailable on this platform
  // (non-admin terminals are blocked)", "available (bwrap verified as x)",
  // "unavailable: <detail>", ...).
  std::string Summary() const;
};

// Probes the sandbox for `identity`, records the finding and logs
// "startup: project terminal sandbox ...". Never fails.
void logProjectSandboxAvailability(const base::Context& ctx, const runtimeIdentity& identity);

// The finding recorded at start-up, and whether one was recorded.
std::pair<sandboxAvailability, bool> cachedProjectSandboxAvailability();

}  // namespace tolvane
