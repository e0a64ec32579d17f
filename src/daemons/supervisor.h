// The daemon supervisor: runs executable daemons as children of the
// console, keeps the first 64 KiB of each stream, notices every exit,
// relaunches managed daemons after 1 s doubling to 60 s, gives up after the
// eleventh consecutive failure (the crash-loop breaker, reset by a start or
// a run of 5 min), stops with SIGTERM to the daemon's process group, a
// grace and SIGKILL, and derives the status the daemon API shows.
//
// All state lives in one process-wide registry under one mutex, which is
// held for bookkeeping only: never across a start, signal, wait, store read,
// log line or event. Each running process has one thread that waits for it;
// each pending relaunch is a timer of the shared scheduler whose callback
// hands the relaunch to the shared worker pool. Nothing survives a restart
// of the console.
//
// Every daemon runs in a process group of its own (as every child does), so
// a stop or a force-kill takes the daemon's own children with it. It
// inherits the console's environment and has no standard input.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "daemons/daemon_store.h"

namespace tolvane {

// The status of one daemon as the API returns it; the systemd host fills
// only the first nine members.
struct daemonServiceStatus {
  bool Installed = false;
  bool Active = false;
  bool Enabled = false;
  std::string State;          // "active", "activating", "failed", "inactive" (or systemd's)
  std::string SubState;       // "running", "auto-restart", "crash-loop", "exited", "dead"
  std::string UnitFileState;  // "manager-autostart" or "manager" (or systemd's)
  std::string Message;
  std::string CheckedAt;  // RFC 3339, UTC
  bool Ready = false;
  std::string ReadinessMessage;
  std::string ExecutablePath;
  int64_t PID = 0;
  std::string StartedAt;
  int64_t RestartCount = 0;
  std::optional<int64_t> LastExitCode;
  std::string LastExitAt;
  std::string SupervisorState;
  std::string NextRestartAt;
  bool ForceKilled = false;
};

// A status and, when the action failed, its error. Some failures still
// carry a status (a start refused because the daemon runs, a unit that did
// not reach the expected state); the others carry an empty one.
struct daemonActionResult {
  daemonServiceStatus status;
  std::optional<base::Error> error;

  bool ok() const { return !error.has_value(); }
};

// The supervisor's timings. Tests shrink them; the console keeps these.
struct DaemonSupervisorTimings {
  base::Duration firstRelaunchDelay = std::chrono::seconds(1);  // doubled per consecutive failure
  base::Duration longestRelaunchDelay = std::chrono::seconds(60);
  base::Duration resetRunTime = std::chrono::minutes(5);  // a run this long clears the failure count
  base::Duration stopGrace = std::chrono::seconds(10);    // stop, restart, and before a delete
  base::Duration killWait = std::chrono::seconds(5);      // after SIGKILL
  base::Duration pipeWait = std::chrono::seconds(3);      // for the streams after the exit
  base::Duration recordReadLimit = std::chrono::seconds(10);  // the record read before a relaunch
  base::Duration shutdownGrace = std::chrono::seconds(10);    // when the shutdown has no deadline
};

// The timings in force (a copy).
DaemonSupervisorTimings daemonSupervisorTimings();
// Replaces them; for tests, before any daemon runs.
void setDaemonSupervisorTimings(const DaemonSupervisorTimings& timings);

// The wait before the relaunch that follows `previous` consecutive
// failures: the first delay shifted left by `previous`, capped at the
// longest (1, 2, 4, 8, 16, 32, 60, 60, ... s with the console's timings).
base::Duration daemonRelaunchDelay(int previous, const DaemonSupervisorTimings& timings);

// Consecutive failures after which the breaker opens (on the next one).
inline constexpr int kDaemonCrashLoopLimit = 10;

// Keeps the first 64 KiB written to it and counts the rest as cut; a write
// never blocks or fails, so the daemon's output never stalls. Thread-safe.
class boundedDaemonOutput {
 public:
  static constexpr std::size_t kLimit = 65536;
  void Write(std::string_view bytes);
  // What was kept, followed by "\n... (truncated)" when anything was cut.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  std::string buffer_;
  bool truncated_ = false;
};

// Starts the daemon now, clearing a back-off or an open breaker (the count
// of consecutive failures goes back to 0; the restart count and last exit
// stay). A daemon whose process runs answers its status with
// "<name> is already running". Errors: the readiness, working-directory and
// argument refusals, "start <name>: <cause>", and "<name> is already
// running" when another start registered its process first (the later
// process is killed).
daemonActionResult startManagedDaemon(const Daemon& daemon);

// Cancels a pending relaunch and stops the daemon's process, if any:
// SIGTERM to its group, `grace`, then SIGKILL to its group and at most the
// kill wait more. Answers the status after the stop ("<name> ignored SIGTERM
// for <grace> and was force-killed (SIGKILL)." when it had to kill).
// Errors: "stop <name>: ...", "force-kill <name>: ...", "<name> did not stop
// within <grace + kill wait> even after SIGKILL" (the process then stays
// registered and its exit is never reported).
daemonActionResult stopManagedDaemon(base::Duration grace, const Daemon& daemon);

// Sends SIGHUP to the daemon's process and answers its status;
// "<name> is not running" when it has none.
daemonActionResult reloadManagedDaemon(const Daemon& daemon);

// One of "start", "stop", "restart" and "reload" (normalised by the
// caller); anything else is "unsupported daemon action". A restart whose
// stop fails does not start.
daemonActionResult controlManagedDaemon(std::string_view action, const Daemon& daemon);

// The daemon's status; never fails. An executable that cannot be inspected
// reads "failed" and not installed, whatever the supervisor holds.
daemonServiceStatus managedDaemonStatus(const Daemon& daemon);

// True while a registered process of the daemon runs.
bool managedDaemonRunning(int64_t id);

// Cancels a pending relaunch and drops the daemon's entry; stops nothing.
void forgetManagedDaemon(int64_t id);

// The command line shown in operations events: "/bin/bash" for scripts,
// the stored path and the arguments, unquoted; for a unit
// "systemctl <action> <unit>" with "<action>" as it stands.
std::string daemonCommandSummary(const Daemon& daemon);

// Start-up: starts every managed executable daemon in name order and
// records "daemon.start" for each (trigger "startup"). A failure is logged
// and recorded, never retried. Without a store, nothing.
void startConfiguredManagedDaemons();

// Shutdown: cancels every pending relaunch, then stops the running daemons
// one after another, each with all the time left before `ctx`'s deadline
// (the timings' shutdown grace without one), and records "daemon.stop"
// (trigger "shutdown"). Once no time is left the rest stay running.
void stopConfiguredManagedDaemons(const base::Context& ctx);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::daemonServiceStatus> {
  using T = tolvane::daemonServiceStatus;
  static constexpr auto list = std::make_tuple(
      field("installed", &T::Installed), field("active", &T::Active), field("enabled", &T::Enabled),
      field("state", &T::State), field("sub_state", &T::SubState), field("unit_file_state", &T::UnitFileState),
      field("message", &T::Message), field("checked_at", &T::CheckedAt), field("ready", &T::Ready),
      field("readiness_message", &T::ReadinessMessage, omitEmpty),
      field("executable_path", &T::ExecutablePath, omitEmpty), field("pid", &T::PID, omitEmpty),
      field("started_at", &T::StartedAt, omitEmpty), field("restart_count", &T::RestartCount),
      field("last_exit_code", &T::LastExitCode, omitEmpty), field("last_exit_at", &T::LastExitAt, omitEmpty),
      field("supervisor_state", &T::SupervisorState, omitEmpty),
      field("next_restart_at", &T::NextRestartAt, omitEmpty), field("force_killed", &T::ForceKilled, omitEmpty));
};
