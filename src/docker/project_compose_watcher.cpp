/*
 * Supervises the Compose services of the stored projects: it inspects them periodically and on
 * demand, publishes a runtime view for each and repairs failing services within limits. Timer
 * ticks and wake() only set flags; kickLocked() turns a flag into a cycle on the shared pool, and
 * runCycle() spreads the listed projects over check(). That method edits a copy of the view and
 * hands it back through commit(), so slow commands run without the state lock. Failure counts,
 * recovery level and attempt times kept between cycles decide whether a repair runs, waits or
 * gives way to manual intervention.
 */
#include "docker/project_compose_watcher.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/log.h"
#include "base/sched/pool.h"
#include "base/sched/scheduler.h"
#include "base/text/duration.h"
#include "base/text/quote.h"
#include "base/text/time.h"
#include "docker/compose_lock.h"
#include "git/project_adoption.h"
#include "sandbox/compose_command.h"
#include "sandbox/compose_validation.h"
#include "server/tune_config.h"
#include "store/user_store.h"

namespace tolvane {
namespace {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;
using base::text::quote;

constexpr auto kListProjectsTimeout = std::chrono::seconds(10);
constexpr auto kHostFailureLogEvery = std::chrono::seconds(60);

std::string timeText(WallTime t) { return base::text::formatRFC3339(t); }

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Allocated once and not destroyed, like the slot below, so a pool thread still busy at process
// exit can use both.
std::mutex& reporterMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}
composeDeploymentReporter& reporterSlot() {
  static auto* r = new composeDeploymentReporter;
  return *r;
}
// Returns a copy so that the callbacks run after the lock is released; a slow reporter then does
// not block setComposeDeploymentReporter.
composeDeploymentReporter currentReporter() {
  std::lock_guard lock(reporterMutex());
  return reporterSlot();
}

// Null until startProjectComposeWatcher has stored its watcher.
std::atomic<projectComposeWatcher*>& activeSlot() {
  static std::atomic<projectComposeWatcher*> slot{nullptr};
  return slot;
}

}  // namespace

// Drops attempts whose age has reached the window, then adds this one. With a window of 10 minutes
// an attempt exactly 10 minutes old is gone. Pruning happens only here, so a reader that needs the
// current count has to filter by age itself, as check() does.
void projectComposeState::recordAttempt(std::chrono::system_clock::time_point now, std::chrono::nanoseconds window) {
  std::erase_if(attempts, [&](WallTime t) { return !(now - t < window); });
  attempts.push_back(now);
  runtime.RecoveryAttempts = static_cast<int64_t>(attempts.size());
}

// Copies the findings of an inspection only; State, Error and the timestamps are left to the
// caller, which judges them by the remaining issues.
void applyComposeInspection(ProjectComposeRuntime& view, const composeProjectInspection& inspection) {
  view.ServiceCount = inspection.ServiceCount;
  view.RunningServices = inspection.RunningServices;
  view.Issues = inspection.Issues;
  view.ServicesWithoutHealthcheck = inspection.ServicesWithoutHealthcheck;
  view.FailingServices = composeIssueServices(inspection.Issues);
}

// Binds the steps of a check to the real Compose functions and the wall clock. A different set
// passed to the constructor replaces them without a change to the control flow.
composeWatcherDependencies composeWatcherDependencies::defaults() {
  composeWatcherDependencies d;
  d.discover = [](const std::string& root) { return discoverProjectComposeFile(root); };
  d.inspect = [](const base::Context& ctx, const std::string& file) {
    return inspectComposeProjectServices(ctx, file);
  };
  // Always confined to the project: the supervisor acts for nobody in
  // particular, so the project's own sandbox and the security policy apply.
  d.validate = [](const std::string& file, const std::string& root) { return validateComposeProject(file, root); };
  d.repair = [](const base::Context& ctx, const validatedComposeModel& model, const composeRecoveryPlan& plan) {
    return repairComposeProjectServices(ctx, model, plan);
  };
  d.now = [] { return WallClock::now(); };
  return d;
}

void setComposeDeploymentReporter(composeDeploymentReporter reporter) {
  std::lock_guard lock(reporterMutex());
  reporterSlot() = std::move(reporter);
}

// State stays empty here, whereas Runtime() of a watcher reports "checking" for a project not yet
// looked at.
ProjectComposeRuntime composeRuntimeOf(const ProjectRecord& project) {
  ProjectComposeRuntime view;
  view.AutoStart = project.ComposeAutoStart;
  return view;
}

// Held by shared_ptr so that a timer callback can keep a weak reference and find out that the
// watcher is gone. The two mutexes are not nested: SetPolicy, for one, leaves `mu` before wake()
// takes `loopMu`.
struct projectComposeWatcher::Impl : std::enable_shared_from_this<projectComposeWatcher::Impl> {
  const SQLUserStore* store = nullptr;
  projectComposeWatcher* owner = nullptr;  // set by start()
  composeWatcherDependencies deps;
  std::chrono::nanoseconds interval{};
  std::chrono::nanoseconds cooldown{};

  // Guards `states` and every state in it; never held while a command, an
  // inspection or a store query runs.
  mutable std::shared_mutex mu;
  // Keyed by the canonical project root, so records whose paths resolve to the same root share one
  // state.
  std::map<std::string, projectComposeState> states;

  // The loop: a timer of the shared scheduler for the ticks, the shared
  // pool for the cycles. One pending tick and one pending wake at most;
  // `running` keeps cycles from overlapping.
  std::mutex loopMu;
  std::condition_variable loopCv;
  bool started = false;
  bool running = false;
  bool pendingTick = false;
  bool pendingWake = false;
  // Not reset once set, so a stopped watcher cannot be started again.
  bool stopping = false;
  // Set when no cycle is running and none will follow; Stop() waits for it.
  bool loopDone = false;
  base::sched::TimerID timer = 0;
  base::Clock::time_point nextTick{};
  base::Context loopCtx = base::Context::background();
  base::CancelFunc cancel;

  // Inserts an empty state for an unknown key, so the caller must hold `mu` exclusively even if it
  // only wants to read.
  projectComposeState& stateFor(const std::string& key) {
    auto [it, fresh] = states.try_emplace(key);
    return it->second;
  }

  // Writes `view` as the project's published view, then runs `mutate` on
  // the state, both under the write lock.
  void commit(const std::string& key, const std::function<void(projectComposeState&)>& mutate,
              const ProjectComposeRuntime& view) {
    std::unique_lock lock(mu);
    projectComposeState& state = stateFor(key);
    // The whole view is replaced before `mutate` runs, so what `mutate` writes to state.runtime
    // wins. That is how recordAttempt gets its count into the published view; in the other order
    // the older number in `view` would overwrite it.
    state.runtime = view;
    if (mutate) mutate(state);
  }

  // A kick from a tick or a wake: starts a cycle when none runs.
  void kickLocked() {
    // The caller holds `loopMu`. While a cycle runs the flags just stay set, and cycleThenKick()
    // calls here again when it ends.
    if (stopping || running || !(pendingTick || pendingWake)) return;
    // Uses up one flag per cycle, the wake first. If a tick and a wake are both pending, two
    // cycles run one after the other.
    if (pendingWake) {
      pendingWake = false;
    } else {
      pendingTick = false;
    }
    running = true;
    // The task holds a plain `this`, so the destructor has to wait until `running` is false.
    auto submitted = base::sched::WorkerPool::shared().submit([this] { cycleThenKick(); });
    if (!submitted) {
      // The flag is already used up, so this cycle is dropped; a later tick or wake can start one,
      // since `running` is cleared again.
      running = false;
      base::log::printf("compose watcher: cannot start a cycle: {}", submitted.error().message());
    }
  }

  void cycleThenKick();
  void armTickLocked();
  void check(projectComposeWatcher& self, const base::Context& ctx, const ProjectRecord& project);
  void logHostFailure(projectComposeState& state, WallTime now, std::string_view step, const std::string& summary,
                      const ProjectRecord& project) const;
  std::chrono::nanoseconds backoff(int64_t inWindow) const;
};

// The interval and the cooldown are read from the settings once, here, with 30 and 60 seconds in
// place of values that are not positive. The other limits are read in each check.
projectComposeWatcher::projectComposeWatcher(const SQLUserStore* store, composeWatcherDependencies deps)
    : impl_(std::make_shared<Impl>()) {
  impl_->store = store;
  impl_->deps = std::move(deps);
  const auto& tune = tuneConfig();
  impl_->interval = tune.projectWatchInterval > std::chrono::nanoseconds::zero() ? tune.projectWatchInterval
                                                                                 : std::chrono::seconds(30);
  impl_->cooldown = tune.projectRecoveryCooldown > std::chrono::nanoseconds::zero() ? tune.projectRecoveryCooldown
                                                                                    : std::chrono::seconds(60);
}

// Stop() gets a context without a deadline, so it waits for a running cycle. The second wait
// guards the same condition directly, because the pool task uses the Impl without owning it.
projectComposeWatcher::~projectComposeWatcher() {
  Stop(base::Context::background());
  std::unique_lock lock(impl_->loopMu);
  impl_->loopCv.wait(lock, [&] { return !impl_->running; });
}

// The caller holds `loopMu`. The next due time is counted from the previous one, not from now, so
// a late callback does not shift the ticks after it: with 30 seconds they stay at 30, 60, 90 after
// the start. The callback arms its successor before it kicks, so ticks continue while a long cycle
// runs and merge into one pending flag.
void projectComposeWatcher::Impl::armTickLocked() {
  auto& scheduler = base::sched::Scheduler::shared();
  nextTick += interval;
  timer = scheduler.schedule(nextTick, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->loopMu);
    // A callback may already be under way when Stop() cancels the timer; this check keeps it from
    // arming another.
    if (self->stopping) return;
    self->pendingTick = true;
    self->armTickLocked();
    self->kickLocked();
  });
}

void projectComposeWatcher::Impl::cycleThenKick() {
  // The cycle's own thread; `self` is only needed for reconcileProject.
  projectComposeWatcher* self = nullptr;
  {
    std::lock_guard lock(loopMu);
    self = owner;
  }
  // Runs without `loopMu`, so ticks, wakes and Stop() can set their flags meanwhile.
  self->runCycle(loopCtx);
  std::lock_guard lock(loopMu);
  running = false;
  // When Stop() came during the cycle, this is the place that reports the loop as finished; Stop()
  // leaves `loopDone` false while a cycle runs.
  if (stopping) {
    loopDone = true;
  } else {
    kickLocked();
  }
  loopCv.notify_all();
}

// Only the first call has an effect. With monitoring on, the timer covers the later cycles and a
// pending wake starts the first, so projects are not left unchecked for a whole interval.
void projectComposeWatcher::start() {
  auto& l = *impl_;
  std::lock_guard lock(l.loopMu);
  if (l.started) return;
  l.started = true;
  l.owner = this;
  if (!tuneConfig().projectMonitoringEnabled) {
    base::log::print(
        "compose watcher: monitoring disabled by TOLVANE_PROJECT_MONITORING_ENABLED; no projects will be checked");
    // Counts as stopped: wake signals find no loop to run.
    l.stopping = true;
    l.loopDone = true;
    return;
  }
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  l.loopCtx = ctx;
  l.cancel = cancel;
  l.nextTick = base::sched::Scheduler::shared().now();
  l.armTickLocked();
  l.pendingWake = true;  // the first cycle, at once
  l.kickLocked();
}

// Cancels the running cycle and waits for its end, or until `ctx` is done. It may be called again,
// and also before start(), which leaves nothing to wait for.
void projectComposeWatcher::Stop(const base::Context& ctx) {
  auto& l = *impl_;
  {
    std::lock_guard lock(l.loopMu);
    // `cancel` is empty unless start() got past the monitoring check, so this branch must not call
    // it.
    if (!l.started || l.stopping) {
      l.stopping = true;
      if (!l.running) l.loopDone = true;
    } else {
      l.stopping = true;
      l.cancel();
      if (l.timer != 0) base::sched::Scheduler::shared().cancel(l.timer);
      if (!l.running) l.loopDone = true;
    }
  }
  // The wait below watches a condition variable and would not notice the end of `ctx` by itself.
  // Taking the mutex keeps the notification from falling between the test of the condition and the
  // sleep.
  auto registration = ctx.onDone([&l] {
    std::lock_guard lock(l.loopMu);
    l.loopCv.notify_all();
  });
  std::unique_lock lock(l.loopMu);
  l.loopCv.wait(lock, [&] { return l.loopDone || ctx.done(); });
  if (!l.loopDone) base::log::print("compose watcher: shutdown did not finish before the drain deadline");
}

// Wakes merge: three calls during one cycle lead to a single further cycle. Before start() the
// flag is only remembered.
void projectComposeWatcher::wake() {
  auto& l = *impl_;
  std::lock_guard lock(l.loopMu);
  l.pendingWake = true;
  if (l.started) l.kickLocked();
}

// Reads the last published view and does not wait for a check. AutoStart comes from the given
// record, so a changed setting shows before the next cycle, and an unknown project is answered
// without creating a state.
ProjectComposeRuntime projectComposeWatcher::Runtime(const ProjectRecord& project) const {
  const std::string key = canonicalDiscoveredProjectPath(project.ProjectRootPath);
  ProjectComposeRuntime view;
  {
    std::shared_lock lock(impl_->mu);
    if (auto it = impl_->states.find(key); it != impl_->states.end()) view = it->second.runtime;
  }
  if (view.State.empty()) view.State = "checking";
  view.AutoStart = project.ComposeAutoStart;
  view.RecoveryMode = "start_and_restart";
  return view;
}

// Applies a changed auto-start setting to the state and asks for a cycle at once. Either setting
// cancels the waiting time before the next repair, but only switching on wipes the failure history
// and lifts a pause for manual intervention.
ProjectComposeRuntime projectComposeWatcher::SetPolicy(const ProjectRecord& project) {
  const std::string key = canonicalDiscoveredProjectPath(project.ProjectRootPath);
  ProjectComposeRuntime view;
  {
    std::unique_lock lock(impl_->mu);
    projectComposeState& state = impl_->stateFor(key);
    ProjectComposeRuntime& rt = state.runtime;
    rt.AutoStart = project.ComposeAutoStart;
    rt.RecoveryMode = "start_and_restart";
    if (rt.State.empty()) rt.State = "checking";
    state.nextRecovery = {};
    rt.NextRecoveryAt.clear();
    if (project.ComposeAutoStart) {
      state.consecutiveFailures = 0;
      state.recoveryLevel = 0;
      state.attempts.clear();
      state.manualIntervention = false;
      // Jobs learned as completed are forgotten too, so a service that exited with 0 counts as an
      // issue again until it is learned anew.
      state.completedOneShots.clear();
      rt.ConsecutiveFailures = 0;
      rt.RecoveryAttempts = 0;
      rt.RecoveryLevel = 0;
      rt.ManualIntervention = false;
      if (rt.State == "stopped" || rt.State == "degraded" || rt.State == "waiting" ||
          rt.State == "manual_intervention_required") {
        // Shown until the next check replaces it; no repair has started yet.
        rt.State = "recovering";
      }
    }
    view = rt;
  }
  wake();
  return view;
}

// Checks the listed projects in parallel up to the configured limit and returns when all started
// checks are done. Afterwards it drops the states of projects that are no longer in the list.
void projectComposeWatcher::runCycle(const base::Context& ctx) {
  auto& l = *impl_;
  if (l.store == nullptr) return;
  auto [listCtx, cancelList] = base::withTimeout(ctx, kListProjectsTimeout);
  auto projects = l.store->ListProjects(listCtx);
  cancelList();
  if (!projects) {
    if (ctx.done()) return;
    base::log::printf("compose watcher: list projects: {}", projects.error().message());
    // Returns before the clean-up below, so a failed query does not erase the histories of
    // projects that still exist.
    return;
  }
  std::set<std::string> keys;
  for (const auto& p : *projects) keys.insert(canonicalDiscoveredProjectPath(p.ProjectRootPath));

  if (!projects->empty()) {
    int64_t limit = tuneConfig().projectMaxConcurrentChecks;
    const auto count = static_cast<int64_t>(projects->size());
    // A limit of 0 or less means one slot per project; 8 with 3 projects becomes 3.
    if (limit <= 0 || limit > count) limit = count;
    // A counting semaphore and a count of checks still running.
    std::mutex mu;
    std::condition_variable cv;
    int64_t free = limit, running = 0;
    for (const auto& project : *projects) {
      // Cancellation only stops further checks from starting; those under way are still awaited
      // below, since they refer to locals of this function.
      if (ctx.done()) break;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return free > 0; });
        --free;
        ++running;
      }
      // Notifies with the mutex held, so the final wait cannot return and destroy the condition
      // variable while it is still being signalled.
      auto release = [&] {
        std::lock_guard lock(mu);
        ++free;
        --running;
        cv.notify_all();
      };
      auto task = [this, &ctx, project, release] {
        reconcileProject(ctx, project);
        release();
      };
      // If the pool refuses the task, it runs on this thread, so the project is still checked and
      // its slot is given back.
      if (!base::sched::WorkerPool::shared().submit(task)) task();
    }
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return running == 0; });
  }

  std::unique_lock lock(l.mu);
  std::erase_if(l.states, [&](const auto& entry) { return !keys.contains(entry.first); });
}

// Keeps exceptions inside: the task in runCycle() frees its slot after this call, and an exception
// passing through would skip that and leave the cycle waiting.
void projectComposeWatcher::reconcileProject(const base::Context& ctx, const ProjectRecord& project) {
  try {
    impl_->check(*this, ctx, project);
  } catch (const std::exception& e) {
    base::log::printf("compose watcher: project={} check panicked: {}", quote(project.ProjectName), e.what());
  } catch (...) {
    base::log::printf("compose watcher: project={} check panicked: {}", quote(project.ProjectName), "unknown fault");
  }
}

// Doubles the cooldown once per earlier attempt in the window, up to the configured maximum. With
// 60 seconds and a maximum of 200, the counts 0, 1 and 2 give 60, 120 and 200, the last cut from
// 240. A maximum of 0 turns off both the doubling and the cap.
std::chrono::nanoseconds projectComposeWatcher::Impl::backoff(int64_t inWindow) const {
  std::chrono::nanoseconds d = cooldown > std::chrono::nanoseconds::zero() ? cooldown : std::chrono::seconds(60);
  const auto max = tuneConfig().projectRecoveryBackoffMax;
  for (int64_t i = 0; i < inWindow && d < max; ++i) d *= 2;
  if (max > std::chrono::nanoseconds::zero() && d > max) d = max;
  return d;
}

void projectComposeWatcher::Impl::logHostFailure(projectComposeState& state, WallTime now, std::string_view step,
                                                 const std::string& summary, const ProjectRecord& project) const {
  // One timestamp per project serves discovery and inspection alike, so a failure of one also
  // silences the other for 60 seconds. The caller must hold `mu` exclusively; check() gets that by
  // calling from within commit().
  if (state.lastUnavailableLog != WallTime{} && now - state.lastUnavailableLog < kHostFailureLogEvery) return;
  state.lastUnavailableLog = now;
  base::log::printf("compose watcher: project={} path={} {} failed: {}", quote(project.ProjectName),
                    quote(project.ProjectRootPath), step, summary);
}

// One pass over one project: discover the file, inspect, publish, and repair if the limits allow
// it. The early returns are ordered gates, and those before the repair record no attempt. `view`
// is a private copy until commit() publishes it.
void projectComposeWatcher::Impl::check(projectComposeWatcher&, const base::Context& ctx,
                                        const ProjectRecord& project) {
  const auto& tune = tuneConfig();
  const WallTime now = deps.now();
  const std::string key = canonicalDiscoveredProjectPath(project.ProjectRootPath);
  const std::string& name = project.ProjectName;

  ProjectComposeRuntime view;
  {
    std::unique_lock lock(mu);
    view = stateFor(key).runtime;
  }
  // Remembered now because the healthy path clears the pause and must still report that it ended.
  const bool wasPaused = view.ManualIntervention;
  view.AutoStart = project.ComposeAutoStart;
  view.RecoveryMode = "start_and_restart";
  view.LastChecked = timeText(now);

  auto located = deps.discover(project.ProjectRootPath);
  if (!located) {
    view.State = "unavailable";
    view.Error = "Unable to inspect the project Compose configuration.";
    view.Issues.clear();
    view.FailingServices.clear();
    const std::string summary = summarizeCommandFailure(located.error());
    // Failing to look is not a service failure: the failure count, the level and the attempts stay
    // as they are.
    commit(key, [&](projectComposeState& s) { logHostFailure(s, now, "compose discovery", summary, project); }, view);
    return;
  }
  if (located->path.empty()) {
    view.State = "not_configured";
    view.ComposeFile.clear();
    view.Error.clear();
    view.ServiceCount = 0;
    view.RunningServices = 0;
    view.Issues.clear();
    view.FailingServices.clear();
    view.ServicesWithoutHealthcheck.clear();
    commit(key, nullptr, view);
    return;
  }
  const std::string composeFile = located->path;
  const std::string relative = located->relative;
  view.ComposeFile = relative;
  // Has to be read before the new inspection overwrites view.Issues. It lets the same fault count
  // as a new incident after a healthy check in between, although the summary text is equal.
  const bool hadIssues = !summarizeComposeIssues(view.Issues).empty();

  auto inspection = deps.inspect(ctx, composeFile);
  if (!inspection) {
    // Cancellation makes the inspection fail as well; returning without a commit keeps a shutdown
    // from being published as a Docker failure.
    if (ctx.done()) return;
    const std::string summary = summarizeCommandFailure(inspection.error());
    view.State = "unavailable";
    view.Error = "Docker Compose status is unavailable: " + summary;
    view.Issues.clear();
    view.FailingServices.clear();
    commit(key, [&](projectComposeState& s) { logHostFailure(s, now, "compose inspect", summary, project); }, view);
    return;
  }

  std::set<std::string> oneShots;
  {
    std::unique_lock lock(mu);
    projectComposeState& state = stateFor(key);
    // A job such as a migration first looks like a stopped service. If it was started by the last
    // repair and has exited with 0 again, it is remembered as finished and the filter below drops
    // it, so it is not started over and over.
    for (const auto& service : learnCompletedOneShots(state.startedLastRepair, inspection->Issues)) {
      if (state.completedOneShots.insert(service).second) {
        base::log::printf(
            "compose watcher: project={} service={} exited 0 again after Tolvane started it; treating it as a "
            "completed one-off job",
            quote(name), quote(service));
      }
    }
    // Cleared after use so that one repair is judged once.
    state.startedLastRepair.clear();
    oneShots = state.completedOneShots;
  }
  static const composeProjectConfig kNoConfig;
  auto filtered = [&](composeProjectInspection& found) {
    std::erase_if(found.Issues, [&](const ProjectComposeServiceIssue& i) {
      return i.state == "exited" && i.exit_code == 0 && oneShots.contains(i.service);
    });
    // Runs after the finished jobs are removed, so they play no part in the marking. The empty
    // configuration stands in when the inspection has none.
    found.Issues = markCollateralFailures(found.Issues, found.Config ? *found.Config : kNoConfig);
  };
  filtered(*inspection);
  applyComposeInspection(view, *inspection);

  if (inspection->Issues.empty()) {
    view.State = "running";
    view.Error.clear();
    view.LastHealthy = timeText(now);
    // The attempts are kept on purpose of the limit: a project that recovers and fails again in
    // turn still uses up its repairs per window.
    commit(key,
           [](projectComposeState& s) {
             s.consecutiveFailures = 0;
             s.recoveryLevel = 0;
             s.nextRecovery = {};
             s.manualIntervention = false;
             s.runtime.ConsecutiveFailures = 0;
             s.runtime.RecoveryLevel = 0;
             s.runtime.NextRecoveryAt.clear();
             s.runtime.ManualIntervention = false;
             s.runtime.RecoveryAttempts = static_cast<int64_t>(s.attempts.size());
           },
           view);
    // Pairs with the escalation message further down, which also goes out only for projects with
    // automatic deployment.
    if (wasPaused && project.AutoDeploy) {
      const std::string message = "Compose services recovered after automatic deployment repair was escalated.";
      const composeDeploymentReporter reporter = currentReporter();
      if (reporter.alert) reporter.alert(message, false, project);
      if (reporter.notify) {
        reporter.notify("SUCCESS", message, project.AutoDeployLastCommit, true, "supervisor", project, "");
      }
    }
    return;
  }

  const std::string summary = summarizeComposeIssues(inspection->Issues);
  const bool newIncident = summary != view.LastIncident || !hadIssues;
  if (newIncident) {
    view.LastIncident = summary;
    view.LastIncidentAt = timeText(now);
  }
  view.LastFailure = timeText(now);
  view.State = view.RunningServices > 0 ? "degraded" : "stopped";

  int64_t failures = 0, inWindow = 0, level = 0;
  WallTime nextRecovery{};
  bool paused = false;
  {
    std::unique_lock lock(mu);
    projectComposeState& state = stateFor(key);
    failures = ++state.consecutiveFailures;
    // Counted by age because old entries remain in the list until the next recordAttempt.
    for (WallTime t : state.attempts) inWindow += now - t < tune.projectRecoveryWindow ? 1 : 0;
    nextRecovery = state.nextRecovery;
    level = state.recoveryLevel;
    paused = state.manualIntervention;
  }
  view.ConsecutiveFailures = failures;
  if (newIncident) {
    base::log::printf("compose watcher: project={} compose={} state={} services={} failures={} auto_repair={}",
                      quote(name), relative, view.State, summary, failures,
                      project.ComposeAutoStart || project.AutoDeploy);
  }

  // The global switch overrides both project settings. Without automatic repair the failure is
  // still counted and published.
  const bool automatic = (project.ComposeAutoStart || project.AutoDeploy) && tune.projectAutoRecoveryEnabled;
  if (!automatic) {
    view.Error.clear();
    commit(key, nullptr, view);
    return;
  }
  // The passing of time does not end the pause, even when the attempts have left the window. A
  // healthy inspection or SetPolicy() with auto-start on does.
  if (paused) {
    view.State = "manual_intervention_required";
    view.ManualIntervention = true;
    view.Error =
        "Automatic recovery is paused after repeated failures. Repair the project, then re-enable automatic "
        "start/restart.";
    commit(key, nullptr, view);
    return;
  }
  // Tolerates short faults: with a threshold of 3 the first two failing checks only publish the
  // state, and the third goes on to the repair.
  if (failures < tune.projectFailureThreshold) {
    commit(key, nullptr, view);
    return;
  }
  // An unset time means that no wait applies.
  if (nextRecovery != WallTime{} && now < nextRecovery) {
    view.State = "waiting";
    view.NextRecoveryAt = timeText(nextRecovery);
    commit(key, nullptr, view);
    return;
  }
  // The level rises after a failed or incomplete repair, so levels 0 to 3 each get a try and the
  // next failing check escalates at 4. This holds even if the attempts are spread too widely to
  // reach the limit per window.
  if (inWindow >= tune.projectMaxRecoveriesPerWindow || level >= 4) {
    view.State = "manual_intervention_required";
    view.ManualIntervention = true;
    view.Error = fmt::format("Automatic recovery stopped after {} attempts without a lasting fix.", inWindow);
    commit(key,
           [](projectComposeState& s) {
             s.manualIntervention = true;
             s.runtime.ManualIntervention = true;
           },
           view);
    base::log::printf("compose watcher: project={} compose={} ESCALATED to manual intervention after {} attempts; "
                      "services={}",
                      quote(name), relative, inWindow, summary);
    if (project.AutoDeploy) {
      const std::string message = "Automatic Compose recovery stopped after repeated failures: " + summary;
      const composeDeploymentReporter reporter = currentReporter();
      if (reporter.alert) reporter.alert(message, true, project);
      if (reporter.notify) {
        reporter.notify("FAILED", message, project.AutoDeployLastCommit, false, "supervisor", project, "");
      }
    }
    return;
  }

  const composeRecoveryPlan plan =
      planComposeServiceRepair(inspection->Issues, static_cast<int>(level), inspection->Config.get());
  // No action fits these issues, so no attempt is used up.
  if (plan.empty()) {
    commit(key, nullptr, view);
    return;
  }
  // Does not wait for the lock. No attempt or waiting time is recorded, so the next cycle may try
  // again.
  if (!tryAcquireComposeLock(composeFile)) {
    view.State = "waiting";
    view.Error = "Another Compose operation is currently running.";
    commit(key, nullptr, view);
    return;
  }
  std::optional<base::Error> failure;
  {
    // Released at the end of this block, on failure as well, and before the inspection that
    // verifies the repair.
    base::Defer release([&] { releaseComposeLock(composeFile); });
    view.State = "recovering";
    view.Error.clear();
    // Published before the slow commands so that Runtime() shows the repair in progress.
    commit(key, nullptr, view);
    // The repair receives the validated model, not the file path, and is skipped if validation
    // fails.
    auto model = deps.validate(composeFile, project.ProjectRootPath);
    if (!model) {
      failure = std::move(model.error());
    } else if (auto repaired = deps.repair(ctx, *model, plan); !repaired) {
      failure = std::move(repaired.error());
    }
  }

  const WallTime end = deps.now();
  const std::string label = plan.describe();
  const std::string serviceText = joined(plan.services(), ", ");
  view.LastActionAt = timeText(end);
  view.LastChecked = timeText(end);
  // `inWindow` was counted before this attempt, so the first repair in a window is followed by the
  // plain cooldown and the second by twice that.
  const auto delay = backoff(inWindow);
  const auto window = tune.projectRecoveryWindow;

  if (failure) {
    // A repair cut short by shutdown is neither recorded as an attempt nor raised to the next
    // level.
    if (ctx.done()) return;
    const std::string why = summarizeCommandFailure(failure);
    view.State = "waiting";
    view.LastAction = label;
    view.LastRecoveryResult = "failed: " + why;
    view.Error = "Automatic Compose repair failed; the watcher will retry.";
    // This text is for display; the gate above reads s.nextRecovery, so both have to be set to the
    // same time.
    view.NextRecoveryAt = timeText(end + delay);
    view.RecoveryLevel = level + 1;
    commit(key,
           [&](projectComposeState& s) {
             s.recordAttempt(end, window);
             s.nextRecovery = end + std::chrono::duration_cast<WallClock::duration>(delay);
             s.recoveryLevel = level + 1;
             s.runtime.RecoveryLevel = level + 1;
           },
           view);
    base::log::printf(
        "compose watcher: project={} compose={} action={} services={} result=failed retry_in={} error={}",
        quote(name), relative, label, serviceText, base::text::formatDuration(delay), why);
    return;
  }

  view.LastAction = label + ": " + serviceText;
  const auto grace = tune.projectStartupGracePeriod;
  // The services this plan started; a later look at their exits tells a finished job from a crash.
  const std::set<std::string> started = plan.startedServices();
  auto verified = deps.inspect(ctx, composeFile);
  std::string result;
  if (!verified) {
    if (ctx.done()) return;
    // The repair command succeeded but its effect is unknown, so the attempt counts while the
    // level stays.
    view.State = "starting";
    view.Error = "Repair command completed; service verification is pending.";
    view.LastRecoveryResult = result = "unverified";
    view.NextRecoveryAt = timeText(end + grace);
    commit(key,
           [&](projectComposeState& s) {
             s.recordAttempt(end, window);
             s.nextRecovery = end + std::chrono::duration_cast<WallClock::duration>(grace);
           },
           view);
  } else {
    filtered(*verified);
    applyComposeInspection(view, *verified);
    if (!verified->Issues.empty()) {
      // The longer of the two applies, so services get their startup time even when the backoff is
      // short: 60 seconds of delay and 90 of grace give 90.
      const auto wait = std::max(delay, grace);
      view.State = "starting";
      view.Error = "Some Compose services are still degraded; the watcher will retry.";
      view.LastRecoveryResult = result = "incomplete";
      view.NextRecoveryAt = timeText(end + wait);
      view.RecoveryLevel = level + 1;
      const auto remaining = verified->Issues;
      commit(key,
             [&](projectComposeState& s) {
               s.recordAttempt(end, window);
               s.nextRecovery = end + std::chrono::duration_cast<WallClock::duration>(wait);
               s.recoveryLevel = level + 1;
               s.startedLastRepair = started;
               // Jobs that have already finished again are learned here at once, so the next check
               // no longer reports them.
               for (const auto& service : learnCompletedOneShots(started, remaining)) {
                 if (s.completedOneShots.insert(service).second) {
                   base::log::printf(
                       "compose watcher: project={} service={} exited 0 again after Tolvane started it; treating it "
                       "as a completed one-off job",
                       quote(name), quote(service));
                 }
               }
               s.runtime.RecoveryAttempts = static_cast<int64_t>(s.attempts.size());
             },
             view);
    } else {
      view.State = "running";
      view.Error.clear();
      view.LastRecoveryResult = result = "recovered";
      view.LastHealthy = timeText(end);
      view.NextRecoveryAt.clear();
      commit(key,
             [&](projectComposeState& s) {
               // A successful repair also counts towards the limit per window, while the failure
               // count and the level start over.
               s.recordAttempt(end, window);
               s.consecutiveFailures = 0;
               s.recoveryLevel = 0;
               s.nextRecovery = {};
               s.manualIntervention = false;
               s.startedLastRepair = started;
               s.runtime.ConsecutiveFailures = 0;
               s.runtime.RecoveryLevel = 0;
               s.runtime.NextRecoveryAt.clear();
               s.runtime.ManualIntervention = false;
               s.runtime.RecoveryAttempts = static_cast<int64_t>(s.attempts.size());
             },
             view);
    }
  }
  base::log::printf("compose watcher: project={} compose={} action={} services={} state={} result={}", quote(name),
                    relative, label, serviceText, view.State, result);
}

// Null before the first startProjectComposeWatcher call, so callers have to test the result.
projectComposeWatcher* activeComposeWatcher() { return activeSlot().load(); }

// A call that finds a watcher returns it and ignores `store`. The store must outlive the watcher,
// which keeps only the pointer.
projectComposeWatcher* startProjectComposeWatcher(const SQLUserStore* store) {
  if (auto* existing = activeSlot().load()) return existing;
  // Lives for the process: `activeComposeWatcher` keeps answering after
  // the stop at shutdown.
  auto* watcher = new projectComposeWatcher(store, composeWatcherDependencies::defaults());
  activeSlot().store(watcher);
  watcher->start();
  return watcher;
}

}  // namespace tolvane
