// STUB(terminal): the dashboard's privileged actions arrive with the
// terminals subsystem; on this platform they are never available.
#include "terminal/dashboard_sudo.h"


#include "base/log.h"
#include "base/published.h"

namespace tolvane {
namespace {

base::Published<dashboardSudoAvailability>& recorded() {
  static base::Published<dashboardSudoAvailability> r;
  return r;
}

constexpr std::string_view kUnsupportedSummary = "unavailable on this platform (they require Linux)";

}  // namespace

void logDashboardSudoAvailability(const base::Context&) {
  dashboardSudoAvailability unsupported;
  unsupported.PlatformUnsupported = true;
  recorded().publish(unsupported);
  base::log::printf("startup: dashboard privileged commands {}", kUnsupportedSummary);
}

std::pair<dashboardSudoAvailability, bool> cachedDashboardSudoAvailability() {
  return recorded().get();
}

}  // namespace tolvane
