// The engine's bookkeeping, driven by an injected clock, a scheduler whose
// timers the test fires, a private worker pool and injected attempts: the
// loop and its wakes, the concurrency gate, the snapshot guard, the views,
// back-off and alerts.
#include "autopull/git_autopull_engine.h"

#include <gtest/gtest.h>

#include <atomic>

#include "access/user_snapshot.h"
#include "autopull/autodeploy_incident.h"
#include "base/log.h"
#include "base/sched/test_support.h"
#include "base/text/time.h"
#include "git/git_test_support.h"
#include "notify/operations_events.h"
#include "notify/process_store_test_support.h"
#include "notify/notifications.h"
#include "store/account_test_support.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using base::sched::testing::eventually;
using base::sched::testing::ManualScheduler;
using TimePoint = gitAutoPullEngine::TimePoint;

// Every project gets the ID 7, so tests that use several projects tell them apart by root path,
// which is what the engine keys its states on. The enabling account "alice" matches the admin the
// fixtures publish, which makes these projects eligible unless a test changes the snapshot.
ProjectRecord project(std::string name, std::string root = {}) {
  ProjectRecord p;
  p.ID = 7;
  p.ProjectName = name;
  p.ProjectRootPath = root.empty() ? "/srv/" + name : root;
  p.GitRepo = "https://git.example.com/team/" + name + ".git";
  p.AutoPull = true;
  p.AutoPullEnabledBy = "alice";
  return p;
}

// Steps is set to an empty list rather than left null, so the result looks like a run that held
// the repository lock. A paused run leaves it null.
autoPullRun outcome(std::string outcome, std::string status, std::string message = "m") {
  autoPullRun r;
  r.Outcome = std::move(outcome);
  r.Status = std::move(status);
  r.Message = std::move(message);
  r.Steps = std::vector<GitCommandStep>{};
  return r;
}

// Engines made by a test body keep references to `scheduler` and `pool` and call back into this
// fixture. They are locals of the test, so they are destroyed before these members.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    account_testing::loadDefaultRoles();
    User alice = account_testing::account("alice", "admin");
    alice.Email = "alice@example.com";
    replaceUserSnapshot({alice});
    // Mail goes out in the background: another test's last mail must not
    // reach this test's sender, nor this test's the next one's.
    pendingNotifications.wait(base::Context::background());
    // The sender is a process-wide hook, so the previous one is kept for the destructor to put
    // back.
    savedSender = autoDeployMailSender;
    autoDeployMailSender = [this](std::string_view to, std::span<const std::string>, std::string_view subject,
                                  std::string_view, std::string_view) -> base::Result<> {
      // Mail is sent in the background, so the recorder needs its own lock against the test
      // thread. Each entry is the recipient, a space and the subject; the body is dropped.
      std::lock_guard lock(mailMu);
      mails.push_back(std::string(to) + " " + std::string(subject));
      return {};
    };
  }
  ~EngineTest() override {
    // The sender lambda captures this fixture, so pending mail has to drain before the hook is
    // restored and the members go away.
    pendingNotifications.wait(base::Context::background());
    autoDeployMailSender = savedSender;
    replaceUserSnapshot({});
  }

  // Builds an engine without a store: listing goes through the injected function instead. It is
  // not started, so a test can still set `attemptRun` or `enabled` first.
  std::unique_ptr<gitAutoPullEngine> engine(std::chrono::nanoseconds interval = 5min,
                                            std::chrono::nanoseconds backoffMax = 1h, int64_t concurrent = 2) {
    auto e = std::make_unique<gitAutoPullEngine>(nullptr, interval, 3min, backoffMax, concurrent, scheduler, pool);
    e->now = [this] {
      std::lock_guard lock(clockMu);
      return clock;
    };
    e->listProjects = [this](const base::Context&) -> base::Result<std::vector<ProjectRecord>> {
      ++listed;
      // The hook runs before `listMu` is taken and before the list is copied, so it can change a
      // policy in the middle of a listing without holding a test lock.
      if (onList) onList();
      std::lock_guard lock(listMu);
      return projects;
    };
    return e;
  }
  // Moves the clock the engine reads for back-off and next-run times. It fires no timer; those
  // belong to the manual scheduler.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(clockMu);
    clock += d;
  }
  std::vector<std::string> sentMails() {
    // Waiting first makes the result complete: mail queued by an earlier run has been delivered
    // before the list is copied.
    pendingNotifications.wait(base::Context::background());
    std::lock_guard lock(mailMu);
    return mails;
  }

  ManualScheduler scheduler;
  base::sched::WorkerPool pool;
  std::mutex clockMu;
  // Years after the system clock, so the engine's first cycle time (taken
  // from the system clock when it is built) never hides a back-off.
  TimePoint clock = TimePoint() + std::chrono::hours(24 * 365 * 70);
  std::mutex listMu;
  std::vector<ProjectRecord> projects;
  std::function<void()> onList;
  // Cycles run on pool threads while the test thread polls this count, hence the atomic.
  std::atomic<int> listed{0};
  AutoDeployMailSender savedSender;
  std::mutex mailMu;
  std::vector<std::string> mails;
};

TEST_F(EngineTest, SettingsAreClamped) {
  auto e = engine(10s, 1s, 0);
  EXPECT_EQ(e->interval, 30s);
  // The 1 s bound is raised to the interval after its own clamp: 10 s becomes 30 s first, then 1 s
  // becomes 30 s, not 10 s.
  EXPECT_EQ(e->backoffMax, 30s);
  EXPECT_EQ(e->maxConcurrent, 1);
  EXPECT_EQ(e->Runtime(project("shop")).interval_seconds, 30);
  auto z = std::make_unique<gitAutoPullEngine>(nullptr, 5min, 0s, 1h, 3, scheduler, pool);
  EXPECT_EQ(z->timeout, 180s);
  EXPECT_EQ(z->deployTimeout, 15min);
}

TEST_F(EngineTest, DisabledEngineRunsNothingAndStopsAtOnce) {
  std::vector<std::string> lines;
  std::mutex linesMu;
  // The sink goes in before `start`, because the message about the disabled engine is expected as
  // the first captured line.
  base::log::setSinkForTesting([&](std::string_view l) {
    std::lock_guard lock(linesMu);
    lines.emplace_back(l);
  });
  auto e = engine();
  e->enabled = false;
  projects = {project("shop")};
  e->start();
  e->Stop(base::Context::background());
  base::log::setSinkForTesting({});
  EXPECT_EQ(listed.load(), 0);
  auto view = e->Runtime(project("shop"));
  EXPECT_FALSE(view.eligible);
  EXPECT_EQ(view.paused_reason, "Auto-Pull is disabled on this Manager (TOLVANE_AUTOPULL_ENABLED=false)");
  // Even a manual run is refused while the engine is disabled; it comes back as "paused" instead
  // of reaching an attempt.
  auto run = e->runProject(base::Context::background(), "manual", "alice", project("shop"));
  EXPECT_EQ(run.Outcome, "paused");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("auto-pull: disabled by TOLVANE_AUTOPULL_ENABLED; no project will be pulled automatically"),
            std::string::npos);
}

TEST_F(EngineTest, StatesAreKeyedByTheCleanedRoot) {
  auto e = engine();
  (void)e->SetPolicy(project("app", " /r/app/"));
  // Both spellings reduce to "/r/app": the policy call trims the blank and drops the trailing
  // slash, and this lookup collapses the double slash. A lookup creates no state, so the unknown
  // root below stays absent.
  ASSERT_TRUE(e->RuntimeByPath("/r//app").has_value());
  EXPECT_TRUE(e->RuntimeByPath("/r/app").has_value());
  EXPECT_FALSE(e->RuntimeByPath("/r/other").has_value());
  // Trimming gives "/r/./x/../app/"; the "." goes, "x/.." cancels out and the trailing slash is
  // dropped.
  EXPECT_EQ(autoPullKey(" /r/./x/../app/ "), "/r/app");
}

TEST_F(EngineTest, LoopRunsStartupThenWakesAndTimers) {
  auto e = engine();
  projects = {project("shop")};
  std::atomic<int> attempts{0};
  std::atomic<bool> policyDuringRun{false};
  gitAutoPullEngine* raw = e.get();
  e->attemptRun = [&](const base::Context&, const ProjectRecord& p) {
    ++attempts;
    // The exchange makes the policy changes happen in one attempt only. Without it each follow-up
    // cycle would change the policy again and wake the loop once more, without end.
    if (policyDuringRun.exchange(false)) {
      for (int i = 0; i < 3; ++i) (void)raw->SetPolicy(p);
    }
    return outcome("up_to_date", "SUCCESS");
  };
  e->start();
  // A waiting timer is the sign that the startup cycle is over and the loop is idle, so the counts
  // can be compared exactly.
  ASSERT_TRUE(eventually([&] { return scheduler.count() == 1; }));
  EXPECT_EQ(listed.load(), 1);
  // The timer is measured on the scheduler's clock, while the view's next run is measured on the
  // engine's injected clock. Both lie one interval ahead of their own clock.
  EXPECT_EQ(*scheduler.waiting(), scheduler.now() + 5min);
  // The eligible, idle project shows the next cycle.
  EXPECT_EQ(e->Runtime(project("shop")).next_run_at, base::text::formatRFC3339(clock + 5min));

  // Three policy changes during one cycle: exactly one more cycle.
  policyDuringRun = true;
  scheduler.fireNext();
  // One listing came from startup, one from the fired timer and one from the three merged wakes,
  // which makes 3. Each cycle ran the single project once, so there are 3 attempts too.
  ASSERT_TRUE(eventually([&] { return listed.load() == 3 && scheduler.count() == 1; }));
  EXPECT_EQ(attempts.load(), 3);

  // A list read while the policy changed is thrown away and read again.
  onList = [&, once = std::make_shared<std::atomic<bool>>(true)] {
    if (once->exchange(false)) (void)raw->SetPolicy(project("shop"));
  };
  const int before = listed.load();
  e->wake();
  // The first listing is discarded because the policy version moved during it, and the second is
  // used. That is two more listings but one more attempt, from 3 to 4.
  ASSERT_TRUE(eventually([&] { return listed.load() == before + 2 && scheduler.count() == 1; }));
  EXPECT_EQ(attempts.load(), 4);

  // A project gone from the store leaves the views after the next cycle.
  {
    std::lock_guard lock(listMu);
    projects.clear();
  }
  e->wake();
  ASSERT_TRUE(eventually([&] { return !raw->RuntimeByPath("/srv/shop").has_value(); }));
  e->Stop(base::Context::background());
  // Stopping also removes the timer the idle loop was waiting on.
  EXPECT_EQ(scheduler.count(), 0u);
}

TEST_F(EngineTest, GateBoundsConcurrentRuns) {
  // A limit of 0 is clamped to 1, so that round must run the projects strictly one after another.
  for (int64_t limit : {0, 2}) {
    auto e = engine(5min, 1h, limit);
    projects.clear();
    for (int i = 0; i < 5; ++i) projects.push_back(project("p" + std::to_string(i)));
    std::mutex mu;
    int running = 0, most = 0, done = 0;
    e->attemptRun = [&](const base::Context&, const ProjectRecord&) {
      {
        std::lock_guard lock(mu);
        most = std::max(most, ++running);
      }
      // The sleep is outside the lock so that runs can overlap; holding the lock here would
      // serialise them and hide a broken gate.
      std::this_thread::sleep_for(2ms);
      std::lock_guard lock(mu);
      --running;
      ++done;
      return outcome("up_to_date", "SUCCESS");
    };
    e->runCycle(base::Context::background(), "schedule");
    EXPECT_EQ(done, 5) << limit;
    // This is an upper bound, not an equality, since thread timing decides whether two runs really
    // overlap.
    EXPECT_LE(most, limit == 0 ? 1 : 2) << limit;
  }
}

TEST_F(EngineTest, BackoffFailuresAndAlerts) {
  auto e = engine();
  const ProjectRecord shop = project("shop");
  (void)e->SetPolicy(shop);
  autoPullRun next = outcome("error", "FAILED", "fetch failed");
  // The attempt reads `next` by reference, so assigning it later changes what the following runs
  // report.
  e->attemptRun = [&](const base::Context&, const ProjectRecord&) { return next; };
  const base::Context bg = base::Context::background();

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(e->runProject(bg, "schedule", "", shop).Outcome, "error");
    // An hour outlasts the 5 and 10 minute back-offs, so the next scheduled run is let through.
    // The clock stays put after the third failure, which lets the view be checked against exactly
    // 20 minutes (5, 10, 20).
    if (i < 2) advance(1h);
  }
  auto view = e->Runtime(shop);
  EXPECT_EQ(view.consecutive_failures, 3);
  EXPECT_EQ(view.next_run_at, base::text::formatRFC3339(clock + 20min));
  EXPECT_EQ(view.auto_deploy.last_message, "Pull stopped before deployment: fetch failed");
  // One alert for the same failure, however often it repeats.
  // (The application name's default when the setting is absent.)
  EXPECT_EQ(sentMails(), (std::vector<std::string>{"alice@example.com [Quendrill Manager] shop Auto-Pull FAILED"}));

  // Scheduled runs wait for the back-off; a manual one does not.
  EXPECT_EQ(e->runProject(bg, "schedule", "", shop).Outcome, "backoff");
  next = outcome("dirty", "SKIPPED", "the working tree has 1 local change");
  EXPECT_EQ(e->runProject(bg, "manual", "alice", shop).Outcome, "dirty");
  view = e->Runtime(shop);
  // A skipped run neither adds to nor resets the failure count, but it does lift the back-off.
  // That is why the scheduled run further down is attempted at once.
  EXPECT_EQ(view.consecutive_failures, 3);
  EXPECT_EQ(view.next_run_at, e->Runtime(project("idle")).next_run_at);  // the next cycle, no back-off
  EXPECT_EQ(sentMails().size(), 2u);  // a new problem, a new mail

  // A busy repository is not worth an alert: the open one recovers.
  next = outcome("busy", "SKIPPED");
  (void)e->runProject(bg, "schedule", "", shop);
  auto mails = sentMails();
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_EQ(mails[2], "alice@example.com [Quendrill Manager] shop Auto-Pull RECOVERED");

  next = outcome("up_to_date", "SUCCESS");
  (void)e->runProject(bg, "schedule", "", shop);
  EXPECT_EQ(e->Runtime(shop).consecutive_failures, 0);
  // The alert was already closed by the busy run, so this success resets the count without sending
  // a second recovery mail.
  EXPECT_EQ(sentMails().size(), 3u);
}

TEST_F(EngineTest, BackoffDoublesUpToItsBound) {
  struct Case {
    std::chrono::nanoseconds max;
    std::vector<std::chrono::minutes> delays;
  } cases[] = {
      {1h, {5min, 10min, 20min, 40min, 60min, 60min}},
      {5min, {5min, 5min, 5min}},
  };
  for (const auto& c : cases) {
    auto e = engine(5min, c.max);
    const ProjectRecord shop = project("shop");
    e->attemptRun = [&](const base::Context&, const ProjectRecord&) { return outcome("error", "FAILED"); };
    for (auto want : c.delays) {
      (void)e->runProject(base::Context::background(), "manual", "", shop);
      EXPECT_EQ(e->Runtime(shop).next_run_at, base::text::formatRFC3339(clock + want));
    }
  }
  // Far past any bound, the doubling never overflows.
  auto e = engine(5min, std::chrono::hours(24 * 365 * 100));
  e->attemptRun = [&](const base::Context&, const ProjectRecord&) { return outcome("error", "FAILED"); };
  for (int i = 0; i < 80; ++i) (void)e->runProject(base::Context::background(), "manual", "", project("x"));
  EXPECT_FALSE(e->Runtime(project("x")).next_run_at.empty());
}

TEST_F(EngineTest, PausedReasonsAndThrowingAttempts) {
  auto e = engine();
  ProjectRecord shop = project("shop");
  shop.AutoPullEnabledBy = "bob";
  User bob = account_testing::account("bob", "developer");
  bob.Email = "bob@example.com";
  replaceUserSnapshot({bob});
  (void)e->SetPolicy(shop);
  // Eligibility is judged at run time against the current user snapshot: the same project gives a
  // different reason once the account is gone.
  auto run = e->runProject(base::Context::background(), "schedule", "", shop);
  EXPECT_EQ(run.Outcome, "paused");
  EXPECT_EQ(run.Message, "the account that enabled Auto-Pull (bob) no longer holds the Auto-Pull capability");
  EXPECT_FALSE(run.Steps.has_value());
  replaceUserSnapshot({});
  run = e->runProject(base::Context::background(), "schedule", "", shop);
  EXPECT_EQ(run.Message, "the account that enabled Auto-Pull (bob) no longer exists");

  replaceUserSnapshot({[] {
    User a = account_testing::account("alice", "admin");
    a.Email = "alice@example.com";
    return a;
  }()});
  (void)e->SetPolicy(project("shop"));
  std::vector<std::string> lines;
  base::log::setSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  // A throw must not escape `runProject`: it becomes an `error` run whose message carries the
  // exception text, and the log names the project.
  e->attemptRun = [](const base::Context&, const ProjectRecord&) -> autoPullRun { throw std::runtime_error("boom"); };
  run = e->runProject(base::Context::background(), "manual", "alice", project("shop"));
  base::log::setSinkForTesting({});
  EXPECT_EQ(run.Outcome, "error");
  EXPECT_EQ(run.Message, "internal error: boom");
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("auto-pull: recovered from panic for shop: boom"), std::string::npos);
}

TEST_F(EngineTest, DeploymentAlertsFromTheSupervisor) {
  auto e = engine();
  ProjectRecord shop = project("shop");
  shop.AutoDeploy = true;
  (void)e->SetPolicy(shop);
  e->ReportComposeDeploymentAlert("services failed", true, shop);
  EXPECT_TRUE(e->Runtime(shop).auto_deploy.alert);

  // While an auto-pull alert is open, a recovered report leaves the alert.
  e->attemptRun = [](const base::Context&, const ProjectRecord&) { return outcome("error", "FAILED"); };
  (void)e->runProject(base::Context::background(), "manual", "", shop);
  e->ReportComposeDeploymentAlert("services back", false, shop);
  EXPECT_TRUE(e->Runtime(shop).auto_deploy.alert);

  // Turning auto-deploy off clears it.
  shop.AutoDeploy = false;
  auto view = e->SetPolicy(shop);
  EXPECT_FALSE(view.auto_deploy.alert);
  EXPECT_TRUE(view.auto_deploy.last_status.empty());
}

TEST_F(EngineTest, StopGivesUpAtTheDrainDeadline) {
  auto e = engine();
  projects = {project("shop")};
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  // The attempt ignores its context on purpose, so cancelling the engine cannot end it and the
  // first `Stop` is forced to give up.
  e->attemptRun = [&](const base::Context&, const ProjectRecord&) {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    return outcome("up_to_date", "SUCCESS");
  };
  std::vector<std::string> lines;
  std::mutex linesMu;
  base::log::setSinkForTesting([&](std::string_view l) {
    std::lock_guard lock(linesMu);
    lines.emplace_back(l);
  });
  e->start();
  // Stopping before the attempt has begun might find nothing to wait for, and the deadline message
  // would not be logged.
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  cancel();
  e->Stop(ctx);
  release = true;
  // The second, unbounded `Stop` waits for the cycle to end. The attempt reads `release` by
  // reference, and that local is destroyed before the engine is.
  e->Stop(base::Context::background());
  base::log::setSinkForTesting({});
  bool found = false;
  for (const auto& l : lines) found |= l.find("auto-pull: shutdown did not finish before the drain deadline") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST_F(EngineTest, NewCredentialsLiftTheBackoffOfARejection) {
  ScopedEnv env;
  testing::TempDir home;
  test::isolateGitEnvironment(env, home.path());
  env.set("TOLVANE_GIT_USERNAME", "deploy");
  env.set("TOLVANE_GIT_PASSWORD", "first");
  auto e = engine();
  const ProjectRecord shop = project("shop");
  int attempts = 0;
  e->attemptRun = [&](const base::Context&, const ProjectRecord&) {
    ++attempts;
    autoPullRun r = outcome("auth_rejected", "FAILED", "rejected");
    r.Code = "GIT_AUTH_REJECTED";
    return r;
  };
  const base::Context bg = base::Context::background();
  (void)e->runProject(bg, "schedule", "", shop);
  EXPECT_EQ(e->runProject(bg, "schedule", "", shop).Outcome, "backoff");
  env.set("TOLVANE_GIT_PASSWORD", "second");
  // The changed password gives another credential fingerprint, so this scheduled run goes ahead
  // although the clock has not moved. The run before it was held back and did not reach the
  // attempt, hence two attempts in total.
  EXPECT_EQ(e->runProject(bg, "schedule", "", shop).Outcome, "auth_rejected");
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(e->Runtime(shop).consecutive_failures, 1);  // forgiven, then failed once more
  EXPECT_EQ(credentialFingerprint().size(), 16u);
}

// The "git.autopull" events of runs, in the store.
class EngineEventsTest : public test::ProcessStoreTest {
 protected:
  void SetUp() override {
    ProcessStoreTest::SetUp();
    // A return inside the base set-up does not leave this function, so a skipped or failed set-up
    // is checked for here.
    if (IsSkipped() || HasFatalFailure()) return;
    User alice = account_testing::account("alice", "admin");
    replaceUserSnapshot({alice});
  }
  void TearDown() override {
    replaceUserSnapshot({});
    ProcessStoreTest::TearDown();
  }
  // Returns the events newest first, as the checks on `ev[0]` rely on. A failed listing is
  // reported and yields an empty list, so the size assertions that follow stop the test.
  std::vector<OperationsEvent> events() {
    auto list = ListOperationsEvents(ctx, *store, {.EventType = "git.autopull"});
    EXPECT_TRUE(list.has_value()) << list.error().message();
    return list.value_or(std::vector<OperationsEvent>{});
  }
  ManualScheduler scheduler;
  base::sched::WorkerPool pool;
};

TEST_P(EngineEventsTest, ChangesAreRecordedOnce) {
  ScopedEnv env;
  testing::TempDir home;
  test::isolateGitEnvironment(env, home.path());
  env.set("TOLVANE_GIT_USERNAME", "deploy");
  env.set("TOLVANE_GIT_PASSWORD", "hunter2-token");
  gitAutoPullEngine e(store.get(), 5min, 3min, 1h, 2, scheduler, pool);
  ProjectRecord shop = project("shop");
  autoPullRun next;
  e.attemptRun = [&](const base::Context&, const ProjectRecord&) { return next; };
  const base::Context bg = base::Context::background();
  // The engine is never started, so these direct calls are its only runs.
  const auto run = [&](const ProjectRecord& p) { (void)e.runProject(bg, "manual", "alice", p); };

  next = outcome("diverged", "SKIPPED", "main has diverged (hunter2-token)");
  (void)e.SetPolicy(shop);
  run(shop);
  run(shop);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Status, "SKIPPED");
  EXPECT_EQ(ev[0].TriggerType, "manual");
  EXPECT_EQ(ev[0].Actor, "alice");
  // The configured password occurs in the run's message and must be masked before the event is
  // stored.
  EXPECT_EQ(ev[0].Detail, "diverged: main has diverged (***) \u00b7 enabled by alice");

  // Every update is recorded, with its branch and commits.
  next = outcome("updated", "SUCCESS", "main fast-forwarded");
  next.Branch = "main";
  next.Before = "0123456789abcdef";
  next.After = "fedcba9876543210";
  next.command = "git merge --ff-only origin/main";
  run(shop);
  run(shop);
  ev = events();
  // Two identical updates add two events to the first one, unlike the repeated divergence above.
  // The detail shortens each commit to 10 characters.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].Detail,
            "updated: main fast-forwarded \u00b7 main 0123456789\u2192fedcba9876 \u00b7 enabled by alice");
  EXPECT_EQ(ev[0].Command, "git merge --ff-only origin/main");

  // A pause whose reason changes is recorded again.
  replaceUserSnapshot({account_testing::account("alice", "developer")});
  run(shop);
  replaceUserSnapshot({});
  run(shop);
  run(shop);
  ev = events();
  // The lost capability and the missing account add one event each, making 5; the last run repeats
  // the same reason and adds none.
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_NE(ev[0].Detail.find("no longer exists"), std::string::npos) << ev[0].Detail;
  EXPECT_NE(ev[1].Detail.find("no longer holds the Auto-Pull capability"), std::string::npos) << ev[1].Detail;
}

TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(EngineEventsTest);

}  // namespace
}  // namespace tolvane
