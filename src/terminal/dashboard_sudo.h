// Whether privileged dashboard commands can run, recorded at start-up.
#pragma once

#include <string>
#include <utility>

#include "base/context.h"

namespace tolvane {

struct dashboardSudoAvailability {
  bool Available = false;
  bool RunningAsRoot = false;
  bool PasswordConfigured = false;
  bool PlatformUnsupported = false;
  std::string Detail;
};

// Records the finding and logs "startup: dashboard privileged commands ...".
// On this platform they are unavailable. Never fails.
void logDashboardSudoAvailability(const base::Context& ctx);

// The finding recorded at start-up, and whether one was recorded.
std::pair<dashboardSudoAvailability, bool> cachedDashboardSudoAvailability();

}  // namespace tolvane
