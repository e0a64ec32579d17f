// The Compose supervisor: one background engine that, every
// TOLVANE_PROJECT_WATCH_INTERVAL and whenever it is woken, checks the Compose
// stack of every registered project, publishes what it found per project,
// and repairs the projects that ask for it (automatic start/restart or
// auto-deploy) with growing measures and back-off until it stops and asks
// for manual intervention.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "docker/compose_discovery.h"
#include "docker/compose_inspection.h"
#include "docker/compose_repair.h"
#include "store/records.h"

namespace tolvane {

class SQLUserStore;
struct validatedComposeModel;

// The supervisor's published view of one project. Times are UTC RFC 3339
// with whole seconds ("2025-03-01T08:30:00Z"); "" means unset.
struct ProjectComposeRuntime {
  bool AutoStart = false;
  // "checking", "not_configured", "unavailable", "running", "degraded",
  // "stopped", "waiting", "recovering", "starting",
  // "manual_intervention_required".
  std::string State = "checking";
  std::string LastChecked;
  std::string LastHealthy;
  std::string LastFailure;
  std::string LastAction;
  std::string LastActionAt;
  std::string LastIncident;
  std::string LastIncidentAt;
  std::string Error;
  std::string ComposeFile;  // relative to the project root
  std::string RecoveryMode = "start_and_restart";
  int64_t ServiceCount = 0;
  int64_t RunningServices = 0;
  std::vector<ProjectComposeServiceIssue> Issues;
  std::vector<std::string> ServicesWithoutHealthcheck;
  std::vector<std::string> FailingServices;
  int64_t ConsecutiveFailures = 0;
  int64_t RecoveryAttempts = 0;
  int64_t RecoveryLevel = 0;
  std::string NextRecoveryAt;
  // "recovered", "incomplete", "unverified" or "failed: " and a summary.
  std::string LastRecoveryResult;
  bool ManualIntervention = false;

  bool operator==(const ProjectComposeRuntime&) const = default;
};

// The supervisor's memory of one project, owned by the engine under its
// lock.
struct projectComposeState {
  using Time = std::chrono::system_clock::time_point;
  ProjectComposeRuntime runtime;
  int64_t consecutiveFailures = 0;
  int64_t recoveryLevel = 0;            // 0 to 4
  std::vector<Time> attempts;           // end times of recent repairs
  Time nextRecovery{};                  // zero: none
  bool manualIntervention = false;
  std::set<std::string> completedOneShots;
  std::set<std::string> startedLastRepair;  // by the previous check's repair
  Time lastUnavailableLog{};                // zero: never

  // Records a repair that ended at `now`, dropping first the attempts that
  // are a whole `window` old or older; `runtime.RecoveryAttempts` counts
  // the rest.
  void recordAttempt(Time now, std::chrono::nanoseconds window);
};

// Writes an inspection's counts, issues, services without a health status
// and failing service names into `view`; nothing else changes.
void applyComposeInspection(ProjectComposeRuntime& view, const composeProjectInspection& inspection);

// The five operations a check calls, each replaceable as a whole.
struct composeWatcherDependencies {
  std::function<base::Result<ComposeFileLocation>(const std::string& projectRoot)> discover;
  std::function<base::Result<composeProjectInspection>(const base::Context&, const std::string& composeFile)> inspect;
  std::function<base::Result<validatedComposeModel>(const std::string& composeFile, const std::string& projectRoot)>
      validate;
  std::function<base::Result<void>(const base::Context&, const validatedComposeModel&, const composeRecoveryPlan&)>
      repair;
  std::function<std::chrono::system_clock::time_point()> now;

  // Discovery, inspection, confined validation and repair of this
  // subsystem, and the wall clock.
  static composeWatcherDependencies defaults();
};

// How the supervisor reports an escalated or recovered auto-deploy project
// to the auto-pull subsystem, which sits above this one and installs these
// at start-up. `alert` stands for the auto-pull engine's
// ReportComposeDeploymentAlert and is empty while no engine runs; `notify`
// is notifyAutoDeployIncident. Either may be empty; tests replace both.
struct composeDeploymentReporter {
  std::function<void(const std::string& message, bool failed, const ProjectRecord& project)> alert;
  std::function<void(const std::string& status, const std::string& message, const std::string& commit,
                     bool recovered, const std::string& trigger, const ProjectRecord& project,
                     const std::string& actor)>
      notify;
};
// Installed once at start-up before the supervisor starts (tests set and
// reset it around themselves).
void setComposeDeploymentReporter(composeDeploymentReporter reporter);

// The engine. One per process in service (`startProjectComposeWatcher`);
// tests build their own.
class projectComposeWatcher {
 public:
  // `store` may be null (then cycles do nothing). Reads the interval and the
  // back-off base from the settings (30 s and 60 s when zero or less).
  projectComposeWatcher(const SQLUserStore* store, composeWatcherDependencies deps);
  ~projectComposeWatcher();
  projectComposeWatcher(const projectComposeWatcher&) = delete;
  projectComposeWatcher& operator=(const projectComposeWatcher&) = delete;

  // Starts the loop (one cycle at once, then one per interval and one per
  // wake signal, never two at a time) when TOLVANE_PROJECT_MONITORING_ENABLED;
  // otherwise logs that monitoring is disabled and counts as stopped.
  void start();

  // Ends the loop and waits for the cycle in progress at most until `ctx`
  // ends ("compose watcher: shutdown did not finish before the drain
  // deadline" when it does).
  void Stop(const base::Context& ctx);

  // The current view of `project` ("checking" when it has none yet), with
  // `auto_start` from the record passed in. Copies under the read lock.
  ProjectComposeRuntime Runtime(const ProjectRecord& project) const;

  // Applies the project's automatic-start flag: on clears the counters, the
  // back-off, the pause and the learnt one-off jobs (a failing state shows
  // "recovering" until the next check); off clears only the back-off. Posts
  // a wake signal and returns the new view.
  ProjectComposeRuntime SetPolicy(const ProjectRecord& project);

  // Asks for one extra cycle; never blocks, and a signal already pending
  // absorbs this one.
  void wake();

  // One pass over every registered project, at most
  // TOLVANE_PROJECT_MAX_CONCURRENT_CHECKS checks at once, then the states of
  // projects no longer listed are dropped. Used by the loop; tests call it.
  void runCycle(const base::Context& ctx);

  // One check of one project (its state machine). Used by the cycle; tests
  // call it.
  void reconcileProject(const base::Context& ctx, const ProjectRecord& project);

 private:
  struct Impl;
  // Shared with the tick timer, which may fire while the engine goes away.
  std::shared_ptr<Impl> impl_;
};

// The process's engine, published as soon as start-up creates it (also
// when monitoring is disabled); null before and in runs without one.
projectComposeWatcher* activeComposeWatcher();

// Start-up: builds the engine over `store` with the default dependencies,
// publishes it and starts it. Called once.
projectComposeWatcher* startProjectComposeWatcher(const SQLUserStore* store);

// The view an absent engine gives for `Runtime` and `SetPolicy`: `state`
// "checking", `auto_start` from the record, everything else empty.
ProjectComposeRuntime composeRuntimeOf(const ProjectRecord& project);

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::ProjectComposeRuntime> {
  using T = tolvane::ProjectComposeRuntime;
  static constexpr auto list = std::make_tuple(
      field("auto_start", &T::AutoStart), field("state", &T::State),
      field("last_checked_at", &T::LastChecked, omitEmpty), field("last_healthy_at", &T::LastHealthy, omitEmpty),
      field("last_failure_at", &T::LastFailure, omitEmpty), field("last_action", &T::LastAction, omitEmpty),
      field("last_action_at", &T::LastActionAt, omitEmpty), field("last_incident", &T::LastIncident, omitEmpty),
      field("last_incident_at", &T::LastIncidentAt, omitEmpty), field("error", &T::Error, omitEmpty),
      field("compose_file", &T::ComposeFile, omitEmpty), field("recovery_mode", &T::RecoveryMode),
      field("service_count", &T::ServiceCount), field("running_services", &T::RunningServices),
      field("issues", &T::Issues, omitEmpty),
      field("services_without_healthcheck", &T::ServicesWithoutHealthcheck, omitEmpty),
      field("failing_services", &T::FailingServices, omitEmpty),
      field("consecutive_failures", &T::ConsecutiveFailures), field("recovery_attempts", &T::RecoveryAttempts),
      field("recovery_level", &T::RecoveryLevel), field("next_recovery_at", &T::NextRecoveryAt, omitEmpty),
      field("last_recovery_result", &T::LastRecoveryResult, omitEmpty),
      field("manual_intervention", &T::ManualIntervention));
};
