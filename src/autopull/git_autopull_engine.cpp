/*
 * Runs a loop that pulls projects on a timer and keeps a runtime view of each. A cycle lists the
 * projects, runs those with AutoPull set on the worker pool and ends in afterCycle, which submits
 * a queued follow-up or arms the timer. timerFired and wake begin the next cycle, and SetPolicy
 * calls wake while AutoPull is on. loopMu_ guards the loop's flags, mu the project states,
 * policyVersion and nextCycleAt; where both are held, loopMu_ is taken first. Stop cancels the
 * shared context and waits for a running cycle.
 */
#include "autopull/git_autopull_engine.h"

#include <fmt/core.h>

#include <atomic>
#include <set>

#include "autopull/autodeploy_incident.h"
#include "autopull/autodeploy_policy.h"
#include "base/crypto/crypto.h"
#include "base/log.h"
#include "base/path/path.h"
#include "base/text/duration.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "git/git_credentials.h"
#include "notify/operations_events.h"
#include "server/tune_config.h"
#include "store/user_store.h"

namespace tolvane {

namespace text = base::text;
using std::chrono::nanoseconds;

namespace {

constexpr auto kMinInterval = std::chrono::seconds(30);
constexpr auto kDefaultTimeout = std::chrono::seconds(180);
constexpr auto kDefaultDeployTimeout = std::chrono::minutes(15);
constexpr auto kListProjectsTimeout = std::chrono::seconds(10);

std::atomic<gitAutoPullEngine*> gEngine{nullptr};

std::string rfc3339(gitAutoPullEngine::TimePoint t) { return text::formatRFC3339(t); }

}  // namespace

// Empty until startGitAutoPullEngine fills it; calling an empty std::function throws, so a caller
// has to test it first.
std::function<void(const ProjectRecord&)> autoPullSetPolicy;

std::string autoPullKey(std::string_view path) { return base::path::clean(text::trimSpace(path)); }

// Hashes user name and password and keeps the first 16 hex digits (64 bits). The NUL between the
// parts keeps "ab" with "c" apart from "a" with "bc". Empty when no credentials are configured.
std::string credentialFingerprint() {
  auto creds = gitHTTPCloneCredentials();
  if (!creds || !creds->configured) return {};
  std::string material = creds->username;
  material.push_back('\0');
  material += creds->password;
  return base::crypto::sha256Hex(material).substr(0, 16);
}

GitAutoPullRuntime absentAutoPullRuntime(const ProjectRecord& project) {
  GitAutoPullRuntime view;
  view.enabled = project.AutoPull;
  view.enabled_by = project.AutoPullEnabledBy;
  view.paused_reason = "Auto-Pull is not running on this Manager";
  return view;
}

gitAutoPullEngine* currentGitAutoPullEngine() { return gEngine.load(); }

void setCurrentGitAutoPullEngine(gitAutoPullEngine* engine) { gEngine.store(engine); }

// Clamps what it is given: an interval of 10 seconds becomes 30, a non-positive timeout 180
// seconds, zero slots one. The bound of 1 << 20 keeps the narrowing to int in range. backoffMax is
// compared with the member interval, which therefore has to be declared before it.
gitAutoPullEngine::gitAutoPullEngine(const SQLUserStore* store_, nanoseconds interval_, nanoseconds timeout_,
                                     nanoseconds backoffMax_, int64_t maxConcurrent_,
                                     base::sched::Scheduler& scheduler, base::sched::WorkerPool& pool)
    : store(store_),
      interval(std::max<nanoseconds>(interval_, kMinInterval)),
      timeout(timeout_ <= nanoseconds::zero() ? nanoseconds(kDefaultTimeout) : timeout_),
      deployTimeout(kDefaultDeployTimeout),
      backoffMax(std::max(backoffMax_, interval)),
      maxConcurrent(maxConcurrent_ <= 0 ? 1 : static_cast<int>(std::min<int64_t>(maxConcurrent_, 1 << 20))),
      now([] { return std::chrono::system_clock::now(); }),
      scheduler_(scheduler),
      pool_(pool) {
  attemptRun = [this](const base::Context& ctx, const ProjectRecord& p) { return attempt(ctx, p); };
  deployRun = [this](const base::Context& ctx, const ProjectRecord& p, const std::string& previous,
                     const std::string& commit) { return runAutoDeploy(ctx, p, previous, commit); };
  nextCycleAt = now() + interval;
  auto [ctx, c] = base::withCancel(base::Context::background());
  ctx_ = ctx;
  cancel = c;
}

// The background context has no deadline, so destruction waits until a running cycle has ended.
gitAutoPullEngine::~gitAutoPullEngine() { Stop(base::Context::background()); }

// ---- the loop -----------------------------------------------------------------

void gitAutoPullEngine::start() {
  std::unique_lock lock(loopMu_);
  if (started_) return;
  started_ = true;
  // A disabled engine goes straight to ended_, which makes later wake and Stop calls return early
  // while Runtime and SetPolicy still answer.
  if (!enabled) {
    base::log::print("auto-pull: disabled by TOLVANE_AUTOPULL_ENABLED; no project will be pulled automatically");
    ended_ = true;
    loopCv_.notify_all();
    return;
  }
  base::log::printf("auto-pull: scheduler active (interval {}, timeout {}, up to {} concurrent)",
                    text::formatDuration(interval), text::formatDuration(timeout), maxConcurrent);
  cycling_ = true;
  lock.unlock();
  if (auto ok = pool_.submit([this] { cycleTask("startup"); }); !ok) {
    base::log::printf("auto-pull: cannot start the scheduler: {}", ok.error().message());
    std::lock_guard relock(loopMu_);
    cycling_ = false;
    ended_ = true;
    loopCv_.notify_all();
  }
}

void gitAutoPullEngine::cycleTask(std::string trigger) {
  try {
    runCycle(ctx_, trigger);
  } catch (const std::exception& e) {
    base::log::printf("auto-pull: cycle failed: {}", e.what());
  }
  // Has to be reached even after a failed cycle, which is why the exception is logged above:
  // without it no timer would be armed and Stop would keep waiting.
  afterCycle();
}

void gitAutoPullEngine::afterCycle() {
  std::unique_lock lock(loopMu_);
  if (ctx_.done()) {
    cycling_ = false;
    ended_ = true;
    loopCv_.notify_all();
    return;
  }
  if (wakeQueued_) {
    wakeQueued_ = false;
    lock.unlock();
    {
      std::lock_guard state(mu);
      nextCycleAt = TimePoint{};
    }
    if (pool_.submit([this] { cycleTask("schedule"); })) return;
    lock.lock();
  }
  {
    std::lock_guard state(mu);
    nextCycleAt = now() + interval;
  }
  cycling_ = false;
  waiting_ = true;
  // Tells a late tick from the current one: if timer 3 is replaced by a wake and the following
  // cycle arms timer 4, waiting_ is true again, but a tick still carrying 3 no longer matches.
  const uint64_t armed = ++armGeneration_;
  timer_ = scheduler_.schedule(scheduler_.now() + interval, [this, armed] { timerFired(armed); });
}

void gitAutoPullEngine::timerFired(uint64_t armed) {
  {
    std::lock_guard lock(loopMu_);
    // A tick of a timer that a wake or a stop already replaced is dropped.
    if (!waiting_ || ended_ || armed != armGeneration_) return;
    waiting_ = false;
    cycling_ = true;
  }
  {
    std::lock_guard state(mu);
    nextCycleAt = TimePoint{};
  }
  // If the pool refuses, afterCycle arranges the next cycle, so the loop outlives a refused
  // submission.
  if (!pool_.submit([this] { cycleTask("schedule"); })) afterCycle();
}

// Calls collapse: five wakes during one cycle set the same flag and lead to one follow-up, while a
// wake in the waiting phase replaces the timer and submits a cycle right away.
void gitAutoPullEngine::wake() {
  {
    std::lock_guard lock(loopMu_);
    if (ended_) return;
    if (!waiting_) {
      // A cycle runs (or the loop has not begun): one follow-up at most.
      wakeQueued_ = true;
      return;
    }
    (void)scheduler_.cancel(timer_);  // a tick already firing finds waiting_ false
    waiting_ = false;
    cycling_ = true;
  }
  {
    std::lock_guard state(mu);
    nextCycleAt = TimePoint{};
  }
  if (!pool_.submit([this] { cycleTask("schedule"); })) afterCycle();
}

void gitAutoPullEngine::Stop(const base::Context& ctx) {
  cancel();
  std::unique_lock lock(loopMu_);
  if (!started_ || ended_) return;
  // No cycle is running that would reach afterCycle, so the loop is marked as ended here.
  if (waiting_) {
    (void)scheduler_.cancel(timer_);
    waiting_ = false;
    ended_ = true;
    loopCv_.notify_all();
    return;
  }
  while (!ended_) {
    if (ctx.done()) {
      base::log::print("auto-pull: shutdown did not finish before the drain deadline");
      return;
    }
    // Waits in 20 ms slices because the context's deadline does not signal loopCv_; the wait
    // releases loopMu_, which afterCycle needs to set ended_.
    loopCv_.wait_for(lock, std::chrono::milliseconds(20));
  }
}

// ---- cycles ---------------------------------------------------------------------

uint64_t gitAutoPullEngine::projectSnapshotVersion() {
  std::lock_guard lock(mu);
  return policyVersion;
}

bool gitAutoPullEngine::applyProjectSnapshot(const std::vector<ProjectRecord>& projects, uint64_t version) {
  std::lock_guard lock(mu);
  // A policy set since the version was read makes the list stale: read at 7 and now at 8, it is
  // dropped, as applying it could put the old policy back over the new.
  if (version != policyVersion) return false;
  std::set<std::string> listed;
  for (const ProjectRecord& p : projects) {
    state(p)->project = p;
    listed.insert(autoPullKey(p.ProjectRootPath));
  }
  std::erase_if(states, [&](const auto& entry) { return !listed.contains(entry.first); });
  return true;
}

void gitAutoPullEngine::runCycle(const base::Context& ctx, std::string_view trigger) {
  if (store == nullptr && !listProjects) return;
  const uint64_t version = projectSnapshotVersion();
  base::Result<std::vector<ProjectRecord>> projects = [&] {
    auto [listCtx, cancelList] = base::withTimeout(ctx, kListProjectsTimeout);
    base::Defer release(cancelList);
    return listProjects ? listProjects(listCtx) : store->ListProjects(listCtx);
  }();
  if (!projects) {
    if (!ctx.done()) base::log::printf("auto-pull: list projects: {}", projects.error().message());
    return;
  }
  if (!applyProjectSnapshot(*projects, version)) {
    // This cycle still counts as running, so the wake is queued and afterCycle starts over with a
    // fresh list.
    wake();
    return;
  }

  // The gate of maxConcurrent slots and the count of tasks still running.
  std::mutex gateMu;
  std::condition_variable gateCv;
  int inFlight = 0;
  const std::string triggerText(trigger);
  for (const ProjectRecord& project : *projects) {
    if (!project.AutoPull || ctx.done()) continue;
    {
      std::unique_lock gate(gateMu);
      // The slot is taken before the task is submitted; with two slots and five projects to pull,
      // the third waits here until one of the first two is done.
      gateCv.wait(gate, [&] { return inFlight < maxConcurrent; });
      ++inFlight;
    }
    // Captures the gate by reference, so runCycle must not return before inFlight is back at zero.
    // The project is copied.
    auto task = [&, project] {
      try {
        (void)runProject(ctx, triggerText, "", project);
      } catch (const std::exception& e) {
        base::log::printf("auto-pull: run of {} failed: {}", project.ProjectName, e.what());
      }
      std::lock_guard gate(gateMu);
      --inFlight;
      // Notified under the lock, since the final waiter may return and destroy gateCv as soon as
      // it can take the lock.
      gateCv.notify_all();
    };
    // A refused task runs on this thread instead, which also gives its slot back; otherwise the
    // final wait would not end.
    if (!pool_.submit(task)) task();
  }
  std::unique_lock gate(gateMu);
  gateCv.wait(gate, [&] { return inFlight == 0; });
}

// ---- states and views ---------------------------------------------------------------

std::shared_ptr<gitAutoPullEngine::autoPullState> gitAutoPullEngine::state(const ProjectRecord& project) {
  auto& slot = states[autoPullKey(project.ProjectRootPath)];
  if (!slot) {
    slot = std::make_shared<autoPullState>();
    slot->project = project;
  }
  return slot;
}

GitAutoPullRuntime gitAutoPullEngine::render(const autoPullState& st) const {
  GitAutoPullRuntime view = st.runtime;
  view.enabled = st.project.AutoPull;
  view.enabled_by = st.project.AutoPullEnabledBy;
  view.interval_seconds = std::chrono::duration_cast<std::chrono::seconds>(interval).count();
  view.running = st.running;
  view.consecutive_failures = st.failures;
  auto [reason, eligible] = eligibility(st.project);
  view.eligible = eligible;
  view.paused_reason = eligible ? std::string() : reason;
  view.next_run_at.clear();
  const AutoDeployPolicy policy = autoDeployPolicy(st.project);
  view.auto_deploy.enabled = policy.enabled;
  view.auto_deploy.mode = policy.mode;
  view.auto_deploy.custom_command_count = static_cast<int>(policy.commands.size());
  view.auto_deploy.notification_recipients = autoDeployNotificationRecipientCount(st.project);
  view.auto_deploy.running = policy.enabled && st.running;
  if (view.auto_deploy.last_deployed_commit.empty()) {
    view.auto_deploy.last_deployed_commit = st.project.AutoDeployLastCommit;
  }
  if (eligible && !st.running) {
    TimePoint next = nextCycleAt;
    // The later time wins: with the next cycle at 12:05 and a retry not before 12:20, the view
    // shows 12:20.
    if (st.retryAfter > next) next = st.retryAfter;
    if (next != TimePoint{}) view.next_run_at = rfc3339(next);
  }
  return view;
}

GitAutoPullRuntime gitAutoPullEngine::Runtime(const ProjectRecord& project) {
  std::lock_guard lock(mu);
  return render(*state(project));
}

std::optional<GitAutoPullRuntime> gitAutoPullEngine::RuntimeByPath(std::string_view rootPath) {
  std::lock_guard lock(mu);
  auto it = states.find(autoPullKey(rootPath));
  // Unlike Runtime, an unknown path yields nothing and creates no state.
  if (it == states.end()) return std::nullopt;
  return render(*it->second);
}

GitAutoPullRuntime gitAutoPullEngine::SetPolicy(const ProjectRecord& project) {
  GitAutoPullRuntime view;
  {
    std::lock_guard lock(mu);
    auto st = state(project);
    st->project = project;
    ++policyVersion;
    if (!project.AutoPull) {
      st->failures = 0;
      st->retryAfter = TimePoint{};
    }
    if (!project.AutoDeploy) {
      st->alertFingerprint.clear();
      st->alertOpen = false;
      st->externalDeployAlert = false;
      st->runtime.auto_deploy = GitAutoDeployRuntime{};
    }
    view = render(*st);
  }
  // Called after mu is released: wake takes loopMu_, and afterCycle takes mu while holding
  // loopMu_, so the opposite order could deadlock.
  if (project.AutoPull) wake();
  return view;
}

// A failure overwrites the shown alert, status and message. A success does so only while alertOpen
// is false, so it cannot hide an alert that is still open.
void gitAutoPullEngine::ReportComposeDeploymentAlert(std::string_view message, bool failed,
                                                     const ProjectRecord& project) {
  if (!project.AutoDeploy) return;
  std::lock_guard lock(mu);
  auto& slot = states[autoPullKey(project.ProjectRootPath)];
  if (!slot) {
    slot = std::make_shared<autoPullState>();
    slot->project = project;
  }
  autoPullState& st = *slot;
  st.externalDeployAlert = failed;
  if (failed) {
    st.runtime.auto_deploy.alert = true;
    st.runtime.auto_deploy.last_status = "FAILED";
    st.runtime.auto_deploy.last_message = std::string(message);
  } else if (!st.alertOpen) {
    st.runtime.auto_deploy.alert = false;
    st.runtime.auto_deploy.last_status = "SUCCESS";
    st.runtime.auto_deploy.last_message = std::string(message);
  }
}

// ---- start-up -----------------------------------------------------------------------

gitAutoPullEngine* startGitAutoPullEngine(const SQLUserStore* store) {
  const TuneConfig& t = tuneConfig();
  auto* engine = new gitAutoPullEngine(store, t.autopullInterval, t.autopullTimeout, t.autopullBackoffMax,
                                       t.autopullMaxConcurrent);
  engine->logEveryRun = t.autopullLogEveryRun;
  engine->deployTimeout = t.autodeployTimeout > nanoseconds::zero() ? t.autodeployTimeout
                                                                    : nanoseconds(kDefaultDeployTimeout);
  engine->enabled = t.autopullEnabled;
  gEngine.store(engine);
  // Holds a raw pointer, so the engine has to outlive this hook.
  autoPullSetPolicy = [engine](const ProjectRecord& project) { (void)engine->SetPolicy(project); };
  engine->start();
  return engine;
}

}  // namespace tolvane
