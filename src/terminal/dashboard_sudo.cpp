// STUB(terminal): the dashboard's privileged actions arrive with the
// terminals subsystem; on this platform they are never available.
#include "terminal/dashboard_sudo.h"

#include <mutex>
#include <shared_mutex>

#include "base/log.h"

namespace tolvane {
namespace {

struct Recorded {
  std::shared_mutex mu;
  dashboardSudoAvailability value;
  bool recorded = false;
};

Recorded& recorded() {
  static Recorded r;
  return r;
}

constexpr std::string_view kUnsupportedSummary = "unavailable on this platform (they require Linux)";

}  // namespace

void logDashboardSudoAvailability(const base::Context&) {
  {
    auto& r = recorded();
    std::unique_lock lock(r.mu);
    r.value = dashboardSudoAvailability{};
    r.value.PlatformUnsupported = true;
    r.recorded = true;
  }
  base::log::printf("startup: dashboard privileged commands {}", kUnsupportedSummary);
}

std::pair<dashboardSudoAvailability, bool> cachedDashboardSudoAvailability() {
  auto& r = recorded();
  std::shared_lock lock(r.mu);
  return {r.value, r.recorded};
}

}  // namespace tolvane
