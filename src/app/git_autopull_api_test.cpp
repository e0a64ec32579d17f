// The auto-pull API through the console's route table, with an engine of
// the test's own in place of the process-wide one.
#include <gtest/gtest.h>

#include "app/git_api_test_support.h"
#include "autopull/autodeploy_incident.h"
#include "autopull/git_autopull_engine.h"
#include "git/git_exec.h"
#include "sandbox/scoped_git_command.h"
#include "server/operations_registry.h"

namespace tolvane {
namespace {

// The enabling account's git, unconfined (the sandbox's stand-in here).
std::optional<PreparedGitCommand> unconfinedActorGit(const base::Context& ctx, std::string_view dir,
                                                     const std::vector<std::string>& args) {
  // A context without an operations actor gets no command at all, so a run reaches git through
  // this function only when the enabling account travelled with its context.
  if (operationsActorFrom(ctx) == nullptr) return std::nullopt;
  // The command is built on a background context and then given the caller's, so what goes back
  // carries the context of the run that asked for it, actor included.
  PreparedGitCommand command = gitCommand(base::Context::background(), dir, args);
  command.ctx = ctx;
  return command;
}

// Sets up two administrators who differ in having an e-mail address or not. No engine is started
// here: each test calls startEngine() when it wants one, which leaves room for the case without
// any. TearDown puts back the process-wide pieces a test may have replaced.
class AutoPullAPITest : public test::GitAPITest {
 protected:
  void SetUp() override {
    GitAPITest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked about here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    UserWrite alice = account("alice", "admin");
    alice.Email = "alice@example.com";
    createUser(alice);
    UserWrite nomail = account("nomail", "admin");
    nomail.Email = "";
    createUser(nomail);
    ASSERT_TRUE(reloadUsersFromStore().has_value());
    aliceCookie = cookieOf(createSession("alice"));
    nomailCookie = cookieOf(createSession("nomail"));
    // The process-wide sender is kept for TearDown and replaced by one that reports success and
    // sends nothing, so the tests that enable Auto-Pull mail nobody.
    savedSender = autoDeployMailSender;
    autoDeployMailSender = [](auto&&...) -> base::Result<> { return {}; };
  }
  void TearDown() override {
    // Order matters: the process-wide pointer is cleared before the engine it points to is
    // destroyed, and the engine goes before the base TearDown because it was built on a raw
    // pointer to the store.
    setCurrentGitAutoPullEngine(nullptr);
    engine.reset();
    installScopedOperationsGitCommand();
    // When SetUp returned early nothing was saved, and assigning the empty function would wipe out
    // the real sender.
    if (savedSender) autoDeployMailSender = savedSender;
    GitAPITest::TearDown();
  }
  void startEngine() {
    engine = std::make_unique<gitAutoPullEngine>(store.get(), std::chrono::minutes(5), std::chrono::minutes(3),
                                                 std::chrono::hours(1), 2, scheduler, pool);
    // Only a raw pointer is registered. The fixture stays the owner, so the registration must not
    // outlive `engine`.
    setCurrentGitAutoPullEngine(engine.get());
  }
  ProjectRecord stored() {
    // Reads the record from the store on each call, so the checks see what a route saved and not
    // what it answered. A failed read is recorded and yields an empty record, which lets the test
    // run on.
    auto p = store->GetProject(ctx, appID);
    EXPECT_TRUE(p.has_value());
    return p.value_or(ProjectRecord{});
  }

  // The scheduler and pool are declared before the engine because members are destroyed in reverse
  // order, so both are still there if the engine is destroyed with the fixture.
  base::sched::Scheduler scheduler;
  base::sched::WorkerPool pool;
  std::unique_ptr<gitAutoPullEngine> engine;
  std::string aliceCookie;
  std::string nomailCookie;
  AutoDeployMailSender savedSender;
};

TEST_P(AutoPullAPITest, StatusWithoutAnEngine) {
  auto r = call("GET", query("/api/git/auto-pull", app));
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.data().find("paused_reason")->asString().value_or(""), "Auto-Pull is not running on this Manager");
  r = call("POST", "/api/git/auto-pull/run", body(app), aliceCookie);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.text("error"), "Auto-Pull is not running on this Manager");
}

TEST_P(AutoPullAPITest, ARunWhileDisabledIsPaused) {
  startEngine();
  // Switched off before the PUT, which still answers 200: saving the project's setting does not
  // need an enabled engine, only the run is held back.
  engine->enabled = false;
  ASSERT_EQ(call("PUT", "/api/git/auto-pull", body(app, R"("enabled":true)"), aliceCookie).status, 200);
  auto r = call("POST", "/api/git/auto-pull/run", body(app), aliceCookie);
  EXPECT_EQ(r.status, 200) << r.raw;
  // A paused run counts as a success. The fallback is the opposite of the expected value, so a
  // missing member fails the check too.
  EXPECT_EQ(r.body.find("success")->asBool().value_or(false), true);
  EXPECT_NE(r.raw.find("\"outcome\":\"paused\""), std::string::npos) << r.raw;
  EXPECT_NE(r.text("message").find("TOLVANE_AUTOPULL_ENABLED"), std::string::npos) << r.raw;
  EXPECT_NE(r.raw.find("\"steps\":null"), std::string::npos) << r.raw;
}

TEST_P(AutoPullAPITest, RefusalsOfTheChangeRoute) {
  startEngine();
  // An empty `error` leaves the text unchecked, while `code` is compared even when empty, as in
  // the 403 row. The "SCRIPT" row gets the custom-mode error and not the unknown-mode one, so that
  // spelling is taken as custom.
  struct Case {
    std::string name;
    std::string cookie;
    std::string body;
    int status;
    std::string error, code;
  } cases[] = {
      {"enabled missing", aliceCookie, body(app), 400, "enabled is required", "GIT_INVALID_REQUEST"},
      {"an unknown member", aliceCookie, body(app, R"("enabled":true,"x":1)"), 400, "", "GIT_INVALID_REQUEST"},
      {"no e-mail address", nomailCookie, body(app, R"("enabled":true)"), 400,
       "configure a valid email address on your account before enabling Auto-Pull", "GIT_INVALID_REQUEST"},
      {"not the user's project", aliceCookie, body(app + "/nope", R"("enabled":true)"), 403,
       "Project path is not allowed for this user", ""},
      {"custom without commands", aliceCookie, body(app, R"("enabled":true,"auto_deploy":true,"auto_deploy_mode":"SCRIPT")"),
       400, "custom mode requires at least one command", "GIT_INVALID_REQUEST"},
      {"unknown mode", aliceCookie, body(app, R"("enabled":true,"auto_deploy":true,"auto_deploy_mode":"later")"), 400,
       "auto-deploy mode must be auto, compose, or custom", "GIT_INVALID_REQUEST"},
      {"an operator", aliceCookie,
       body(app, R"("enabled":true,"auto_deploy":true,"auto_deploy_mode":"custom","auto_deploy_commands":["npm ci; x"])"),
       400, "custom command 1 uses an unsupported shell operator", "GIT_INVALID_REQUEST"},
      {"disruptive, unconfirmed", aliceCookie,
       body(app, R"("enabled":true,"auto_deploy":true,"auto_deploy_mode":"custom","auto_deploy_commands":["rm -rf build"])"),
       400, "confirm the disruptive custom commands before saving", "GIT_INVALID_REQUEST"},
  };
  for (const auto& c : cases) {
    auto r = call("PUT", "/api/git/auto-pull", c.body, c.cookie);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(r.text("error"), c.error) << c.name;
    }
    EXPECT_EQ(r.text("code"), c.code) << c.name;
    // The rows share one project, so each refusal must leave it off. The "/nope" row reads this
    // same project, since stored() does not follow the path in the body.
    EXPECT_FALSE(stored().AutoPull) << c.name;
  }
}

TEST_P(AutoPullAPITest, EnableConfigureRunAndDisable) {
  startEngine();
  auto r = call("PUT", "/api/git/auto-pull",
                body(app, R"("enabled":true,"auto_deploy":true,"auto_deploy_mode":"custom",)"
                          R"("auto_deploy_commands":["npm ci"," npm run build "])"),
                aliceCookie);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.text("message"), "Auto-Pull enabled for app");
  EXPECT_EQ(r.data().find("enabled_by")->asString().value_or(""), "alice");
  ProjectRecord p = stored();
  EXPECT_TRUE(p.AutoPull);
  EXPECT_EQ(p.AutoPullEnabledBy, "alice");
  EXPECT_EQ(p.AutoDeployMode, "custom");
  // Each command is trimmed and they are joined with newlines: "npm ci" and " npm run build " are
  // stored as two lines without the outer spaces.
  EXPECT_EQ(p.AutoDeployScript, "npm ci\nnpm run build");
  auto ev = events("git.autopull");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev[0].Status, "enabled");
  EXPECT_EQ(ev[0].TriggerType, "api");
  EXPECT_EQ(ev[0].Detail, "Auto-Pull enabled by alice \u00b7 auto-rebuild custom (2 steps)");

  // Auto-deploy off with a mode nobody knows: the mode becomes "auto".
  r = call("PUT", "/api/git/auto-pull", body(app, R"("enabled":true,"auto_deploy":false,"auto_deploy_mode":"later")"),
           aliceCookie);
  EXPECT_EQ(r.status, 200) << r.raw;
  // The same mode "later" is refused in RefusalsOfTheChangeRoute, where auto_deploy is true, so an
  // unknown mode is an error only while auto-deploy is on.
  EXPECT_EQ(stored().AutoDeployMode, "auto");

  r = call("GET", query("/api/git/auto-pull/config", app), "", aliceCookie);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.raw.find("\"notification_to\":\"alice@example.com\"") != std::string::npos, true) << r.raw;
  EXPECT_NE(r.raw.find("\"notification_cc\":[\"root@example.com\"]"), std::string::npos) << r.raw;
  EXPECT_NE(r.raw.find("\"detected_stack\":\"Unknown\""), std::string::npos) << r.raw;
  // The two custom commands saved first are no longer shown, because the second PUT named none and
  // ended in mode "auto".
  EXPECT_NE(r.raw.find("\"auto_deploy_commands\":[]"), std::string::npos) << r.raw;

  // This build: the enabling account's git is refused by the sandbox.
  r = call("POST", "/api/git/auto-pull/run", body(app), aliceCookie);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body.find("success")->asBool().value_or(true), false);
  EXPECT_NE(r.text("error").find("Project terminal requires an OS sandbox; this platform is unsupported"),
            std::string::npos)
      << r.raw;
  // A run that git refused carries an empty list, whereas the paused run in
  // ARunWhileDisabledIsPaused carries null.
  EXPECT_NE(r.raw.find("\"steps\":[]"), std::string::npos) << r.raw;

  // With the stand-in: a dirty tree is a success that changes nothing ...
  setScopedGitCommandFunc(&unconfinedActorGit);
  // One untracked file is enough to make the tree dirty.
  write(app + "/scratch.txt", "x");
  r = call("POST", "/api/git/auto-pull/run", body(app), aliceCookie);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.text("code"), "GIT_WORKTREE_NOT_CLEAN");
  EXPECT_EQ(r.body.find("success")->asBool().value_or(false), true);
  EXPECT_NE(r.raw.find("\"outcome\":\"dirty\""), std::string::npos);
  EXPECT_NE(r.raw.find("\"state\":{"), std::string::npos);
  // Removed before the next run so that the lock file is the only thing in its way.
  std::filesystem::remove(app + "/scratch.txt");
  // ... and lock files answer 409.
  write(app + "/.git/index.lock", "");
  r = call("POST", "/api/git/auto-pull/run", body(app), aliceCookie);
  EXPECT_EQ(r.status, 409) << r.raw;
  EXPECT_EQ(r.text("code"), "GIT_INDEX_LOCKED");
  std::filesystem::remove(app + "/.git/index.lock");

  // The repository state carries the runtime.
  r = call("GET", query("/api/git/state", app), "", aliceCookie);
  EXPECT_NE(r.raw.find("\"auto_pull\":{\"enabled\":true"), std::string::npos) << r.raw;

  r = call("PUT", "/api/git/auto-pull", body(app, R"("enabled":false)"), aliceCookie);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.text("message"), "Auto-Pull disabled for app");
  EXPECT_EQ(r.data().find("paused_reason")->asString().value_or(""), "Auto-Pull is off for this project");
  EXPECT_EQ(stored().AutoPullEnabledBy, "");
  // The first PUT of this test logged "enabled", so finding "disabled" at index 0 shows that
  // events come newest first.
  EXPECT_EQ(events("git.autopull")[0].Status, "disabled");
}

TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(AutoPullAPITest);

}  // namespace
}  // namespace tolvane
