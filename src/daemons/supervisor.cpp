/*
 * Runs daemons as child processes of the console and keeps one record per daemon ID in a registry
 * under a single mutex. A launch starts the child on a detached thread, which waits for the exit
 * and records it. An unplanned exit of a managed daemon leads to a timed relaunch with growing
 * delays, until too many failures in a row open a circuit breaker. Starts, stops and the shutdown
 * sweep move a record's generation on, which makes older exits and timers stale. Waiting for a
 * child happens without the mutex, since its wait thread needs it to record the exit.
 */
#include "daemons/supervisor.h"

#include <signal.h>

#include <future>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include <fmt/core.h>

#include "base/exec/exec.h"
#include "base/log.h"
#include "base/path/path.h"
#include "base/sched/detached.h"
#include "base/sched/pool.h"
#include "base/sched/scheduler.h"
#include "base/text/duration.h"
#include "base/text/time.h"
#include "notify/notifications.h"
#include "notify/operations_events.h"
#include "scheduler/executable_target.h"
#include "server/runtime_identity.h"
#include "terminal/active_processes.h"

namespace tolvane {

namespace exec = base::exec;
namespace sched = base::sched;
namespace text = base::text;
using base::Error;
using base::Result;
using SysClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// ---- Output -------------------------------------------------------------------

void boundedDaemonOutput::Write(std::string_view bytes) {
  // Excess bytes are dropped without an error, so a talkative daemon can keep writing. The lock is
  // needed because a status or exit report may read while a chunk arrives.
  std::lock_guard lock(mu_);
  // The inner minimum keeps the unsigned subtraction from wrapping. With 10 bytes of room, a chunk
  // of 25 has its first 10 stored and sets the truncation mark; a chunk of exactly 10 does not.
  const std::size_t room = kLimit - std::min(kLimit, buffer_.size());
  if (room > 0) buffer_.append(bytes.substr(0, room));
  if (bytes.size() > room) truncated_ = true;
}

std::string boundedDaemonOutput::String() const {
  std::lock_guard lock(mu_);
  // The mark is added to the returned copy only, so it neither uses up room in the buffer nor
  // appears twice.
  return truncated_ ? buffer_ + "\n... (truncated)" : buffer_;
}

namespace {

// ---- Timings --------------------------------------------------------------------

std::mutex gTimingsMu;
// Guarded by gTimingsMu, which is separate from the registry mutex.
DaemonSupervisorTimings gTimings;

}  // namespace

DaemonSupervisorTimings daemonSupervisorTimings() {
  std::lock_guard lock(gTimingsMu);
  // Hands out a copy, so a caller works with one consistent set even when the timings are replaced
  // meanwhile.
  return gTimings;
}

void setDaemonSupervisorTimings(const DaemonSupervisorTimings& timings) {
  std::lock_guard lock(gTimingsMu);
  // Waits and timers already under way keep the values they read; only later reads see the new
  // ones.
  gTimings = timings;
}

// Doubles the first delay once per earlier failure, up to the longest delay. With 1 s and 60 s,
// previous 0 gives 1 s, previous 3 gives 8 s, and previous 6 would give 64 s and is cut to 60 s.
base::Duration daemonRelaunchDelay(int previous, const DaemonSupervisorTimings& timings) {
  // A shift that would overflow is capped like any other long delay.
  if (previous < 0 || previous >= 62 || timings.firstRelaunchDelay.count() <= 0) return timings.longestRelaunchDelay;
  const int64_t factor = int64_t{1} << previous;
  // Tests by division, because the multiplication itself would overflow. For previous 40 the
  // factor is 2^40, so a first delay above 8388607 ticks takes the longest delay.
  if (timings.firstRelaunchDelay.count() > std::numeric_limits<int64_t>::max() / factor) {
    return timings.longestRelaunchDelay;
  }
  return std::min(timings.firstRelaunchDelay * factor, timings.longestRelaunchDelay);
}

namespace {

// ---- Registry -------------------------------------------------------------------

// One launched process. Every member but the collectors and `done` is
// guarded by the registry mutex.
struct ManagedProcess {
  // Filled in when the process is registered, so it is meaningful only for a process reached
  // through a ManagedRuntime.
  exec::ProcessRef ref;
  // Ends once the wait thread has recorded the exit: the only hand-over
  // between the wait thread and a stop.
  base::Context done = base::Context::background();
  // Ends `done`. It must be called on each path where somebody may wait for the process, including
  // that of a launch that lost.
  base::CancelFunc closeDone;
  SysClock::time_point startedAt;
  // Run time is measured on the steady clock, so a change of the system time cannot distort it;
  // startedAt is for display.
  SteadyClock::time_point startedSteady;
  SysClock::time_point exitedAt;
  // True from construction, before a child exists. That works because the record enters the
  // registry only once the child runs.
  bool running = true;
  bool stopping = false;  // the exit is planned: neither reported nor relaunched
  int exitCode = -1;
  std::string exitSignal;
  // Also set when the process ends unasked with code 0. A stop clears it on an ended process, and
  // the status then reads stopped instead of failed.
  std::optional<Error> exitErr;
  std::shared_ptr<boundedDaemonOutput> out = std::make_shared<boundedDaemonOutput>();
  std::shared_ptr<boundedDaemonOutput> err = std::make_shared<boundedDaemonOutput>();

  // Each process gets a cancellable context of its own, so ending `done` wakes only those waiting
  // for this process.
  ManagedProcess() {
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    done = ctx;
    closeDone = cancel;
  }
};

// The supervisor's record of one daemon; guarded by the registry mutex.
struct ManagedRuntime {
  // Stays in place after the exit so that the status can describe it, until the next launch
  // replaces it.
  std::shared_ptr<ManagedProcess> process;
  std::string state = "idle";  // "idle", "backoff" or "crash-loop"
  // Unplanned exits and failed relaunches in a row. A start by hand or a long enough run sets it
  // back to zero.
  int consecutiveFailures = 0;
  // Counts relaunch attempts, failed ones included, and is not reset by a start.
  int64_t totalRestarts = 0;
  std::optional<int64_t> lastExitCode;
  SysClock::time_point lastExitAt{};
  // The default time point means that no relaunch time is known.
  SysClock::time_point nextRestartAt{};
  // Zero means that no timer is pending.
  sched::TimerID timer = 0;
  // Moved on by every start, stop, forget and shutdown sweep: an exit or a
  // relaunch that carries an older value is stale.
  uint64_t generation = 0;

  bool processRunning() const { return process && process->running; }

  // Moves the generation on even without a timer, because a relaunch may already have left the
  // timer for the worker pool. A "crash-loop" state is left alone, so callers that want it cleared
  // set "idle" themselves.
  void cancelPendingRelaunchLocked() {
    ++generation;
    if (timer != 0) {
      // A timer already firing finds the generation moved on.
      (void)sched::Scheduler::shared().cancel(timer);
      timer = 0;
    }
    nextRestartAt = {};
    if (state == "backoff") state = "idle";
  }
};

using RuntimeRef = std::shared_ptr<ManagedRuntime>;

// Records are held by shared pointer because wait threads and timers keep using theirs after the
// map entry is erased.
struct Registry {
  std::mutex mu;
  std::map<int64_t, RuntimeRef> daemons;

  RuntimeRef findOrCreateLocked(int64_t id) {
    // Indexing inserts an empty pointer for a new ID, which the next line fills, so a null record
    // does not stay in the map.
    RuntimeRef& rt = daemons[id];
    if (!rt) rt = std::make_shared<ManagedRuntime>();
    return rt;
  }
  // Returns null for an unknown ID instead of creating a record, so merely asking for a status
  // leaves nothing behind.
  RuntimeRef findLocked(int64_t id) const {
    auto it = daemons.find(id);
    return it == daemons.end() ? nullptr : it->second;
  }
};

Registry& registry() {
  static auto* r = new Registry;  // lives as long as the daemons it supervises
  return *r;
}

// Tracking and untracking a process must use the same ID, so both take it from here by way of the
// wait plan.
std::string operationIDFor(int64_t id) { return "daemon-" + std::to_string(id); }

std::string timeText(SysClock::time_point t) { return text::formatRFC3339(t); }

// Rounds to the nearest millisecond first, so 1.23456 s is shown as 1.235 s.
std::string durationText(base::Duration d) {
  return text::formatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// Every run of white space as one blank, none at either end.
std::string collapseSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A blank is only noted here and written when the next visible character arrives. For " a \n b "
  // the leading blank is skipped because the output is empty, the middle run becomes one blank,
  // and the last is never written, giving "a b".
  bool pending = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

// ---- Events ------------------------------------------------------------------

void recordDaemonEvent(const base::Context& ctx, const Daemon& d, std::string type, std::string status,
                       std::string trigger, std::string command, std::string detail,
                       std::optional<int64_t> exitCode = std::nullopt,
                       std::optional<int64_t> durationMs = std::nullopt) {
  // The result of the recording is discarded below, so a failing event store does not hold up
  // starting, stopping or relaunching.
  OperationsEvent e;
  e.ResourceType = "daemon";
  e.ResourceID = d.ID;
  e.ResourceName = d.Name;
  e.EventType = std::move(type);
  e.Status = std::move(status);
  e.TriggerType = std::move(trigger);
  e.Command = std::move(command);
  e.Detail = std::move(detail);
  e.ExitCode = exitCode;
  e.DurationMs = durationMs;
  (void)recordOperationsEvent(ctx, e);
}

// For callers without a context of their own, such as the wait thread; the shutdown sweep passes
// its context to the other overload instead.
void recordDaemonEvent(const Daemon& d, std::string type, std::string status, std::string trigger,
                       std::string command, std::string detail, std::optional<int64_t> exitCode = std::nullopt,
                       std::optional<int64_t> durationMs = std::nullopt) {
  recordDaemonEvent(base::Context::background(), d, std::move(type), std::move(status), std::move(trigger),
                    std::move(command), std::move(detail), exitCode, durationMs);
}

// The status stays empty here. A caller that has a useful status despite the error builds the
// result itself, as startManagedDaemon does.
daemonActionResult failed(Error e) { return {{}, std::move(e)}; }
daemonActionResult succeeded(daemonServiceStatus s) { return {std::move(s), std::nullopt}; }

// ---- The command --------------------------------------------------------------

struct DaemonCommand {
  exec::Command command;
  executableReadiness readiness;
};

// Prepares the executable (repairing its execute bit where allowed) and
// builds the command, not yet started. `retried` marks the second attempt
// after the kernel refused to execute the file.
Result<DaemonCommand> managedDaemonCommand(bool retried, const Daemon& d) {
  const std::string source = d.SourceType.empty() ? std::string("existing") : d.SourceType;
  auto readiness = prepareExecutableTarget(d.ExecutablePath, d.TargetKind, source);
  if (!readiness) {
    recordDaemonEvent(d, "daemon.exec.repair", "FAILED", "supervisor", d.ExecutablePath, readiness.error().message());
    return base::fail(std::move(readiness.error()));
  }
  // An ordinary start of a file that needed no repair records nothing; only a repair or the second
  // attempt leaves an event.
  if (readiness->Repaired || retried) {
    std::string detail =
        retried ? "retried after the kernel refused to execute " + readiness->Path + " (permission denied); mode now " +
                      readiness->Mode
                : readiness->Message + " (" + readiness->Path + ", mode " + readiness->Mode + ")";
    recordDaemonEvent(d, "daemon.exec.repair", "SUCCESS", "supervisor", d.ExecutablePath, std::move(detail));
  }
  auto dir = prepareWorkingDirectory(d.WorkingDirectory);
  if (!dir) return base::fail(std::move(dir.error()));
  if (auto args = validateDaemonArguments(d.Arguments); !args) return base::fail(std::move(args.error()));

  DaemonCommand out;
  std::vector<std::string> argv;
  // A script is passed to bash as its first argument: "job.sh" with the argument "x" gives the
  // path /bin/bash and the arguments "job.sh" and "x". Other targets are executed directly.
  if (d.TargetKind == "script") argv.push_back("/bin/bash");
  argv.push_back(readiness->Path);
  argv.insert(argv.end(), d.Arguments.begin(), d.Arguments.end());
  out.command.path = argv.front();
  out.command.args.assign(argv.begin() + 1, argv.end());
  // Without a configured working directory the daemon runs in the directory of its executable.
  out.command.dir = dir->empty() ? base::path::dir(readiness->Path) : *dir;
  // The console's own environment (env unset) and no standard input.
  out.readiness = std::move(*readiness);
  return out;
}

// ---- Starting and waiting ------------------------------------------------------

// What the launcher decided about a started process, handed to its wait
// thread; none means another launch won and this process is being killed.
struct WaitPlan {
  // Keeps the record alive for the wait thread even if the daemon is forgotten while its process
  // runs.
  RuntimeRef runtime;
  // The record's generation at registration. If the two differ at the exit, a later action has
  // taken over and this exit is stale.
  uint64_t generation = 0;
  std::string operationID;
  Daemon daemon;
};

// Two one-time messages in opposite directions: the wait thread reports the started process or the
// error, and the launcher answers with its decision. No answer is expected after a failed start.
struct LaunchHandshake {
  std::promise<Result<exec::ProcessRef>> started;
  std::promise<std::optional<WaitPlan>> decided;
};

void waitManagedDaemon(const WaitPlan& plan, const std::shared_ptr<ManagedProcess>& p,
                       const Result<exec::RunResult>& run);
void scheduleSupervisorRelaunch(const RuntimeRef& rt, uint64_t generation, base::Duration runTime, const Daemon& d);

// Starts `cmd` on a thread of its own that then waits for the child, feeding
// the process record's collectors. Returns once the child runs (or failed
// to start); the thread then waits for the launcher's decision before it
// handles the exit, so an exit can never overtake the registration.
Result<exec::ProcessRef> startOnWaitThread(const exec::Command& cmd, const std::shared_ptr<ManagedProcess>& p,
                                           std::shared_future<std::optional<WaitPlan>>& decision,
                                           std::shared_ptr<LaunchHandshake>& handshake) {
  handshake = std::make_shared<LaunchHandshake>();
  auto startedFuture = handshake->started.get_future();
  decision = handshake->decided.get_future().share();
  const base::Duration pipeWait = daemonSupervisorTimings().pipeWait;
  auto thread = sched::startDetached("daemon-wait", [cmd, p, hs = handshake, decided = decision, pipeWait] {
    // Tells a child that ran and ended from one that never started. The promise may be set only
    // once, so the failure branch below must not run after onStart.
    bool startedSet = false;
    exec::RunOptions options;
    options.outputLimit = 0;  // the collectors keep what is kept
    options.onStdout = [out = p->out](std::string_view chunk) { out->Write(chunk); };
    options.onStderr = [err = p->err](std::string_view chunk) { err->Write(chunk); };
    options.onStart = [&](const exec::ProcessRef& ref) {
      startedSet = true;
      hs->started.set_value(ref);
    };
    options.pipeWait = pipeWait;
    auto run = exec::run(base::Context::background(), cmd, options);
    // The launcher is blocked on this promise, so a start that failed has to be reported before
    // the thread leaves.
    if (!startedSet) {
      hs->started.set_value(base::fail(run ? Error("process did not start") : run.error()));
      return;
    }
    const std::optional<WaitPlan>& plan = decided.get();
    // The launch lost. Nothing is recorded, since the process never entered the registry, but
    // `done` must end because the launcher waits for it.
    if (!plan) {
      p->closeDone();
      return;
    }
    waitManagedDaemon(*plan, p, run);
  });
  if (!thread) return base::fail(std::move(thread.error()));
  return startedFuture.get();
}

// Builds, starts and registers one process of the daemon.
daemonActionResult launchManagedDaemon(const Daemon& d) {
  // The child is started before the registry is consulted, as starting blocks and the mutex must
  // not be held that long. Two launches can therefore both have a child, and the check under the
  // lock below picks the one that stays.
  auto built = managedDaemonCommand(false, d);
  if (!built) return failed(std::move(built.error()));

  auto p = std::make_shared<ManagedProcess>();
  p->startedAt = SysClock::now();
  p->startedSteady = SteadyClock::now();
  std::shared_future<std::optional<WaitPlan>> decision;
  std::shared_ptr<LaunchHandshake> handshake;
  exec::Command command = built->command;
  executableReadiness readiness = built->readiness;
  auto ref = startOnWaitThread(command, p, decision, handshake);
  if (!ref) {
    Error startErr = std::move(ref.error());
    // Only a refusal to execute gets a second try, and only one, because preparing the file again
    // may restore its execute bit. The same process record is reused, since the failed attempt
    // recorded no exit in it.
    if (!isPermissionDeniedError(startErr)) {
      return failed(Error::wrap(fmt::format("start {}: {}", d.Name, startErr.message()), startErr));
    }
    auto rebuilt = managedDaemonCommand(true, d);
    if (!rebuilt) {
      return failed(Error::wrap(
          fmt::format("start {}: {} (repair failed: {})", d.Name, startErr.message(), rebuilt.error().message()),
          rebuilt.error()));
    }
    command = rebuilt->command;
    readiness = rebuilt->readiness;
    ref = startOnWaitThread(command, p, decision, handshake);
    if (!ref) return failed(Error::wrap(fmt::format("start {}: {}", d.Name, ref.error().message()), ref.error()));
  }

  Registry& reg = registry();
  std::unique_lock lock(reg.mu);
  RuntimeRef rt = reg.findOrCreateLocked(d.ID);
  if (!rt->processRunning()) {
    p->ref = *ref;
    rt->process = p;
    // Read under the same lock that registers the process, so a stop that comes later is bound to
    // show as a different generation.
    const uint64_t generation = rt->generation;
    // managedDaemonStatus takes this mutex itself, and std::mutex cannot be locked twice by one
    // thread, so it must be released first.
    lock.unlock();
    const std::string opID = operationIDFor(d.ID);
    // Must come before the decision below: the wait thread untracks the process as soon as it has
    // a plan, and a child that ends quickly would otherwise be tracked after it was untracked.
    trackActiveProcess(opID, command)->started(*ref);
    handshake->decided.set_value(WaitPlan{rt, generation, opID, d});
    daemonServiceStatus status = managedDaemonStatus(d);
    status.Ready = readiness.Ready;
    status.ReadinessMessage = readiness.Message;
    return succeeded(std::move(status));
  }
  lock.unlock();
  // Another launch registered its process first; the first one wins.
  handshake->decided.set_value(std::nullopt);
  (void)ref->kill();
  // Returns only once the losing child has been waited for. The decision has to be sent first, as
  // the wait thread ends `done` only after receiving it.
  p->done.wait();
  return failed(Error(fmt::format("{} is already running", d.Name)));
}

// Runs once for each registered process, on its wait thread, after the child has ended.
void waitManagedDaemon(const WaitPlan& plan, const std::shared_ptr<ManagedProcess>& p,
                       const Result<exec::RunResult>& run) {
  untrackActiveProcess(plan.operationID);
  std::optional<exec::RunResult> state;
  if (run) state = *run;
  const ProcessExitStatus exit = processExitStatus(state);

  base::Duration runTime{};
  uint64_t generation = 0;
  bool stopping = false;
  {
    // The whole exit is recorded under one lock, so a status never sees a process that is no
    // longer running but lacks its exit code.
    std::lock_guard lock(registry().mu);
    p->running = false;
    p->exitedAt = SysClock::now();
    p->exitCode = exit.code;
    p->exitSignal = exit.signal;
    if (!run) {
      p->exitErr = run.error();
    } else if (run->error) {
      p->exitErr = run->error;
    } else if (!p->stopping) {
      // A daemon is meant to keep running, so an exit with code 0 that nobody asked for still
      // counts as a failure.
      p->exitErr = Error("process exited unexpectedly with code 0");
    }
    plan.runtime->lastExitCode = exit.code;
    plan.runtime->lastExitAt = p->exitedAt;
    runTime = SteadyClock::now() - p->startedSteady;
    // Copied together with `stopping` under the lock, since both can change as soon as it is
    // released.
    generation = plan.runtime->generation;
    stopping = p->stopping;
  }
  // Must follow the recording: a stop wakes up here and builds its status at once, which would
  // still read "active" otherwise.
  p->closeDone();
  // A planned exit, or one overtaken by a later action, is neither logged nor relaunched. If the
  // process was registered at generation 4 and a stop moved the record to 5, the exit ends here.
  if (stopping || generation != plan.generation) return;

  const Daemon& d = plan.daemon;
  const std::string tail = outputTail(p->err->String(), 10, 1024);
  std::string detail = exit.signal.empty()
                           ? fmt::format("exited with code {} after {}", exit.code, durationText(runTime))
                           : fmt::format("terminated by {} after {}", exit.signal, durationText(runTime));
  // Line breaks in the error output become blanks, which keeps the log entry and the event detail
  // on one line.
  if (!tail.empty()) detail += "; stderr: " + collapseSpace(tail);
  base::log::printf("daemon: {} {}", d.Name, detail);
  recordDaemonEvent(d, "daemon.exit", exit.code != 0 ? "failed" : "inactive", "supervisor", daemonCommandSummary(d),
                    detail, int64Ptr(exit.code),
                    int64Ptr(std::chrono::duration_cast<std::chrono::milliseconds>(runTime).count()));
  // A daemon that is not managed stays down until somebody starts it.
  if (d.Managed) scheduleSupervisorRelaunch(plan.runtime, plan.generation, runTime, d);
}

// ---- Relaunching --------------------------------------------------------------

void supervisorRelaunch(int64_t id, const RuntimeRef& rt, uint64_t generation, int attempt);

void scheduleSupervisorRelaunch(const RuntimeRef& rt, uint64_t generation, base::Duration runTime, const Daemon& d) {
  const DaemonSupervisorTimings timings = daemonSupervisorTimings();
  std::unique_lock lock(registry().mu);
  // Checked again under the lock, since a stop or start may have come in between the exit and this
  // point.
  if (generation != rt->generation || rt->state == "crash-loop") return;
  // A run that lasted long enough proves the daemon healthy, so its exit counts as the first
  // failure of a new series.
  if (runTime >= timings.resetRunTime) rt->consecutiveFailures = 0;
  const int previous = rt->consecutiveFailures;
  rt->consecutiveFailures = previous + 1;
  // With a limit of 3, the first three failures each get a relaunch and the fourth opens the
  // breaker, so the message reports 3 failures.
  if (previous + 1 > kDaemonCrashLoopLimit) {
    rt->state = "crash-loop";
    rt->nextRestartAt = {};
    // Logging and recording the event need nothing from the registry, so other daemons are not
    // kept waiting for them.
    lock.unlock();
    const std::string message =
        fmt::format("gave up after {} consecutive failures; issue Start to reset the circuit breaker", previous);
    base::log::printf("daemon: {} entered crash-loop: {}", d.Name, message);
    recordDaemonEvent(d, "daemon.crashloop", "failed", "supervisor", daemonCommandSummary(d), message);
    return;
  }
  const base::Duration delay = daemonRelaunchDelay(previous, timings);
  rt->state = "backoff";
  rt->nextRestartAt = SysClock::now() + std::chrono::duration_cast<SysClock::duration>(delay);
  sched::Scheduler& timers = sched::Scheduler::shared();
  if (rt->timer != 0) (void)timers.cancel(rt->timer);
  // The lock stays held until the timer ID has been stored. A relaunch that fires at once then
  // blocks on the mutex and cannot clear the ID before it is set.
  const int64_t id = d.ID;
  const int attempt = previous + 1;
  // The timer thread only hands the relaunch on: it reads the store and
  // starts a process.
  rt->timer = timers.schedule(timers.now() + delay, [id, rt, generation, attempt] {
    if (auto submitted = sched::WorkerPool::shared().submit(
            [id, rt, generation, attempt] { supervisorRelaunch(id, rt, generation, attempt); });
        !submitted) {
      base::log::printf("daemon: unable to schedule the relaunch of daemon {}: {}", id, submitted.error().message());
    }
  });
}

void supervisorRelaunch(int64_t id, const RuntimeRef& rt, uint64_t generation, int attempt) {
  {
    std::lock_guard lock(registry().mu);
    // Last check before acting: the generation catches a stop or start since the timer was set,
    // the state a relaunch already taken, and the third test a process that is already there.
    if (generation != rt->generation || rt->state != "backoff" || rt->processRunning()) return;
    // This timer has fired, so its ID must not be cancelled later.
    rt->timer = 0;
    rt->state = "idle";
    // nextRestartAt stays: the status shows when this relaunch was due.
  }
  const SQLUserStore* store = userStore();
  if (store == nullptr || !store->db) return;
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), daemonSupervisorTimings().recordReadLimit);
  base::Defer release(cancel);
  // The daemon is read anew, so changes saved during the delay take effect. If it is gone, no
  // longer managed or without an executable, the series of relaunches ends quietly.
  auto record = GetDaemon(ctx, *store, id);
  if (!record || !record->Managed || record->ExecutablePath.empty()) return;

  // Launches directly instead of through startManagedDaemon, which would clear the failure count
  // and move the generation on, and so defeat the breaker.
  daemonActionResult launched = launchManagedDaemon(*record);
  int64_t total = 0;
  {
    std::lock_guard lock(registry().mu);
    total = ++rt->totalRestarts;
  }
  if (!launched.ok()) {
    base::log::printf("daemon: supervisor could not relaunch {}: {}", record->Name, launched.error->message());
    recordDaemonEvent(*record, "daemon.supervisor.restart", "failed", "supervisor", daemonCommandSummary(*record),
                      fmt::format("relaunch attempt {} failed: {}", attempt, launched.error->message()));
    // A failed launch counts as a failure with no run time, so it gets the next longer delay. The
    // old generation is passed on, which lets a stop made meanwhile end the series.
    scheduleSupervisorRelaunch(rt, generation, base::Duration{}, *record);
    return;
  }
  base::log::printf("daemon: supervisor relaunched {} (attempt {})", record->Name, attempt);
  recordDaemonEvent(
      *record, "daemon.supervisor.restart", launched.status.State, "supervisor", daemonCommandSummary(*record),
      fmt::format("relaunched after {} consecutive failure(s); {} supervisor restart(s) in total", attempt, total));
}

// The forced kill: SIGKILL to the daemon's whole group. A process already
// gone, or never started, counts as killed.
Result<void> killDaemonProcessGroup(const exec::ProcessRef& ref) {
  if (ref.pid() < 0) return {};
  auto killed = ref.kill();
  // The child can end between the decision to kill and the signal, and then the aim is already
  // reached.
  if (!killed && !killed.error().isOrWraps(exec::errProcessDone)) return killed;
  return {};
}

}  // namespace

// ---- Actions -----------------------------------------------------------------

daemonActionResult startManagedDaemon(const Daemon& d) {
  // A start by hand closes the circuit breaker: it drops a pending relaunch and clears both the
  // crash-loop state and the failure count before launching.
  Registry& reg = registry();
  {
    std::unique_lock lock(reg.mu);
    RuntimeRef rt = reg.findOrCreateLocked(d.ID);
    if (rt->processRunning()) {
      // Released first because the status below locks the same mutex.
      lock.unlock();
      return {managedDaemonStatus(d), Error(fmt::format("{} is already running", d.Name))};
    }
    rt->cancelPendingRelaunchLocked();
    rt->state = "idle";
    rt->consecutiveFailures = 0;
  }
  return launchManagedDaemon(d);
}

daemonActionResult stopManagedDaemon(base::Duration grace, const Daemon& d) {
  Registry& reg = registry();
  std::unique_lock lock(reg.mu);
  RuntimeRef rt = reg.findLocked(d.ID);
  if (rt) {
    // Done even when no process runs, so a stop during the backoff delay prevents the relaunch.
    rt->cancelPendingRelaunchLocked();
    rt->state = "idle";
  }
  if (rt && rt->processRunning()) {
    std::shared_ptr<ManagedProcess> p = rt->process;
    // Must be set before the signal goes out, as the wait thread reads it when recording the exit
    // and would otherwise report a failure.
    p->stopping = true;
    // Copies of the reference and the context are used from here on, because the record may change
    // once the lock is released.
    const exec::ProcessRef ref = p->ref;
    const base::Context done = p->done;
    lock.unlock();

    // The whole group is signalled, so children of the daemon in that group are asked to end too.
    // A process already gone is no error; its wait thread ends `done` shortly.
    if (auto term = ref.signalGroup(SIGTERM); !term && !term.error().isOrWraps(exec::errProcessDone)) {
      return failed(Error::wrap(fmt::format("stop {}: {}", d.Name, term.error().message()), term.error()));
    }
    if (done.waitFor(grace)) return succeeded(managedDaemonStatus(d));
    if (auto killed = killDaemonProcessGroup(ref); !killed) {
      return failed(Error::wrap(fmt::format("force-kill {}: {}", d.Name, killed.error().message()), killed.error()));
    }
    const base::Duration killWait = daemonSupervisorTimings().killWait;
    // The wait thread still has to record the exit after SIGKILL, hence a second, separate limit.
    // With 10 s of grace and 5 s here, the message below names 15 s.
    if (done.waitFor(killWait)) {
      daemonServiceStatus status = managedDaemonStatus(d);
      status.Message =
          fmt::format("{} ignored SIGTERM for {} and was force-killed (SIGKILL).", d.Name, durationText(grace));
      status.ForceKilled = true;
      return succeeded(std::move(status));
    }
    return failed(
        Error(fmt::format("{} did not stop within {} even after SIGKILL", d.Name, durationText(grace + killWait))));
  }
  if (rt && rt->process) {
    // A process that already ended reads stopped rather than failed.
    rt->process->stopping = true;
    rt->process->exitErr.reset();
  }
  lock.unlock();
  return succeeded(managedDaemonStatus(d));
}

daemonActionResult reloadManagedDaemon(const Daemon& d) {
  exec::ProcessRef ref;
  {
    std::lock_guard lock(registry().mu);
    RuntimeRef rt = registry().findLocked(d.ID);
    if (!rt || !rt->processRunning()) return failed(Error(fmt::format("{} is not running", d.Name)));
    // Copied under the lock and signalled after its release. The process may end in between, which
    // the errProcessDone case below reports as not running.
    ref = rt->process->ref;
  }
  // SIGHUP to the daemon itself, the usual "re-read your configuration";
  // its children are its own business.
  if (auto hup = ref.signal(SIGHUP); !hup) {
    if (hup.error().isOrWraps(exec::errProcessDone)) return failed(Error(fmt::format("{} is not running", d.Name)));
    return failed(Error::wrap(fmt::format("reload {}: {}", d.Name, hup.error().message()), hup.error()));
  }
  return succeeded(managedDaemonStatus(d));
}

daemonActionResult controlManagedDaemon(std::string_view action, const Daemon& d) {
  const base::Duration grace = daemonSupervisorTimings().stopGrace;
  if (action == "stop") return stopManagedDaemon(grace, d);
  if (action == "start") return startManagedDaemon(d);
  if (action == "reload") return reloadManagedDaemon(d);
  if (action == "restart") {
    // A stop also succeeds when nothing runs, so a restart starts a stopped daemon. If the stop
    // fails, nothing is started, as the old process may still be there.
    daemonActionResult stopped = stopManagedDaemon(grace, d);
    if (!stopped.ok()) return failed(std::move(*stopped.error));
    daemonActionResult started = startManagedDaemon(d);
    // The new process has a fresh status, so the note about the forced kill has to be carried over
    // from the stop.
    if (started.ok() && stopped.status.ForceKilled) {
      started.status.ForceKilled = true;
      started.status.Message += " The previous process ignored SIGTERM and was force-killed.";
    }
    return started;
  }
  return failed(Error("unsupported daemon action"));
}

daemonServiceStatus managedDaemonStatus(const Daemon& d) {
  daemonServiceStatus s;
  s.Installed = true;
  s.UnitFileState = d.Managed ? "manager-autostart" : "manager";
  s.SupervisorState = "idle";
  s.Enabled = d.Managed;
  s.CheckedAt = timeText(SysClock::now());
  s.ExecutablePath = d.ExecutablePath;

  // The file is inspected before the lock is taken, which keeps disk access out of the registry
  // mutex.
  auto inspected = inspectExecutableTarget(d.ExecutablePath, d.TargetKind);
  if (!inspected) {
    s.Installed = false;
    s.Ready = false;
    s.ReadinessMessage = inspected.error().message();
    s.State = "failed";
    s.Message = fmt::format("{} is not ready: {}", d.Name, inspected.error().message());
    return s;
  }
  s.ExecutablePath = inspected->path;
  // A first answer from the mode alone: 0755 has an execute bit and is ready, 0644 has none. When
  // the console's own identity is known, the next line replaces it with a check for that identity.
  s.Ready = (inspected->mode & 0111) != 0;
  if (auto [identity, known] = currentRuntimeIdentity(); known) s.Ready = runtimeCanExecute(inspected->mode, identity);
  s.ReadinessMessage = s.Ready ? "Executable file is ready." : "Executable permission will be repaired on start.";

  std::lock_guard lock(registry().mu);
  RuntimeRef rt = registry().findLocked(d.ID);
  std::shared_ptr<ManagedProcess> p;
  if (rt) {
    s.RestartCount = rt->totalRestarts;
    s.SupervisorState = rt->state;
    // The exit time is shown only along with a code, since it means nothing before the first
    // recorded exit.
    if (rt->lastExitCode) {
      s.LastExitCode = rt->lastExitCode;
      s.LastExitAt = timeText(rt->lastExitAt);
    }
    if (rt->nextRestartAt != SysClock::time_point{}) s.NextRestartAt = timeText(rt->nextRestartAt);
    p = rt->process;
  }
  // The order of the cases matters: a running process outranks the supervisor state, and that
  // state outranks the last exit. Otherwise a daemon waiting for its relaunch would read as
  // failed.
  if (p && p->running) {
    s.State = "active";
    s.SubState = "running";
    s.Active = true;
    s.StartedAt = timeText(p->startedAt);
    s.PID = p->ref.pid();
    s.Message = fmt::format("{} is running under the Manager service account.", d.Name);
  } else if (rt && rt->state == "crash-loop") {
    s.State = "failed";
    s.SubState = "crash-loop";
    s.Message = fmt::format(
        "{} is in a crash loop: the supervisor gave up after {} consecutive failures. Start it again to reset.",
        d.Name, kDaemonCrashLoopLimit);
  } else if (rt && rt->state == "backoff") {
    s.State = "activating";
    s.SubState = "auto-restart";
    s.Message = fmt::format("{} exited unexpectedly; the supervisor will restart it at {}.", d.Name, s.NextRestartAt);
  } else if (p && !p->stopping && p->exitErr) {
    // Reached only by an unplanned exit with no relaunch pending, for example that of a daemon
    // that is not managed.
    s.State = "failed";
    s.SubState = "exited";
    s.Message = p->exitSignal.empty()
                    ? fmt::format("{} exited with code {}: {}", d.Name, p->exitCode, p->exitErr->message())
                    : fmt::format("{} was terminated by {} (exit code {}).", d.Name, p->exitSignal, p->exitCode);
  } else {
    s.State = "inactive";
    s.SubState = "dead";
    s.Message = fmt::format("{} is stopped.", d.Name);
  }
  return s;
}

bool managedDaemonRunning(int64_t id) {
  std::lock_guard lock(registry().mu);
  RuntimeRef rt = registry().findLocked(id);
  return rt && rt->processRunning();
}

void forgetManagedDaemon(int64_t id) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.daemons.find(id);
  if (it == reg.daemons.end()) return;
  // Comes before the erase because a timer or wait thread may still hold the record, and the moved
  // generation is what tells it to do nothing.
  it->second->cancelPendingRelaunchLocked();
  reg.daemons.erase(it);
}

std::string daemonCommandSummary(const Daemon& d) {
  if (d.ExecutablePath.empty()) return "systemctl <action> " + d.UnitName;
  std::string out = d.TargetKind == "script" ? "/bin/bash " + d.ExecutablePath : d.ExecutablePath;
  // Arguments are joined without quoting, so "a b" as one argument looks like two. The text is for
  // display in events, not for execution.
  for (const std::string& arg : d.Arguments) out += " " + arg;
  return out;
}

// ---- Start-up and shutdown ----------------------------------------------------

void startConfiguredManagedDaemons() {
  const SQLUserStore* store = userStore();
  if (store == nullptr || !store->db) return;
  auto daemons = ListDaemons(base::Context::background(), *store);
  if (!daemons) {
    base::log::printf("daemon: unable to load managed daemons at startup: {}", daemons.error().message());
    return;
  }
  for (const Daemon& d : *daemons) {
    // Daemons without automatic start, and those without an executable of their own, are left out.
    if (!d.Managed || d.ExecutablePath.empty()) continue;
    daemonActionResult started = startManagedDaemon(d);
    if (!started.ok()) {
      base::log::printf("daemon: unable to auto-start {}: {}", d.Name, started.error->message());
      recordDaemonEvent(d, "daemon.start", "failed", "startup", daemonCommandSummary(d), started.error->message());
      // One daemon that fails to start does not keep the following ones from starting.
      continue;
    }
    recordDaemonEvent(d, "daemon.start", started.status.State, "startup", daemonCommandSummary(d),
                      started.status.Message);
  }
}

void stopConfiguredManagedDaemons(const base::Context& ctx) {
  std::vector<int64_t> running;
  {
    std::lock_guard lock(registry().mu);
    for (auto& [id, rt] : registry().daemons) {
      // All records are swept in one go before the first stop, so no daemon is relaunched while
      // the others are being stopped one by one.
      rt->cancelPendingRelaunchLocked();
      rt->state = "idle";
      if (rt->processRunning()) running.push_back(id);
    }
  }
  const SQLUserStore* store = userStore();
  if (store == nullptr || !store->db) return;
  const base::Duration fallback = daemonSupervisorTimings().shutdownGrace;
  for (int64_t id : running) {
    auto record = GetDaemon(ctx, *store, id);
    if (!record) continue;
    const std::optional<base::Duration> left = ctx.remaining();
    // With a deadline, each stop may use all the time that is left: if 10 s remain and the first
    // daemon takes 4 s, the second gets 6 s. Without one, each daemon gets the configured shutdown
    // grace.
    const base::Duration grace = ctx.deadline() ? left.value_or(base::Duration{}) : fallback;
    if (grace <= base::Duration{}) return;
    daemonActionResult stopped = stopManagedDaemon(grace, *record);
    if (!stopped.ok()) {
      recordDaemonEvent(ctx, *record, "daemon.stop", "failed", "shutdown", daemonCommandSummary(*record),
                        stopped.error->message());
      continue;
    }
    recordDaemonEvent(ctx, *record, "daemon.stop", stopped.status.State, "shutdown", daemonCommandSummary(*record),
                      stopped.status.Message);
  }
}

}  // namespace tolvane
