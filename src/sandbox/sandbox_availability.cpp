// The sandbox's availability record: probed once at start-up through the
// engine in force (on this platform always unsupported), kept for the
// health endpoint.
#include "sandbox/sandbox_availability.h"


#include <fmt/core.h>

#include "base/log.h"
#include "base/published.h"
#include "sandbox/terminal_project_sandbox.h"
#include "server/platform.h"

namespace tolvane {
namespace {

// A local static is built on first use, so the record is ready whichever file's initialisation
// asks for it first.
base::Published<sandboxAvailability>& recorded() {
  static base::Published<sandboxAvailability> r;
  return r;
}

}  // namespace

// The first matching case wins, so an unsupported platform hides the other fields. Engine
// "pass-through" without ProbedAs gives "available (pass-through verified)".
std::string sandboxAvailability::Summary() const {
  if (PlatformUnsupported) return "unavailable on this platform (non-admin terminals are blocked)";
  if (Available && !ProbedAs.empty()) return fmt::format("available ({} verified as {})", Engine, ProbedAs);
  if (Available) return fmt::format("available ({} verified)", Engine);
  if (!Detail.empty()) return "unavailable: " + Detail;
  return "unavailable";
}

std::string sandboxAvailability::Remedy() const {
  return "Non-admin project terminals stay blocked until the sandbox works. Run: sudo " + executableInvocation() +
         " -service=provision (installs bubblewrap and, where needed, an AppArmor profile allowing user namespaces)";
}

sandboxAvailability probeProjectSandbox(const base::Context& ctx, const runtimeIdentity& identity) {
  // The limit is set on a child of ctx, so the caller's own end still stops the probe sooner; the
  // Defer cancels the child on return.
  auto [probeCtx, cancel] = base::withTimeout(ctx, std::chrono::seconds(10));
  base::Defer release(cancel);
  return projectSandboxEngine()->probe(probeCtx, identity);
}

void recordProjectSandboxAvailability(const sandboxAvailability& availability) { recorded().publish(availability); }

void logProjectSandboxAvailability(const base::Context& ctx, const runtimeIdentity& identity) {
  const sandboxAvailability finding = probeProjectSandbox(ctx, identity);
  // Recorded before the branches below, so the health endpoint gets a failed finding too.
  recordProjectSandboxAvailability(finding);
  // An unsupported platform is logged without the remedy, because provisioning cannot help there.
  if (finding.Available || finding.PlatformUnsupported) {
    base::log::printf("startup: project terminal sandbox {}", finding.Summary());
    return;
  }
  base::log::printf("startup: WARNING project terminal sandbox {}", finding.Summary());
  base::log::printf("startup:   {}", finding.Remedy());
}

// The flag tells "not probed yet" from a recorded failure, as a default finding also reads
// "unavailable".
std::pair<sandboxAvailability, bool> cachedProjectSandboxAvailability() {
  return recorded().get();
}

}  // namespace tolvane
