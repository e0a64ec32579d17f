// The Compose supervisor: the check of one project with scripted
// dependencies and a hand-moved clock, and the engine's cycles over a real
// store.
#include "docker/project_compose_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/text/time.h"
#include "docker/compose_lock.h"
#include "docker/docker_test_support.h"
#include "sandbox/compose_validation.h"
#include "store/store_test_support.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using Issue = ProjectComposeServiceIssue;
using Time = std::chrono::system_clock::time_point;

// Stands in for the error of a refused validation. The refusal test expects this text unchanged
// both after "failed: " in the last recovery result and at the end of the log line for the failed
// repair.
constexpr std::string_view kSandboxRefusal =
    "Compose file could not be read: Project terminal requires an OS sandbox; this platform is unsupported";

// Builds an inspection in which each issue becomes one configured service. The `running` services
// only raise the counts and have no name or config entry: failing({kWebExited}, 1) gives two
// services, one running, and a config that knows web alone.
composeProjectInspection failing(std::vector<Issue> issues, int64_t running = 0) {
  composeProjectInspection i;
  auto config = std::make_shared<composeProjectConfig>();
  for (const auto& issue : issues) {
    config->Names.push_back(issue.service);
    config->Services[issue.service] = {.Name = issue.service};
  }
  // Must come before the move of `issues` below, which would leave the size unspecified.
  i.ServiceCount = static_cast<int64_t>(issues.size()) + running;
  i.RunningServices = running;
  i.Issues = std::move(issues);
  i.Config = config;
  return i;
}

// One running service, no issues and an empty config.
composeProjectInspection healthy() { return failing({}, 1); }

// The incident summaries expected below join the service and the message: "web: exited with code
// 1".
const Issue kWebExited{"web", "exited", "", 1, "exited with code 1", false};

// Scripted dependencies around one project "shop".
class CheckTest : public ::testing::Test {
 protected:
  // The dependencies are handed to the watcher by value, but the lambdas capture `this`. A test
  // can therefore change `current`, `script`, `now` or the error fields at any time, while
  // replacing a member of `deps` itself takes effect only once a new watcher is built.
  void SetUp() override {
    project.ID = 7;
    project.ProjectName = "shop";
    project.ProjectRootPath = dir.path();
    project.ComposeAutoStart = true;
    composeFile = dir.path() + "/compose.yml";
    deps.discover = [this](const std::string&) -> base::Result<ComposeFileLocation> {
      // A discovery error takes precedence over `noFile`.
      if (discoverError) return base::fail(*discoverError);
      return ComposeFileLocation{noFile ? "" : composeFile, noFile ? "" : "compose.yml"};
    };
    // Answers from `script` first, one entry per call, and then from `current` for as long as a
    // test leaves it. A check that repairs inspects twice, before and after the repair, so two
    // scripted entries tell those two calls apart.
    deps.inspect = [this](const base::Context&, const std::string&) -> base::Result<composeProjectInspection> {
      ++inspections;
      if (!script.empty()) {
        auto next = script.front();
        script.pop_front();
        return next;
      }
      return current;
    };
    // Counts the call before it fails, so refused validations are included. A count that stays put
    // shows that a check did not get as far as validating a repair.
    deps.validate = [this](const std::string&, const std::string&) -> base::Result<validatedComposeModel> {
      ++validations;
      if (validateError) return base::fail(*validateError);
      return validateResolvedComposeModel(R"({"name":"shop","services":{"web":{}}})", dir.path(), "");
    };
    // Records the plan before `onRepair` decides the outcome, so failed repairs appear in `plans`
    // too.
    deps.repair = [this](const base::Context& ctx, const validatedComposeModel&,
                         const composeRecoveryPlan& plan) -> base::Result<void> {
      plans.push_back(plan);
      if (onRepair) return onRepair(ctx);
      return {};
    };
    // Time stands still during a check, so the end of a repair equals `now` and the next recovery
    // time can be compared exactly.
    deps.now = [this] { return now; };
    // No store is needed, because these tests call reconcileProject directly and never run a
    // cycle.
    watcher = std::make_unique<projectComposeWatcher>(nullptr, deps);
    // The reporter is global to the process. This one writes its calls into the fixture as short
    // strings, for example "FAILED supervisor" or "SUCCESS recovered supervisor".
    setComposeDeploymentReporter({
        .alert = [this](const std::string& message, bool failed, const ProjectRecord&) {
          alerts.push_back((failed ? "FAILED " : "OK ") + message);
        },
        .notify = [this](const std::string& status, const std::string&, const std::string&, bool recovered,
                         const std::string& trigger, const ProjectRecord&, const std::string&) {
          mails.push_back(status + (recovered ? " recovered " : " ") + trigger);
        },
    });
  }
  // The installed callbacks point into this fixture, so they must be gone before it is destroyed.
  void TearDown() override { setComposeDeploymentReporter({}); }

  // Runs one check under a context that is never cancelled and returns a copy of the view it left.
  ProjectComposeRuntime check() {
    watcher->reconcileProject(base::Context::background(), project);
    return watcher->Runtime(project);
  }
  static std::string at(Time t) { return base::text::formatRFC3339(t); }

  testing::TempDir dir;
  ProjectRecord project;
  std::string composeFile;
  composeWatcherDependencies deps;
  std::unique_ptr<projectComposeWatcher> watcher;
  Time now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 8h;
  std::optional<base::Error> discoverError, validateError;
  bool noFile = false;
  // Unless a test says otherwise, web has exited and nothing is running, which the watcher reports
  // as "stopped" rather than "degraded".
  base::Result<composeProjectInspection> current = failing({kWebExited});
  std::deque<base::Result<composeProjectInspection>> script;
  std::function<base::Result<void>(const base::Context&)> onRepair;
  std::vector<composeRecoveryPlan> plans;
  int inspections = 0, validations = 0;
  std::vector<std::string> alerts, mails;
};

// Follows a project whose repairs are all refused: one check that only records, four attempts with
// doubling waits, then the stop. With the first attempt at 0:00, the others fall at 1:30, 4:00 and
// 8:30, and the escalating check at 17:00.
TEST_F(CheckTest, RefusedRepairsBackOffThenEscalate) {
  validateError = base::Error(std::string(kSandboxRefusal));
  LogCapture log;
  auto v = check();  // first failing check: recorded only
  EXPECT_EQ(v.State, "stopped");
  EXPECT_EQ(v.ConsecutiveFailures, 1);
  EXPECT_EQ(v.LastIncident, "web: exited with code 1");
  EXPECT_EQ(validations, 0);

  // Each failed repair waits twice as long and raises the level.
  const std::chrono::minutes waits[] = {1min, 2min, 4min, 8min};
  // The measure depends on the level before the attempt: levels 0 and 1 give the targeted repair,
  // 2 the forced recreation and 3 the whole project. The view already shows the raised level,
  // hence i + 1.
  for (int i = 0; i < 4; ++i) {
    v = check();
    EXPECT_EQ(v.State, "waiting") << i;
    EXPECT_EQ(v.LastRecoveryResult, "failed: " + std::string(kSandboxRefusal));
    EXPECT_EQ(v.Error, "Automatic Compose repair failed; the watcher will retry.");
    EXPECT_EQ(v.NextRecoveryAt, at(now + waits[i])) << i;
    EXPECT_EQ(v.RecoveryLevel, i + 1);
    EXPECT_EQ(v.RecoveryAttempts, i + 1);
    const char* labels[] = {"targeted repair", "targeted repair", "compose up -d --force-recreate",
                            "compose up -d (whole project)"};
    EXPECT_EQ(v.LastAction, labels[i]);
    // Shorter than the smallest wait of one minute, so this check falls inside the back-off in
    // every round.
    now += 30s;
    v = check();  // held by the back-off: no attempt
    EXPECT_EQ(v.State, "waiting");
    EXPECT_EQ(v.RecoveryAttempts, i + 1);
    // Adds the full wait to the 30 s already passed, so the next check comes 30 s after the
    // back-off has ended.
    now += waits[i];
  }
  // One validation per attempt; neither the first check nor the four held ones validated anything.
  EXPECT_EQ(validations, 4);
  EXPECT_TRUE(plans.empty());  // nothing ran past the refused validation

  // The back-off is over, but this check escalates instead of trying a fifth time. Later checks
  // keep the pause and only change the message.
  v = check();
  EXPECT_EQ(v.State, "manual_intervention_required");
  EXPECT_TRUE(v.ManualIntervention);
  EXPECT_EQ(v.Error, "Automatic recovery stopped after 4 attempts without a lasting fix.");
  v = check();
  EXPECT_EQ(v.Error,
            "Automatic recovery is paused after repeated failures. Repair the project, then re-enable automatic "
            "start/restart.");
  EXPECT_EQ(validations, 4);
  EXPECT_TRUE(mails.empty());  // not an auto-deploy project

  // The same failure was seen by many checks, yet the incident and the escalation must each be
  // logged once.
  int incidents = 0, escalations = 0;
  bool sawRetry = false;
  for (const auto& line : log.lines) {
    incidents += line.starts_with("compose watcher: project=\"shop\" compose=compose.yml state=stopped") ? 1 : 0;
    escalations += line.find("ESCALATED to manual intervention after 4 attempts; services=web: exited with code 1") !=
                           std::string::npos
                       ? 1
                       : 0;
    sawRetry = sawRetry || line == "compose watcher: project=\"shop\" compose=compose.yml action=targeted repair "
                                   "services=web result=failed retry_in=1m0s error=" +
                                       std::string(kSandboxRefusal);
  }
  EXPECT_EQ(incidents, 1);
  EXPECT_EQ(escalations, 1);
  EXPECT_TRUE(sawRetry);

  // Off and on again: a fresh start.
  project.ComposeAutoStart = false;
  // Switching off leaves the pause in place; only switching on again clears it together with the
  // counters.
  v = watcher->SetPolicy(project);
  EXPECT_TRUE(v.ManualIntervention);
  project.ComposeAutoStart = true;
  v = watcher->SetPolicy(project);
  EXPECT_EQ(v.State, "recovering");
  EXPECT_FALSE(v.ManualIntervention);
  EXPECT_EQ(v.ConsecutiveFailures, 0);
  EXPECT_EQ(v.RecoveryAttempts, 0);
  EXPECT_EQ(v.RecoveryLevel, 0);
}

// The repair command succeeds in every case, and the inspection that follows it decides the
// outcome. Only "incomplete" raises the level, while "unverified" waits 45 s and leaves the level
// at 0.
TEST_F(CheckTest, OutcomesOfASuccessfulRepair) {
  struct Case {
    std::string what;
    base::Result<composeProjectInspection> reinspection;
    std::string state, result, error;
    std::chrono::seconds next;  // after the repair's end; 0: none
    int64_t level;
  } cases[] = {
      {"unverified", base::fail("ps failed"), "starting", "unverified",
       "Repair command completed; service verification is pending.", 45s, 0},
      {"incomplete", failing({kWebExited}), "starting", "incomplete",
       "Some Compose services are still degraded; the watcher will retry.", 60s, 1},
      {"recovered", healthy(), "running", "recovered", "", 0s, 0},
  };
  for (const auto& c : cases) {
    plans.clear();
    current = failing({kWebExited});
    // A new watcher forgets the counters and back-off of the previous case, which would otherwise
    // carry over.
    watcher = std::make_unique<projectComposeWatcher>(nullptr, deps);
    check();
    // The first entry makes the check see the failure and start the repair; the second is what it
    // finds afterwards.
    script = {failing({kWebExited}), c.reinspection};
    auto v = check();
    EXPECT_EQ(v.State, c.state) << c.what;
    EXPECT_EQ(v.LastRecoveryResult, c.result) << c.what;
    EXPECT_EQ(v.Error, c.error) << c.what;
    EXPECT_EQ(v.NextRecoveryAt, c.next == 0s ? "" : at(now + c.next)) << c.what;
    EXPECT_EQ(v.RecoveryLevel, c.level) << c.what;
    EXPECT_EQ(v.RecoveryAttempts, 1) << c.what;
    EXPECT_EQ(v.LastAction, "targeted repair: web") << c.what;
    // Two failing checks led to the repair. An unsuccessful outcome adds no further failure, and a
    // recovery resets the count to 0.
    EXPECT_EQ(v.ConsecutiveFailures, c.result == "recovered" ? 0 : 2) << c.what;
    ASSERT_EQ(plans.size(), 1u) << c.what;
    EXPECT_EQ(plans[0].Start, std::vector<std::string>{"web"});
  }
}

// Shows that the wait grows with the attempts counted in the window, not with the level: the fifth
// attempt would wait 1 min doubled four times, which is 16 min, and is cut to 15 min.
TEST_F(CheckTest, BackOffIsCappedAfterFourAttemptsInTheWindow) {
  check();
  // Four repairs that cannot be verified keep the level at 0 and count.
  for (int i = 0; i < 4; ++i) {
    script = {failing({kWebExited}), base::fail("ps failed")};
    auto v = check();
    ASSERT_EQ(v.LastRecoveryResult, "unverified") << i;
    // One second more than the 45 s wait after an unverified repair, so every round attempts a
    // repair.
    now += 46s;
  }
  // From here the command itself fails. Four attempts are already counted, but unlike in the
  // refusal test they do not stop this fifth one.
  onRepair = [](const base::Context&) -> base::Result<void> { return base::fail("exit 1: port is taken"); };
  auto v = check();
  EXPECT_EQ(v.RecoveryAttempts, 5);
  EXPECT_EQ(v.NextRecoveryAt, at(now + 15min));  // 16 min capped
  // Lands exactly on the next recovery time, which no longer counts as held, so the check goes on
  // to escalate.
  now += 15min;
  v = check();
  EXPECT_EQ(v.Error, "Automatic recovery stopped after 5 attempts without a lasting fix.");
}

TEST_F(CheckTest, GatesThatRunNoRepair) {
  // A busy Compose lock: waiting, nothing counted.
  check();
  // Takes the lock for the same path that `discover` returns, as another Compose operation would.
  // Since no back-off is set, the next check is free to try again.
  ASSERT_TRUE(tryAcquireComposeLock(composeFile));
  auto v = check();
  releaseComposeLock(composeFile);
  EXPECT_EQ(v.State, "waiting");
  EXPECT_EQ(v.Error, "Another Compose operation is currently running.");
  EXPECT_EQ(v.RecoveryAttempts, 0);
  EXPECT_EQ(v.NextRecoveryAt, "");
  EXPECT_EQ(validations, 0);

  // Automatic recovery switched off: failing states with no error.
  {
    // Applies to the watcher that already exists, so the check must read this setting when it runs
    // and not at construction.
    ScopedTune tune{{"TOLVANE_PROJECT_AUTO_RECOVERY_ENABLED", "false"}};
    current = failing({kWebExited}, 1);
    v = check();
    EXPECT_EQ(v.State, "degraded");
    EXPECT_EQ(v.Error, "");
    // Includes the check that met the busy lock: it counted as a failing check, though not as a
    // recovery attempt.
    EXPECT_EQ(v.ConsecutiveFailures, 3);
    EXPECT_EQ(validations, 0);
  }

  // Not automatic at all, but auto-deploy makes it so.
  project.ComposeAutoStart = false;
  v = check();
  EXPECT_EQ(v.Error, "");
  EXPECT_EQ(validations, 0);
  // The failure count is already past the threshold, so the very next check goes on to validate a
  // repair.
  project.AutoDeploy = true;
  check();
  EXPECT_EQ(validations, 1);

  // No Compose file; a failing discovery.
  noFile = true;
  // The counts and issues of the earlier checks must not linger in the view once the Compose file
  // is gone.
  v = check();
  EXPECT_EQ(v.State, "not_configured");
  EXPECT_EQ(v.ComposeFile, "");
  EXPECT_EQ(v.ServiceCount, 0);
  EXPECT_TRUE(v.Issues.empty());
  noFile = false;
  discoverError = base::Error("inspect project path: gone");
  v = check();
  EXPECT_EQ(v.State, "unavailable");
  // The view carries a general message; the cause, "gone", does not appear in it.
  EXPECT_EQ(v.Error, "Unable to inspect the project Compose configuration.");
}

// Covers when a log line is written or held back, and what remains of a check that throws.
TEST_F(CheckTest, IncidentsHostFailuresAndFaults) {
  LogCapture log;
  auto count = [&](std::string_view needle) {
    int n = 0;
    for (const auto& l : log.lines) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  };
  current = failing({kWebExited}, 1);
  // Without automatic start no repair runs, so the first part sees incidents alone.
  project.ComposeAutoStart = false;
  auto first = check();
  now += 30s;
  auto second = check();
  // The needle ends in "failures=" so that it matches only when web is the whole summary, and not
  // the later incident that also names db.
  EXPECT_EQ(count("state=degraded services=web: exited with code 1 failures="), 1);
  EXPECT_EQ(second.LastIncidentAt, first.LastIncidentAt);
  // A second failing service changes the summary, which makes a new incident with its own time
  // even though the project never recovered in between.
  current = failing({kWebExited, {"db", "missing", "", 0, "container missing", false}}, 1);
  auto third = check();
  EXPECT_EQ(third.LastIncidentAt, at(now));
  EXPECT_EQ(count("failures=3 auto_repair=false"), 1);

  // Host failures: one line a minute whatever comes between.
  current = base::fail("docker daemon is down");
  auto v = check();
  EXPECT_EQ(v.State, "unavailable");
  EXPECT_EQ(v.Error, "Docker Compose status is unavailable: docker daemon is down");
  // A check that cannot inspect the stack neither raises nor clears the count of three.
  EXPECT_EQ(v.ConsecutiveFailures, 3);
  // At 59 s the repeated line is still held back; one second later, at exactly a minute, it is
  // logged again.
  now += 59s;
  check();
  EXPECT_EQ(count("compose inspect failed: docker daemon is down"), 1);
  now += 1s;
  check();
  EXPECT_EQ(count("compose inspect failed: docker daemon is down"), 2);
  EXPECT_EQ(log.lines.back(), "compose watcher: project=\"shop\" path=\"" + dir.path() +
                                  "\" compose inspect failed: docker daemon is down");

  // After an unavailable check the same summary is a new incident again.
  current = failing({kWebExited}, 1);
  check();
  EXPECT_EQ(count("state=degraded services=web: exited with code 1 failures="), 2);

  // A fault inside the check: logged, what was committed stays, the lock is free.
  project.ComposeAutoStart = true;
  validateError.reset();
  // Throws after the check has published "recovering" and taken the Compose lock, so the test can
  // see that the first survives and the second is released.
  deps.validate = [](const std::string&, const std::string&) -> base::Result<validatedComposeModel> {
    throw std::runtime_error("boom");
  };
  // Needed for the replaced `validate` to be used, since the old watcher holds its own
  // dependencies. It also starts with no failures, so the first check records and the second one
  // repairs.
  watcher = std::make_unique<projectComposeWatcher>(nullptr, deps);
  check();
  v = check();
  EXPECT_EQ(v.State, "recovering");
  EXPECT_EQ(count("compose watcher: project=\"shop\" check panicked: boom"), 1);
  EXPECT_TRUE(tryAcquireComposeLock(composeFile));
  releaseComposeLock(composeFile);
}

// A repair that fails because its context was cancelled is not held against the project: no
// attempt is counted and the state stays as it was when the repair began.
TEST_F(CheckTest, StoppingMidRepairLeavesRecovering) {
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  // Cancels the context from inside the repair and then fails the way a killed command would.
  onRepair = [&](const base::Context&) -> base::Result<void> {
    cancel();
    return base::fail("signal: killed");
  };
  // Called directly because check() would pass its own context. The first call records the failure
  // and the second starts the repair.
  watcher->reconcileProject(ctx, project);
  watcher->reconcileProject(ctx, project);
  auto v = watcher->Runtime(project);
  EXPECT_EQ(v.State, "recovering");
  EXPECT_EQ(v.RecoveryAttempts, 0);
  EXPECT_EQ(plans.size(), 1u);
}

// A service that the previous check's repair started and that now shows exit code 0 is taken as a
// finished job and no longer as a failure.
TEST_F(CheckTest, OneOffJobsAreLearntOnce) {
  LogCapture log;
  const Issue jobFailed{"job", "exited", "", 3, "exited with code 3", false};
  const Issue jobDone{"job", "exited", "", 0, "exited with code 0", false};
  // This check still sees the default inspection. Failures are counted per project, so the next
  // check, where job is the issue, is the second in a row and repairs.
  check();  // job failing
  current = failing({jobFailed});
  check();
  // The repair starts it; it exits 0 at once.
  current = failing({jobDone});
  // The clock has not moved, so the job is learnt although the wait after the repair is still
  // running.
  auto v = check();
  EXPECT_EQ(v.State, "running") << v.Error;
  int learnt = 0;
  for (const auto& l : log.lines) {
    learnt += l == "compose watcher: project=\"shop\" service=\"job\" exited 0 again after Tolvane started it; "
                   "treating it as a completed one-off job"
                  ? 1
                  : 0;
  }
  EXPECT_EQ(learnt, 1);
}

TEST_F(CheckTest, AutoDeployReportsEscalationAndRecoveryOnce) {
  // With both limits at 1, the first failing check already repairs, and that single attempt is
  // enough to escalate.
  ScopedTune tune{{"TOLVANE_PROJECT_FAILURE_THRESHOLD", "1"}, {"TOLVANE_PROJECT_MAX_RECOVERIES_PER_WINDOW", "1"}};
  project.ComposeAutoStart = false;
  project.AutoDeploy = true;
  validateError = base::Error("refused");
  check();  // one failed repair
  // Well past the one-minute wait that follows a first failed repair.
  now += 5min;
  auto v = check();
  EXPECT_EQ(v.State, "manual_intervention_required");
  EXPECT_EQ(v.Error, "Automatic recovery stopped after 1 attempts without a lasting fix.");
  // Further checks while paused must not send the alert or the mail again.
  check();
  check();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0], "FAILED Automatic Compose recovery stopped after repeated failures: web: exited with code 1");
  EXPECT_EQ(mails, std::vector<std::string>{"FAILED supervisor"});
  // A healthy inspection lifts the pause without any policy change and is reported once; the
  // second healthy check adds nothing.
  current = healthy();
  v = check();
  EXPECT_EQ(v.State, "running");
  EXPECT_FALSE(v.ManualIntervention);
  check();
  EXPECT_EQ(mails, (std::vector<std::string>{"FAILED supervisor", "SUCCESS recovered supervisor"}));
  EXPECT_EQ(alerts.back(), "OK Compose services recovered after automatic deployment repair was escalated.");
}

TEST(ComposeWatcherState, AttemptsWithinTheWindow) {
  const Time noon = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 12h;
  projectComposeState s;
  // Of 11:20, 11:30 and 11:45, only the last survives a 30-minute window ending at 12:00, because
  // an attempt exactly 30 minutes old is dropped.
  s.attempts = {noon - 40min, noon - 30min, noon - 15min};
  s.recordAttempt(noon, 30min);
  EXPECT_EQ(s.attempts, (std::vector<Time>{noon - 15min, noon}));
  EXPECT_EQ(s.runtime.RecoveryAttempts, 2);
}

TEST(ComposeWatcherState, RuntimeAndPolicyWithoutChecks) {
  // The real dependencies are never called here, since no check runs.
  projectComposeWatcher watcher(nullptr, composeWatcherDependencies::defaults());
  ProjectRecord p;
  p.ProjectRootPath = "/srv/none";
  p.ComposeAutoStart = true;
  auto v = watcher.SetPolicy(p);
  // "recovering" replaces only a failing state, so a project that has not been checked stays at
  // "checking".
  EXPECT_EQ(v.State, "checking");
  EXPECT_TRUE(v.AutoStart);
  p.ComposeAutoStart = false;
  v = watcher.Runtime(p);
  // The flag comes from the record passed in, not from the earlier SetPolicy call.
  EXPECT_FALSE(v.AutoStart);
  EXPECT_EQ(base::json::encode(v),
            R"({"auto_start":false,"state":"checking","recovery_mode":"start_and_restart","service_count":0,)"
            R"("running_services":0,"consecutive_failures":0,"recovery_attempts":0,"recovery_level":0,)"
            R"("manual_intervention":false})");
  EXPECT_EQ(base::json::encode(composeRuntimeOf(p)), base::json::encode(v));
}

// ---- the engine over a real store ---------------------------------------------

class EngineTest : public test::StoreTest {
 protected:
  // Creates projects rooted at /srv/p0, /srv/p1 and so on. A failed ASSERT here ends only this
  // helper, not the test that called it.
  void addProjects(int n) {
    for (int i = 0; i < n; ++i) {
      auto id = store->CreateProject(ctx, RepositoryConfig{"", "main", "/srv/p" + std::to_string(i),
                                                           "p" + std::to_string(i), {}});
      ASSERT_TRUE(id.has_value()) << id.error().message();
    }
  }
  // Dependencies whose inspection blocks until released and counts how many
  // run at once.
  composeWatcherDependencies blocking() {
    auto d = composeWatcherDependencies::defaults();
    d.discover = [](const std::string& root) -> base::Result<ComposeFileLocation> {
      return ComposeFileLocation{root + "/compose.yml", "compose.yml"};
    };
    // Records the file and the peak number of parallel inspections under `mu`, then waits until
    // the test calls release(). Waiting gives up the mutex, so other checks can enter and be
    // counted.
    d.inspect = [this](const base::Context&, const std::string& file) -> base::Result<composeProjectInspection> {
      std::unique_lock lock(mu);
      order.push_back(file);
      ++inFlight;
      most = std::max(most, inFlight);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      --inFlight;
      return healthy();
    };
    return d;
  }
  // Nothing closes the gate again, so inspections in later cycles pass straight through.
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  // Evaluates the condition under `mu`, where the inspections update their counters. The 30 s
  // limit turns a hang into a failed test.
  void waitFor(const std::function<bool()>& ready) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, ready));
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inFlight = 0, most = 0;
  std::vector<std::string> order;
};

// Ten projects meet a limit of four parallel checks; the peak is read only after the whole cycle,
// so a fifth check at any point would show.
TEST_P(EngineTest, CyclesBoundChecksAndPrune) {
  addProjects(10);
  projectComposeWatcher watcher(store.get(), blocking());
  // The cycle returns only when its checks are done, and they are blocked, so it needs a thread of
  // its own.
  std::thread cycle([&] { watcher.runCycle(base::Context::background()); });
  waitFor([&] { return inFlight == 4; });
  release();
  cycle.join();
  EXPECT_EQ(most, 4);
  ASSERT_EQ(order.size(), 10u);
  // Dispatched in the store's order: the first four held the semaphore.
  std::vector<std::string> firstFour(order.begin(), order.begin() + 4);
  // The four checks run in parallel and may record their files in any order, so only the set is
  // compared.
  std::sort(firstFour.begin(), firstFour.end());
  EXPECT_EQ(firstFour, (std::vector<std::string>{"/srv/p0/compose.yml", "/srv/p1/compose.yml",
                                                 "/srv/p2/compose.yml", "/srv/p3/compose.yml"}));
  ProjectRecord p0;
  // The root path alone finds the state; the record has no ID.
  p0.ProjectRootPath = "/srv/p0";
  EXPECT_EQ(watcher.Runtime(p0).State, "running");

  auto list = store->ListProjects(ctx);
  ASSERT_TRUE(list.has_value());
  ASSERT_TRUE(store->DeleteProject(ctx, list->front().ID).has_value());
  // The deleted project is no longer listed, so this cycle drops its state and the view falls back
  // to "checking".
  watcher.runCycle(base::Context::background());
  EXPECT_EQ(watcher.Runtime(p0).State, "checking");
}

TEST_P(EngineTest, WakesDuringACycleGiveOneMore) {
  // Set before the watcher is built, because the constructor reads the interval. With an hour
  // between ticks, only a wake can cause the second cycle.
  ScopedTune tune{{"TOLVANE_PROJECT_WATCH_INTERVAL", "1h"}};
  addProjects(1);
  projectComposeWatcher watcher(store.get(), blocking());
  watcher.start();
  waitFor([&] { return inFlight == 1; });
  // Both signals arrive while the first cycle is blocked, so they merge into one extra cycle.
  watcher.wake();
  watcher.wake();
  release();
  // Once the gate is open, the second inspection adds its entry, notifies and lowers `inFlight`
  // without giving up the mutex, so the waiter wakes to find both conditions met.
  waitFor([&] { return order.size() == 2 && inFlight == 0; });
  watcher.Stop(base::Context::background());
  EXPECT_EQ(order.size(), 2u);
}

TEST_P(EngineTest, StopWithAShortDeadline) {
  addProjects(1);
  LogCapture log;
  {
    projectComposeWatcher watcher(store.get(), blocking());
    watcher.start();
    waitFor([&] { return inFlight == 1; });
    // The inspection stays blocked for longer than these 50 ms, so Stop has to give up waiting and
    // log that it did.
    auto [short_, cancel] = base::withTimeout(base::Context::background(), 50ms);
    watcher.Stop(short_);
    // Must happen before the watcher goes out of scope, or the check would still be blocked while
    // the engine is being destroyed.
    release();
  }
  EXPECT_NE(std::find(log.lines.begin(), log.lines.end(),
                      "compose watcher: shutdown did not finish before the drain deadline"),
            log.lines.end());
}

// A disabled watcher still answers Runtime and SetPolicy, but never inspects anything.
TEST_P(EngineTest, MonitoringDisabled) {
  ScopedTune tune{{"TOLVANE_PROJECT_MONITORING_ENABLED", "false"}};
  addProjects(1);
  LogCapture log;
  projectComposeWatcher watcher(store.get(), blocking());
  watcher.start();
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back(),
            "compose watcher: monitoring disabled by TOLVANE_PROJECT_MONITORING_ENABLED; no projects will be checked");
  ProjectRecord p;
  p.ProjectRootPath = "/srv/p0";
  p.ComposeAutoStart = true;
  EXPECT_EQ(watcher.Runtime(p).State, "checking");
  EXPECT_EQ(watcher.SetPolicy(p).State, "checking");
  // This context never ends, so the call returns only because an engine that was never started
  // counts as stopped.
  watcher.Stop(base::Context::background());
  EXPECT_TRUE(order.empty());
}

// The TEST_P cases above run only through this instantiation.
TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(EngineTest);

}  // namespace
}  // namespace tolvane
