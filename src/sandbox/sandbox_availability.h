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
  // The fix hint shown while the sandbox is neither available nor
  // unsupported by the platform: "Non-admin project terminals stay blocked
  // until the sandbox works. Run: sudo <this executable> -service=provision
  // (...)".
  std::string Remedy() const;
};

// Whether the sandbox works for the service account, within 10 s. This
// build's platform has none: `PlatformUnsupported` and nothing else, with
// nothing run.
sandboxAvailability probeProjectSandbox(const base::Context& ctx, const runtimeIdentity& identity);

// Stores the finding for the health endpoint and marks it recorded.
void recordProjectSandboxAvailability(const sandboxAvailability& availability);

// Probes the sandbox for `identity`, records the finding and logs
// "startup: project terminal sandbox ...". Never fails.
void logProjectSandboxAvailability(const base::Context& ctx, const runtimeIdentity& identity);

// The finding recorded at start-up, and whether one was recorded.
std::pair<sandboxAvailability, bool> cachedProjectSandboxAvailability();

}  // namespace tolvane
