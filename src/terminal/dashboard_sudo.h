// Whether the dashboard's privileged actions can run, decided once at
// start-up and read by the dashboard stream and the health endpoint.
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
  // Why the actions are unavailable, when known.
  std::string Detail;

  // One line for the health reply and the start-up log: "unavailable on this
  // platform (they require Linux)", "available (...)", "unavailable: <detail>"
  // or "unavailable".
  std::string Summary() const;
  // What an operator can do about an unavailable record; "" when the actions
  // are available or the platform has none.
  std::string Remedy() const;
  // "Privileged Dashboard commands are " + Summary, then ". " + Remedy when
  // there is one: the refusal the dashboard shows.
  std::string UnavailableMessage() const;
};

// Records the finding and logs "startup: dashboard privileged commands ...".
// On this platform they are unavailable. Never fails.
void logDashboardSudoAvailability(const base::Context& ctx);

// The finding recorded at start-up, and whether one was recorded.
std::pair<dashboardSudoAvailability, bool> cachedDashboardSudoAvailability();

// Replaces the recorded finding (tests only; `recorded` false forgets it).
void recordDashboardSudoAvailabilityForTesting(dashboardSudoAvailability availability, bool recorded);

}  // namespace tolvane
