// The auto-pull engine: the one background scheduler that keeps the
// projects with Auto-Pull on in step with their remote branch. Each cycle
// lists the projects, runs an attempt for every enabled one (at most
// `maxConcurrent` at a time), fast-forwards their work trees as the account
// that enabled Auto-Pull, hands new commits to the deployment, and keeps per
// project the runtime the user interface shows: the last outcome, why a
// project is paused, when it runs next, the failure back-off and alerts.
//
// Ownership: `mu` guards every project state, `nextCycleAt` and the policy
// version; it is held only for bookkeeping, never across git, a deployment,
// the store or mail. The user snapshot's lock is taken under it (order: `mu`
// first). The loop owns no thread: it waits on a timer of its Scheduler and
// runs cycles and project runs on its WorkerPool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "autopull/autodeploy_result.h"
#include "base/context.h"
#include "base/json/json.h"
#include "base/sched/pool.h"
#include "base/sched/scheduler.h"
#include "git/git_operations.h"
#include "store/records.h"

namespace tolvane {

class SQLUserStore;

// The deployment view of one project.
struct GitAutoDeployRuntime {
  bool enabled = false;
  std::string mode;
  int custom_command_count = 0;
  std::string detected_stack;
  bool running = false;
  std::string last_run_at;
  std::string last_status;
  std::string last_message;
  std::string pending_commit;
  std::string last_deployed_commit;
  std::vector<std::string> changed_files;
  std::vector<std::string> dependency_changes;
  bool repair_attempted = false;
  bool alert = false;
  int notification_recipients = 0;
};

// The auto-pull view of one project.
struct GitAutoPullRuntime {
  bool enabled = false;
  std::string enabled_by;
  bool eligible = false;
  std::string paused_reason;
  int64_t interval_seconds = 0;
  bool running = false;
  std::string last_run_at;
  std::string last_outcome;
  std::string last_status;
  std::string last_message;
  std::string last_branch;
  std::string last_before;
  std::string last_after;
  std::string last_code;
  std::string next_run_at;
  int consecutive_failures = 0;
  GitAutoDeployRuntime auto_deploy;
};

// The result of one run of one project.
struct autoPullRun {
  std::string Outcome;
  std::string Status;  // "SUCCESS", "SKIPPED" or "FAILED"
  std::string Message;
  std::string Code;
  std::string Branch;
  std::string Before;
  std::string After;
  int Commits = 0;
  // Null in runs that never held the repository lock; otherwise the steps
  // recorded once the fetch ran (an empty list before).
  std::optional<std::vector<GitCommandStep>> Steps;
  std::optional<autoDeployResult> Deployment;
  // The display text of the last recorded step (the event's command); not
  // part of the JSON form.
  std::string command;
};

// The state key of a project root: trimmed, then cleaned lexically.
std::string autoPullKey(std::string_view path);

// `git rev-parse` with "--abbrev-ref" in front of `args` unless the first
// begins with "-"; the trimmed combined output, or it as the error.
base::Result<std::string> gitRevParseAbbrev(const base::Context& ctx, std::string_view dir,
                                            std::vector<std::string> args);

// The output trimmed; `fallback` when that is empty; else its first line.
std::string autoPullFirstLine(std::string_view output, std::string_view fallback);

// 16 lower-case hex digits of SHA-256(user, NUL, password) of the configured
// git credentials; empty when none are configured or they cannot be read.
std::string credentialFingerprint();

class gitAutoPullEngine {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using AttemptFunc = std::function<autoPullRun(const base::Context&, const ProjectRecord&)>;
  using DeployFunc = std::function<autoDeployResult(const base::Context&, const ProjectRecord&,
                                                    const std::string& previous, const std::string& commit)>;
  using ListFunc = std::function<base::Result<std::vector<ProjectRecord>>(const base::Context&)>;

  // Applies the clamps in this order: interval at least 30 s; a timeout of
  // 0 or less becomes 180 s; backoffMax at least the clamped interval;
  // maxConcurrent of 0 or less becomes 1. Deploy timeout 15 min, enabled,
  // the system clock, attempts and deployments bound to the engine's own,
  // and the next cycle one interval from now. Starts nothing.
  gitAutoPullEngine(const SQLUserStore* store, std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                    std::chrono::nanoseconds backoffMax, int64_t maxConcurrent,
                    base::sched::Scheduler& scheduler = base::sched::Scheduler::shared(),
                    base::sched::WorkerPool& pool = base::sched::WorkerPool::shared());
  // Stops without a bound when the loop runs.
  ~gitAutoPullEngine();
  gitAutoPullEngine(const gitAutoPullEngine&) = delete;
  gitAutoPullEngine& operator=(const gitAutoPullEngine&) = delete;

  // Configuration, set before `start` and never changed after it.
  const SQLUserStore* store;
  std::chrono::nanoseconds interval;
  std::chrono::nanoseconds timeout;
  std::chrono::nanoseconds deployTimeout;
  std::chrono::nanoseconds backoffMax;
  int maxConcurrent;
  bool logEveryRun = false;
  bool enabled = true;
  std::function<TimePoint()> now;
  AttemptFunc attemptRun;
  DeployFunc deployRun;
  // How a cycle lists the projects; empty means the store's ListProjects
  // (tests set it to interleave a policy change with the listing).
  ListFunc listProjects;

  // Disabled: logs that no project will be pulled and marks the loop ended.
  // Enabled: logs "auto-pull: scheduler active (...)" and starts the loop
  // (a "startup" cycle, then "schedule" cycles each interval or at once
  // after a wake). A second call does nothing.
  void start();

  // Ends the loop: cancels the engine's context, then waits for the cycle in
  // progress until `ctx` ends; then logs "auto-pull: shutdown did not finish
  // before the drain deadline". Returns at once for a disabled engine.
  void Stop(const base::Context& ctx);

  // Asks for a cycle now, without waiting: any number of wakes while a
  // cycle runs give one cycle right after it.
  void wake();

  // One cycle: list the projects (10 s), keep the list unless a policy
  // changed meanwhile (then wake and return), and run each enabled project.
  void runCycle(const base::Context& ctx, std::string_view trigger);

  uint64_t projectSnapshotVersion();
  bool applyProjectSnapshot(const std::vector<ProjectRecord>& projects, uint64_t version);

  // The rendered view of the project (its state created when missing).
  GitAutoPullRuntime Runtime(const ProjectRecord& project);
  // The rendered view of the state of `autoPullKey(rootPath)`, or none; never
  // creates a state.
  std::optional<GitAutoPullRuntime> RuntimeByPath(std::string_view rootPath);
  // Takes the changed project as the engine's copy, clears back-off when
  // Auto-Pull is off and the deployment alert and view when auto-deploy is
  // off, and wakes the loop when Auto-Pull is on. Answers the view.
  GitAutoPullRuntime SetPolicy(const ProjectRecord& project);
  // The Compose supervisor's verdict on the services of a deployed project.
  void ReportComposeDeploymentAlert(std::string_view message, bool failed, const ProjectRecord& project);

  // The complete run of one project with its bookkeeping. `trigger` is
  // "startup", "schedule" or "manual"; `actor` the user of a manual run.
  autoPullRun runProject(const base::Context& ctx, std::string_view trigger, std::string_view actor,
                         const ProjectRecord& project);
  // The reason the project may not run now, or empty with true.
  std::pair<std::string, bool> eligibility(const ProjectRecord& project) const;
  // `attemptRun`, with a throw turned into an `error` run.
  autoPullRun safeAttempt(const base::Context& ctx, const ProjectRecord& project);
  // The git steps of one attempt (the default `attemptRun`).
  autoPullRun attempt(const base::Context& ctx, const ProjectRecord& project);
  // Deploys `commit` of the project (the default `deployRun`): lists what
  // changed since `previous` (empty: a first deployment), then by the
  // project's policy and files runs a Compose rebuild, the custom command
  // lines or the detected build plan, repairs the Compose containers after a
  // failed custom line or rebuild, and on success records the commit in the
  // store (under its own 5 s, whatever remains of `ctx`) and wakes the
  // Compose supervisor. Never fails as a call: `Status` is "SUCCESS" only
  // once the commit is recorded, and `Message` says what happened. `ctx`
  // carries the enabling account as its operations actor; it bounds every
  // command.
  autoDeployResult runAutoDeploy(const base::Context& ctx, const ProjectRecord& project, const std::string& previous,
                                 const std::string& commit);
  // The build plan detected from the project root's marker files (PHP,
  // Node.js, Go, Rust, Python, in that order), one step appended per command
  // run. Dependency installs run on a first deployment (no recorded last
  // commit) or when their group is among the result's dependency changes.
  // True when the plan completed; false with `result.Status` "FAILED" and
  // its message set.
  bool runDetectedBuild(const base::Context& ctx, autoDeployResult& result, const ProjectRecord& project);
  // After a failed deployment of a project with a Compose file: starts its
  // existing containers again (within TOLVANE_PROJECT_COMMAND_TIMEOUT),
  // appends the step and one suffix to `result.Message`, and wakes the
  // Compose supervisor. Does nothing without a Compose file; never changes
  // `result.Status`.
  void autoDeployRepair(const base::Context& ctx, const std::string& composeFile, bool hasComposeFile,
                        autoDeployResult& result, const ProjectRecord& project);

 private:
  struct autoPullState {
    ProjectRecord project;
    GitAutoPullRuntime runtime;
    bool running = false;
    int failures = 0;
    TimePoint retryAfter{};
    std::string lastOutcome, lastCode, lastReason;
    std::string fingerprint;
    std::string alertFingerprint;
    bool alertOpen = false;
    bool externalDeployAlert = false;
  };

  std::shared_ptr<autoPullState> state(const ProjectRecord& project);  // caller holds mu
  GitAutoPullRuntime render(const autoPullState& st) const;          // caller holds mu
  void finish(const std::shared_ptr<autoPullState>& st, std::string_view trigger, std::string_view actor,
              TimePoint start, const ProjectRecord& project, const autoPullRun& run, bool attempted);
  autoPullRun deployPendingCommit(const base::Context& attemptCtx, const base::Context& callerCtx,
                                  const std::string& before, const std::string& after, const ProjectRecord& project,
                                  autoPullRun run);
  std::chrono::nanoseconds backoffDelay(int failures) const;
  void recordAutoDeploySuccess(const base::Context& ctx, autoDeployResult& result, const ProjectRecord& project,
                               bool hasComposeFile);

  // The loop.
  void cycleTask(std::string trigger);
  void afterCycle();
  void timerFired(uint64_t armed);

  base::sched::Scheduler& scheduler_;
  base::sched::WorkerPool& pool_;

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<autoPullState>> states;
  TimePoint nextCycleAt{};
  uint64_t policyVersion = 0;

  base::Context ctx_ = base::Context::background();
  base::CancelFunc cancel;

  // The loop's own lock (taken before `mu`, never under it).
  std::mutex loopMu_;
  std::condition_variable loopCv_;
  bool started_ = false;
  bool ended_ = false;     // `done`
  bool cycling_ = false;   // a cycle is queued or running
  bool waiting_ = false;   // a timer is set
  bool wakeQueued_ = false;
  base::sched::TimerID timer_ = 0;
  uint64_t armGeneration_ = 0;  // names the timer set last
};

// Builds the engine from the tuning settings and starts it; the process
// keeps it (never destroyed) and publishes it for the views and the API.
gitAutoPullEngine* startGitAutoPullEngine(const SQLUserStore* store);

// The process-wide engine, or nullptr before start-up made it.
gitAutoPullEngine* currentGitAutoPullEngine();
// Publishes `engine` as the process-wide one (nullptr: none). Start-up does;
// tests of the API put one of their own in place and take it out again.
void setCurrentGitAutoPullEngine(gitAutoPullEngine* engine);

// The view of a project when no engine runs: only `enabled`, `enabled_by`
// and the reason "Auto-Pull is not running on this Manager".
GitAutoPullRuntime absentAutoPullRuntime(const ProjectRecord& project);

// SetPolicy of the running auto-pull engine: takes the freshly stored
// project after an administrator changed it. Published once by the engine's
// start, before the server serves; empty until then, and an empty hook means
// that no engine is told.
extern std::function<void(const ProjectRecord&)> autoPullSetPolicy;

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::GitAutoDeployRuntime> {
  using T = tolvane::GitAutoDeployRuntime;
  static constexpr auto list = std::make_tuple(
      field("enabled", &T::enabled), field("mode", &T::mode),
      field("custom_command_count", &T::custom_command_count, omitEmpty),
      field("detected_stack", &T::detected_stack, omitEmpty), field("running", &T::running),
      field("last_run_at", &T::last_run_at, omitEmpty), field("last_status", &T::last_status, omitEmpty),
      field("last_message", &T::last_message, omitEmpty), field("pending_commit", &T::pending_commit, omitEmpty),
      field("last_deployed_commit", &T::last_deployed_commit, omitEmpty),
      field("changed_files", &T::changed_files, omitEmpty),
      field("dependency_changes", &T::dependency_changes, omitEmpty),
      field("repair_attempted", &T::repair_attempted), field("alert", &T::alert),
      field("notification_recipients", &T::notification_recipients));
};

template <>
struct tolvane::base::json::Fields<tolvane::GitAutoPullRuntime> {
  using T = tolvane::GitAutoPullRuntime;
  static constexpr auto list = std::make_tuple(
      field("enabled", &T::enabled), field("enabled_by", &T::enabled_by, omitEmpty), field("eligible", &T::eligible),
      field("paused_reason", &T::paused_reason, omitEmpty), field("interval_seconds", &T::interval_seconds),
      field("running", &T::running), field("last_run_at", &T::last_run_at, omitEmpty),
      field("last_outcome", &T::last_outcome, omitEmpty), field("last_status", &T::last_status, omitEmpty),
      field("last_message", &T::last_message, omitEmpty), field("last_branch", &T::last_branch, omitEmpty),
      field("last_before", &T::last_before, omitEmpty), field("last_after", &T::last_after, omitEmpty),
      field("last_code", &T::last_code, omitEmpty), field("next_run_at", &T::next_run_at, omitEmpty),
      field("consecutive_failures", &T::consecutive_failures), field("auto_deploy", &T::auto_deploy));
};

template <>
struct tolvane::base::json::Fields<tolvane::autoPullRun> {
  using T = tolvane::autoPullRun;
  static constexpr auto list = std::make_tuple(
      field("outcome", &T::Outcome), field("status", &T::Status), field("message", &T::Message),
      field("code", &T::Code, omitEmpty), field("branch", &T::Branch, omitEmpty),
      field("before", &T::Before, omitEmpty), field("after", &T::After, omitEmpty),
      field("commits", &T::Commits, omitEmpty), field("steps", &T::Steps),
      field("deployment", &T::Deployment, omitEmpty));
};
