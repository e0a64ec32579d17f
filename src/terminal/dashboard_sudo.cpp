/*
 * Holds one process-wide finding on whether the dashboard's privileged commands can run, and turns
 * a finding into text for operators. Start-up stores it through record(); connections then take a
 * copy from the cache, and the text methods work on that copy without a lock. A separate flag
 * tells a stored finding from the default one.
 */
#include "terminal/dashboard_sudo.h"

#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "base/text/strings.h"
#include "server/platform.h"

namespace tolvane {
namespace {

// Written once at start-up, read by every dashboard connection.
struct Recorded {
  std::shared_mutex mu;
  dashboardSudoAvailability value;
  bool recorded = false;
};

Recorded& recorded() {
  static Recorded* r = new Recorded;  // never destroyed: streams may outlive main
  return *r;
}

void record(dashboardSudoAvailability value, bool isRecorded) {
  Recorded& r = recorded();
  // The value and its flag change under one exclusive lock, so a reader cannot see a new flag
  // beside an old finding.
  std::unique_lock lock(r.mu);
  r.value = std::move(value);
  r.recorded = isRecorded;
}

}  // namespace

// PlatformUnsupported outranks Available, and root is tested before the password, so a record with
// both set reports that sudo is not needed.
std::string dashboardSudoAvailability::Summary() const {
  if (PlatformUnsupported) return "unavailable on this platform (they require Linux)";
  if (Available && RunningAsRoot) return "available (backend runs as root; sudo is not needed)";
  if (Available && PasswordConfigured) return "available (SUDO_PASSWORD verified)";
  if (Available) return "available (passwordless sudo verified)";
  if (!Detail.empty()) return "unavailable: " + Detail;
  return "unavailable";
}

std::string dashboardSudoAvailability::Remedy() const {
  if (Available || PlatformUnsupported) return "";
  const std::string enable = "sudo " + executableInvocation() + " -service=enable";
  // Detail is lowercased first, so "No New Privileges" matches too; this case comes before
  // PasswordConfigured, which would otherwise answer for it when both hold.
  if (base::text::toLower(Detail).find("no new privileges") != std::string::npos) {
    return "SUDO_PASSWORD is configured, but the installed systemd unit still blocks privilege escalation. "
           "Regenerate and restart it with: " +
           enable;
  }
  if (PasswordConfigured) {
    return "Confirm SUDO_PASSWORD is correct and that the service user is allowed to run the fixed Dashboard "
           "commands, then regenerate and restart the unit with: " +
           enable;
  }
  return "Set SUDO_PASSWORD in the service environment file, then regenerate and restart the unit with: " + enable;
}

std::string dashboardSudoAvailability::UnavailableMessage() const {
  std::string message = "Privileged Dashboard commands are " + Summary();
  if (std::string remedy = Remedy(); !remedy.empty()) message += ". " + remedy;
  return message;
}

void logDashboardSudoAvailability(const base::Context&) {
  dashboardSudoAvailability unsupported;
  unsupported.PlatformUnsupported = true;
  record(unsupported, true);
  base::log::printf("startup: dashboard privileged commands {}", unsupported.Summary());
}

std::pair<dashboardSudoAvailability, bool> cachedDashboardSudoAvailability() {
  Recorded& r = recorded();
  std::shared_lock lock(r.mu);
  return {r.value, r.recorded};
}

void recordDashboardSudoAvailabilityForTesting(dashboardSudoAvailability availability, bool isRecorded) {
  record(std::move(availability), isRecorded);
}

}  // namespace tolvane
