// The sandbox itself arrives with the sandbox subsystem; on this platform the
// probe always reports it as unsupported.
#include "sandbox/sandbox_availability.h"


#include <fmt/core.h>

#include "base/log.h"
#include "base/published.h"
#include "server/platform.h"

namespace tolvane {
namespace {

base::Published<sandboxAvailability>& recorded() {
  static base::Published<sandboxAvailability> r;
  return r;
}

}  // namespace

std::string sandboxAvailability::Summary() const {
  if (PlatformUnsupported) return "unavailable on this platform (non-admin terminals are blocked)";
  if (Available && !ProbedAs.empty()) return fmt::format("available ({} verified as {})", Engine, ProbedAs);
  if (Available) return fmt::format("available ({} verified)", Engine);
  if (!Detail.empty()) return "unavailable: " + Detail;
  return "unavailable";
}

void logProjectSandboxAvailability(const base::Context&, const runtimeIdentity&) {
  sandboxAvailability finding;
  finding.PlatformUnsupported = true;
  recorded().publish(finding);
  if (finding.Available || finding.PlatformUnsupported) {
    base::log::printf("startup: project terminal sandbox {}", finding.Summary());
    return;
  }
  base::log::printf("startup: WARNING project terminal sandbox {}", finding.Summary());
  base::log::printf(
      "startup:   Non-admin project terminals stay blocked until the sandbox works. Run: sudo {} -service=provision "
      "(installs bubblewrap and, where needed, an AppArmor profile allowing user namespaces)",
      executableInvocation());
}

std::pair<sandboxAvailability, bool> cachedProjectSandboxAvailability() {
  return recorded().get();
}

}  // namespace tolvane
