// Operator actions on daemons ("start", "stop", "restart", "reload"), one
// at a time per daemon: executable daemons go to the supervisor, units to
// the systemd control host, followed by a check that the unit reached the
// expected state. Also the unit-name and action checks of the daemon API.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "daemons/daemon_store.h"
#include "daemons/supervisor.h"

namespace tolvane {

// The refusal of a second action on a daemon while one runs: "a control
// action is already running for this daemon". Compare with isOrWraps.
extern const base::ErrorKind errDaemonActionInProgress;

// Trimmed: required ("unit_name is required"), at most 255 bytes
// ("unit_name is too long"), letters, digits and "_.@-" then ".service"
// (the pattern message otherwise).
base::Result<void> validateDaemonUnitName(std::string_view name);

// Trimmed and lower-cased: "start", "stop", "restart" or "reload"; anything
// else is "action must be start, stop, restart, or reload".
base::Result<std::string> normalizeDaemonAction(std::string_view action);

// Admits an action on daemon `id` (false while one runs) and releases it.
bool beginDaemonAction(int64_t id);
void endDaemonAction(int64_t id);

// Control of systemd units.
class daemonControlHost {
 public:
  virtual ~daemonControlHost() = default;
  // Nothing when units can be controlled here, otherwise the reason.
  virtual base::Result<void> Available() = 0;
  // Applies `action` to `unit`.
  virtual base::Result<void> Mutate(const base::Context& ctx, std::string_view unit, std::string_view action) = 0;
  // Reads the unit's state; fills the first nine members of the status.
  virtual base::Result<daemonServiceStatus> Status(const base::Context& ctx, std::string_view unit) = 0;
};

// The host over `systemctl`. `Available` always answers the
// unsupported-platform error in this build. `Mutate` runs
// `sudo systemctl <action> <unit>` and `Status` `systemctl show`, each within
// 45 s or the caller's earlier deadline.
class realDaemonControlHost final : public daemonControlHost {
 public:
  base::Result<void> Available() override;
  base::Result<void> Mutate(const base::Context& ctx, std::string_view unit, std::string_view action) override;
  base::Result<daemonServiceStatus> Status(const base::Context& ctx, std::string_view unit) override;
};

// The process-wide host (a realDaemonControlHost).
daemonControlHost& daemonUnitHost();
// Replaces it for tests; nullptr puts the real one back. Not synchronised.
void setDaemonUnitHostForTesting(daemonControlHost* host);

// Runs one normalised action on the daemon within `ctx`. A second action on
// the same daemon while one runs fails at once with
// errDaemonActionInProgress. Errors of the supervisor and the host pass up
// unchanged; a unit that did not reach the expected state is an error that
// carries the status read after the action.
daemonActionResult controlDaemon(const base::Context& ctx, std::string_view action, const Daemon& daemon);

// `sudo -n SYSTEMCTL <action> <unit>`, or with SUDO_PASSWORD set
// `sudo -k -S -p "" SYSTEMCTL <action> <unit>` with the password and a line
// feed on standard input (nowhere else). "command timed out after 45s" once
// `ctx` has ended; otherwise the run's error, followed by ": " and the
// combined, trimmed output when there is any.
base::Result<void> runDaemonPrivilegedCommand(const base::Context& ctx, std::string_view action,
                                              std::string_view unit);

// The program's path from the search path, or "resolve <name>: <cause>".
base::Result<std::string> resolveDaemonControlBinary(std::string_view name);

}  // namespace tolvane
