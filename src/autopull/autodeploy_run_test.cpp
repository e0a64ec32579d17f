// Deployments of real git repositories: Compose calls answered by
// fake-docker, custom lines and build-plan commands run through the sandbox
// double (with a stand-in lease, since this build cannot make a real one),
// the commit written to SQLite, and one whole Auto-Pull flow from a push to
// the incident and recovery mails of the test SMTP server.
#include "autopull/autodeploy_run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "access/user_snapshot.h"
#include "autopull/autodeploy_incident.h"
#include "autopull/autodeploy_test_support.h"
#include "autopull/git_autopull_engine.h"
#include "base/text/strings.h"
#include "docker/compose_lock.h"
#include "git/git_exec.h"
#include "git/git_test_support.h"
#include "notify/notifications.h"
#include "notify/operations_events.h"
#include "notify/process_store_test_support.h"
#include "sandbox/sandbox_test_support.h"
#include "sandbox/scoped_git_command.h"
#include "server/operations_registry.h"
#include "store/account_test_support.h"
#include "support/fake_docker.h"
#include "support/smtp_server.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;

// The project name in it matters: the Compose calls checked below carry it as "-p shop".
const std::string kModel = R"({"name":"shop","services":{"web":{"image":"nginx"}}})";

// The default name matches the enabling account that `projectAt` sets, and full terminal access
// lets the custom lines pass their rights check.
User admin(std::string name = "alice") {
  User u = account_testing::account(std::move(name), "admin");
  u.TerminalAccess = "full";
  u.Email = "alice@example.com";
  return u;
}

std::string fixtureGit(const std::string& dir, const std::vector<std::string>& args) {
  return testing::fixtureGitOutput(dir, args);
}

// A repository at `dir` holding `files`; returns its HEAD.
std::string repositoryWith(const std::string& dir, const std::map<std::string, std::string>& files) {
  EXPECT_TRUE(base::fsx::mkdirAll(dir, 0755));
  fixtureGit(dir, {"init", "-q", "-b", "main"});
  // Git refuses to commit without an identity, so the repository gets its own and does not depend
  // on the machine's settings.
  fixtureGit(dir, {"config", "user.name", "T"});
  fixtureGit(dir, {"config", "user.email", "t@example.com"});
  for (const auto& [name, content] : files) {
    // Makes the parent directories first, so a name may hold a path such as "web/package.json".
    EXPECT_TRUE(base::fsx::mkdirAll(std::filesystem::path(dir + "/" + name).parent_path().string(), 0755));
    EXPECT_TRUE(base::fsx::writeFile(dir + "/" + name, content));
  }
  fixtureGit(dir, {"add", "-A"});
  // An empty `files` map still has to yield a commit, since callers need a HEAD to deploy; hence
  // --allow-empty.
  fixtureGit(dir, {"commit", "-q", "--allow-empty", "-m", "start"});
  return fixtureGit(dir, {"rev-parse", "HEAD"});
}

// The ID of 1 suits engines that have no store. Tests that write to SQLite replace it with the ID
// of their row.
ProjectRecord projectAt(const std::string& root, std::string mode, std::string script = {}) {
  ProjectRecord p;
  p.ID = 1;
  p.ProjectName = "shop";
  p.ProjectRootPath = root;
  p.AutoPull = true;
  p.AutoPullEnabledBy = "alice";
  p.AutoDeploy = true;
  p.AutoDeployMode = std::move(mode);
  p.AutoDeployScript = std::move(script);
  return p;
}

// One string for each step, such as "custom step 1 FAILED", so a single comparison checks the
// number, order, names and outcomes of the steps.
std::vector<std::string> stepsOf(const autoDeployResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.Steps) out.push_back(s.Name + " " + s.Status);
  return out;
}

// Every deployment here runs its git as the console's own (the context
// carries no actor); its commands go through the sandbox double.
class DeployRunTest : public test::GitWorkTest {
 protected:
  // Custom lines look up "alice" when they run, so the roles and her account have to be in place
  // before any deployment.
  DeployRunTest() {
    account_testing::loadDefaultRoles();
    replaceUserSnapshot({admin()});
  }
  // The snapshot is shared by the whole process; emptying it keeps the account out of later tests.
  ~DeployRunTest() override { replaceUserSnapshot({}); }

  std::string root(const std::string& name) { return base.path() + "/work/" + name; }
  // Answers the call by which the Compose validation obtains the project's model. Without it a
  // rebuild or repair would have no model to check.
  void renders(const std::string& model = kModel) {
    docker.on({.pattern = "config --format json$", .stdoutText = model});
  }

  testing::FakeDocker docker;
  // Declared before `passThrough`, whose initialiser calls `tools.binDir()`: members are built in
  // the order of their declaration.
  autopull_testing::RecordingTools tools;
  sandbox_testing::ScopedPassThroughSandbox passThrough{testing::FakeDocker::binDir() + "/docker", tools.binDir()};
  autopull_testing::ScopedLeaseStandIn leases;
  autopull_testing::ScopedWakeCounter wakes;
  // Has no store, so a deployment whose steps all succeed still ends "FAILED", with the message
  // about the durable cursor. The table below recognises a completed deployment by that message.
  gitAutoPullEngine engine{nullptr, 5min, 3min, 1h, 1};
};

// Each row gives the files, the policy and the disturbances of one deployment, then the message,
// steps and repair flag it must end with. Together the rows cover all three ways to deploy and the
// ways a repair can end short of a model refusal.
TEST_F(DeployRunTest, ModesChooseHowToDeploy) {
  // The build script gives auto mode something to plan: the last row expects an install and a
  // production build from it.
  const std::string build = R"({"scripts":{"build":"vite build"}})";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string mode, script;
    bool holdLock = false;   // another Compose operation holds the file
    bool startFails = false;
    std::string message;
    std::vector<std::string> steps;
    bool repair = false;
  } cases[] = {
      {"compose mode without a Compose file", {{"package.json", build}}, "compose", "", false, false,
       "Compose mode is enabled but no Compose file was found", {}, false},
      {"custom mode without commands", {}, "custom", " \n", false, false, "custom mode has no commands", {}, false},
      {"a failing first custom line", {}, "custom", "false\ntouch two\ntouch three", false, false,
       "custom step 1 failed", {"custom step 1 FAILED"}, false},
      {"then a Compose project is started again", {{"compose.yaml", "services: {}\n"}}, "custom",
       "false\ntouch two\ntouch three", false, false,
       "custom step 1 failed; existing containers were left running or restarted while this commit remains pending",
       {"custom step 1 FAILED", "start existing Compose containers SUCCESS"}, true},
      {"a failing start", {{"compose.yaml", "services: {}\n"}}, "custom", "false\ntouch two", false, true,
       "custom step 1 failed; automatic repair also failed",
       {"custom step 1 FAILED", "start existing Compose containers FAILED"}, true},
      {"a repair that finds the lock held", {{"compose.yaml", "services: {}\n"}}, "custom", "false", true, false,
       "custom step 1 failed; health watcher will retry after the active Compose operation", {"custom step 1 FAILED"},
       true},
      {"auto with a Compose file and a package.json", {{"compose.yaml", ""}, {"package.json", build}}, "auto", "",
       false, false, "deployment succeeded but its durable cursor could not be saved",
       {"validated Compose rebuild SUCCESS"}, false},
      {"a rebuild that finds the lock held", {{"compose.yaml", ""}}, "compose", "", true, false,
       "another Compose operation is already running; deployment remains pending", {}, false},
      {"auto without a Compose file runs the plan", {{"package.json", build}, {"package-lock.json", "{}"}}, "auto", "",
       false, false, "deployment succeeded but its durable cursor could not be saved",
       {"npm dependency install SUCCESS", "Node.js production build SUCCESS"}, false},
  };
  // Gives each row its own directory, m1 to m9, so no repository or Compose lock is shared between
  // rows.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rules and recorded calls go with each row, so the call count below covers the current
    // deployment alone.
    docker.clearRules();
    docker.clearCalls();
    tools.clear();
    renders();
    // The anchored pattern matches a call that ends in "start", which is the repair's command, and
    // leaves the rebuild alone.
    if (c.startFails) docker.on({.pattern = " start$", .stderrText = "no such container", .exitCode = 1});
    const std::string dir = root("m" + std::to_string(++n));
    const std::string head = repositoryWith(dir, c.files);
    const std::string composeFile = dir + "/compose.yaml";
    if (c.holdLock) {
      // The test holds the lock on the same thread that deploys. The expected refusal thus also
      // shows that the lock cannot be taken twice by one thread.
      ASSERT_TRUE(tryAcquireComposeLock(composeFile));
    }
    autoDeployResult r = engine.runAutoDeploy(base::Context::background(), projectAt(dir, c.mode, c.script), "", head);
    // Freed before the checks, and just in the rows that took it here.
    if (c.holdLock) releaseComposeLock(composeFile);
    // True even for the rows whose steps all succeed, because no commit can be recorded without a
    // store.
    EXPECT_EQ(r.Status, "FAILED");
    EXPECT_EQ(r.Commit, head);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(stepsOf(r), c.steps);
    EXPECT_EQ(r.RepairAttempted, c.repair);
    // The later lines of a failed script never ran.
    EXPECT_FALSE(std::filesystem::exists(dir + "/two"));
    EXPECT_FALSE(std::filesystem::exists(dir + "/three"));
    // With both files present the Compose file decides: no build tool is called, and the rebuild
    // runs once.
    if (c.mode == "auto" && c.files.contains("compose.yaml")) {
      EXPECT_TRUE(tools.calls().empty());
      EXPECT_EQ(docker.countCalls(" up -d --build --remove-orphans$"), 1);
    }
  }
  // The lock is free again after every Compose command.
  EXPECT_TRUE(tryAcquireComposeLock(root("m4") + "/compose.yaml"));
  // The check above took the lock of the fourth row, whose repair ran a start under it, so it has
  // to be given back.
  releaseComposeLock(root("m4") + "/compose.yaml");
  // Failed lines are among the runs counted here, so this also covers a lease closed on the way
  // out of a failure.
  EXPECT_EQ(leases.opened.load(), leases.closed.load());
}

// A rebuild fails and the start after it succeeds, which puts both Compose commands into one
// result. The second half swaps in a model that the policy refuses and expects no command at all.
TEST_F(DeployRunTest, ComposeRebuildAndRepairCalls) {
  // Set so that the checks on the Docker call's environment below have something to find if the
  // variables were passed on.
  env.set("TOLVANE_GIT_USERNAME", "deploy");
  env.set("TOLVANE_GIT_PASSWORD", "pw-7f3k9");
  std::string longOutput;
  // Thirty short lines go over the limit of 20 lines but stay far below 2048 bytes, so the line
  // limit does the cutting.
  for (int i = 1; i <= 30; ++i) longOutput += "line " + std::to_string(i) + "\n";
  renders();
  docker.on({.pattern = " up -d --build --remove-orphans$", .stdoutText = longOutput, .stderrText = "",
             .exitCode = 1});
  // The opposite case: 3000 bytes on one line, where the byte limit does the cutting.
  docker.on({.pattern = " start$", .stdoutText = std::string(3000, 'x')});
  const std::string dir = root("shop");
  const std::string head = repositoryWith(dir, {{"compose.yaml", ""}});
  autoDeployResult r = engine.runAutoDeploy(base::Context::background(), projectAt(dir, "auto"), "", head);
  EXPECT_EQ(r.Message,
            "validated Compose rebuild failed; existing containers were left running or restarted while this commit "
            "remains pending");
  ASSERT_EQ(r.Steps.size(), 2u);
  const AutoDeployStep& up = r.Steps[0];
  EXPECT_EQ(up.Name, "validated Compose rebuild");
  EXPECT_EQ(up.Command, "docker compose up -d --build --remove-orphans");
  EXPECT_EQ(up.Status, "FAILED");
  std::string tail = "\u2026\n";
  for (int i = 11; i <= 30; ++i) tail += "line " + std::to_string(i) + (i < 30 ? "\n" : "");
  EXPECT_EQ(up.Output, tail);
  const AutoDeployStep& start = r.Steps[1];
  EXPECT_EQ(start.Name, "start existing Compose containers");
  EXPECT_EQ(start.Command, "docker compose start");
  EXPECT_EQ(start.Status, "SUCCESS");
  // The mark and its line feed come on top of the 2048 bytes kept.
  EXPECT_EQ(start.Output, "\u2026\n" + std::string(2048, 'x'));
  EXPECT_TRUE(r.RepairAttempted);
  // This wake comes from the repair; a deployment that recorded no commit adds none.
  EXPECT_EQ(wakes.wakes.load(), 1);

  auto call = docker.lastCall(" up ");
  ASSERT_TRUE(call);
  // With "-f -" Compose reads its file from standard input, so the project directory and name have
  // to be given explicitly.
  EXPECT_EQ(call->argv, (std::vector<std::string>{"compose", "-f", "-", "--project-directory", dir, "-p", "shop", "up",
                                                  "-d", "--build", "--remove-orphans"}));
  // The command receives the rendered model that was validated, not the file in the work tree,
  // which is empty here.
  EXPECT_EQ(call->stdinData, kModel);
  EXPECT_EQ(call->dir, dir);
  EXPECT_FALSE(call->hasEnv("TOLVANE_GIT_USERNAME"));
  EXPECT_FALSE(call->hasEnv("TOLVANE_GIT_PASSWORD"));
  auto repair = docker.lastCall(" start$");
  ASSERT_TRUE(repair);
  EXPECT_EQ(repair->argv, (std::vector<std::string>{"compose", "-f", "-", "--project-directory", dir, "-p", "shop",
                                                    "start"}));
  // The repair hands over the same model as the rebuild and differs in its last arguments alone.
  EXPECT_EQ(repair->stdinData, kModel);

  // A model the project policy refuses is never run.
  docker.clearRules();
  // Forgets the rebuild recorded above, which would otherwise spoil the count of zero at the end.
  docker.clearCalls();
  renders(R"({"services":{"web":{"image":"nginx","privileged":true}}})");
  r = engine.runAutoDeploy(base::Context::background(), projectAt(dir, "compose"), "", head);
  EXPECT_EQ(r.Message,
            "Compose rebuild refused by project policy: Docker Privileged requires admin host access (service \"web\")");
  EXPECT_TRUE(r.Steps.empty());
  // A refusal by the policy comes before the rebuild, so nothing has failed that a repair could
  // follow.
  EXPECT_FALSE(r.RepairAttempted);
  EXPECT_EQ(docker.countCalls(" up "), 0);
}

// Every script is a single line, so each row must give exactly one step, even when the line is
// refused before it reaches the sandbox. The rows differ in the account, the lease or what the
// line prints.
TEST_F(DeployRunTest, CustomStepsRunAsTheEnablingAccount) {
  env.set("TOLVANE_GIT_USERNAME", "deploy");
  env.set("TOLVANE_GIT_PASSWORD", "pw-7f3k9");
  // Still enabled and still the enabling account, but with read access, so the refusal comes from
  // the rights check and not from the lookup.
  User reader = admin();
  reader.Role = "developer";
  reader.TerminalAccess = "read";
  const std::string dir = root("shop");
  // Without a Compose file the failing rows trigger no repair, which would add a second step.
  const std::string head = repositoryWith(dir, {});
  struct Case {
    std::string name;
    std::vector<User> users;
    std::string refusal;  // of the lease
    std::string script;
    std::string status, output;
  } cases[] = {
      {"the account was deleted", {}, "", "echo hi", "FAILED", "the account that enabled Auto-Pull is unavailable"},
      {"the account was disabled", {account_testing::account("alice", "admin", false)}, "", "echo hi", "FAILED",
       "the account that enabled Auto-Pull is unavailable"},
      {"Terminal Write was taken away", {reader}, "", "npm run build", "FAILED",
       "command is no longer allowed: custom rebuilds require Terminal Write or Full access"},
      {"the lease fails", {admin()}, "no lease today", "echo hi", "FAILED", "no lease today"},
      {"the git password is masked", {admin()}, "", "echo token pw-7f3k9", "SUCCESS", "token ***"},
      {"the sandbox's environment", {admin()}, "", "echo \"$HOME $TOLVANE_GIT_PASSWORD\"", "SUCCESS", dir},
      {"a failing line without output", {admin()}, "", "exit 3", "FAILED", "exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty list removes "alice" altogether, which the first row needs; the second row has her
    // present but disabled.
    replaceUserSnapshot(c.users);
    // The reason given to the lease has to come back unchanged as the step's output. An empty one
    // lets the lease open.
    leases.refusal = c.refusal;
    autoDeployResult r =
        engine.runAutoDeploy(base::Context::background(), projectAt(dir, "custom", c.script), "", head);
    ASSERT_EQ(r.Steps.size(), 1u);
    EXPECT_EQ(r.Steps[0].Name, "custom step 1");
    // The step shows the line as it was entered, including when it was refused.
    EXPECT_EQ(r.Steps[0].Command, c.script);
    EXPECT_EQ(r.Steps[0].Status, c.status);
    // In the environment row HOME is the project root and the password variable expands to
    // nothing. The line prints the directory and a blank, and the trim leaves the directory.
    EXPECT_EQ(r.Steps[0].Output, c.output);
  }
  leases.refusal.clear();
  replaceUserSnapshot({admin()});
  EXPECT_EQ(leases.opened.load(), leases.closed.load());

  // Build-plan words are quoted for the shell, never read by it.
  AutoDeployStep quoted = runAutoDeploySandboxCommand(base::Context::background(), "quoted",
                                                      {"printf", "%s|", "it's", "$HOME", "a b"}, projectAt(dir, "auto"));
  // The shown form has lost the word boundaries, so it is not what the shell was given.
  EXPECT_EQ(quoted.Command, "printf %s| it's $HOME a b");
  EXPECT_EQ(quoted.Status, "SUCCESS");
  // printf repeats its format for each argument, so three bars mean three arguments: "a b" stayed
  // one word and $HOME was not expanded.
  EXPECT_EQ(quoted.Output, "it's|$HOME|a b|");
}

// The context's deadline falls into the first of two lines. That line must fail, the second must
// not start, and the lease must still be closed.
TEST_F(DeployRunTest, TheDeployScopeEndsARunningLine) {
  const std::string dir = root("slow");
  const std::string head = repositoryWith(dir, {});
  // One second against a sleep of sixty: if the deadline did not reach the process, the test would
  // take a minute and go on to the second line.
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 1s);
  base::Defer end(cancel);
  autoDeployResult r = engine.runAutoDeploy(ctx, projectAt(dir, "custom", "sleep 60\ntouch next"), "", head);
  ASSERT_EQ(r.Steps.size(), 1u);
  EXPECT_EQ(r.Steps[0].Status, "FAILED");
  // The wording depends on how the process was ended, so the test asks just for some reason.
  EXPECT_FALSE(r.Steps[0].Output.empty());
  // A line ended by the deadline reads like any other failed line in the message; the reason is in
  // the step's output.
  EXPECT_EQ(r.Message, "custom step 1 failed");
  EXPECT_FALSE(std::filesystem::exists(dir + "/next"));
  // The ended run has to give its lease back too, although its context was already over.
  EXPECT_EQ(leases.opened.load(), leases.closed.load());
}

// Unlike the fixture above, this test sets up no pass-through sandbox. Git on behalf of an account
// therefore meets the real one, which refuses on this platform, and the deployment ends before its
// custom line.
TEST(DeployRunPlatform, ThisBuildStopsAtTheChangeListing) {
  // The console installs the lease's Docker proxy at start-up; the sandbox
  // then refuses the command the lease was made for.
  sandbox_testing::ScopedDockerProxyStandIn dockerProxy;
  ScopedEnv env;
  testing::TempDir base;
  test::isolateGitEnvironment(env, base.path());
  account_testing::loadDefaultRoles();
  installScopedOperationsGitCommand();
  const std::string dir = base.path() + "/app";
  const std::string head = repositoryWith(dir, {{"package.json", "{}"}});
  ProjectRecord p = projectAt(dir, "custom", "echo hi");
  User alice = admin();
  // The account is given the project's repository, so that missing access to it is not what stops
  // the run.
  alice.Repositories.push_back(p.repositoryConfig());
  replaceUserSnapshot({alice});
  // Created after the repository was built, so the fixture's own git commands are not among those
  // it could record.
  testing::RecordingGit recording;
  // The actor makes the difference to the other tests: with it, the change listing runs git for
  // "alice" and not as the console.
  const base::Context ctx = withOperationsActor(base::Context::background(),
                                                operationsActor{"alice", operationsGeneration("alice"), true, true});
  gitAutoPullEngine engine{nullptr, 5min, 3min, 1h, 1};
  // Both a missing previous commit and one equal to the new commit need git to list the changes,
  // so both end in the same refusal.
  for (const std::string& previous : {std::string(), head}) {
    autoDeployResult r = engine.runAutoDeploy(ctx, p, previous, head);
    EXPECT_EQ(r.Status, "FAILED");
    EXPECT_EQ(r.Message, "compare deployment commits: Project terminal requires an OS sandbox; this platform is unsupported");
    EXPECT_TRUE(r.Steps.empty());
    // Known although the run failed, because the stack is detected before the commits are
    // compared.
    EXPECT_EQ(r.DetectedStack, "Node.js");
  }
  // The refusal comes before a process exists, so no git was started at all.
  EXPECT_FALSE(recording.started());
  replaceUserSnapshot({});
}

TEST(SummarizeDeployOutput, RedactsTrimsAndCuts) {
  // The password is masked because it is the configured one, not because of how it looks.
  ScopedEnv env{{"TOLVANE_GIT_USERNAME", "deploy"}, {"TOLVANE_GIT_PASSWORD", "pw-7f3k9"}};
  // White space alone counts as empty and gets no cut mark.
  EXPECT_EQ(summarizeDeployOutput(" \n\t"), "");
  EXPECT_EQ(summarizeDeployOutput("\n ok pw-7f3k9 \n"), "ok ***");
  // Below both limits the text stays whole apart from the trimmed line feed.
  EXPECT_EQ(summarizeDeployOutput("a\nb\n"), "a\nb");
}

// The commit write, in SQLite.
class DeploySuccessTest : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base set-up can skip or fail without ending this function, and the store may then be
    // missing.
    if (IsSkipped() || HasFatalFailure()) return;
    test::isolateGitEnvironment(env, base.path());
    replaceUserSnapshot({admin()});
    // The row has to exist before a deployment, since recording a commit updates a project and
    // does not create one.
    auto id = store->CreateProject(ctx, RepositoryConfig{"https://git.example.com/shop.git", "main",
                                                         base.path() + "/shop", "shop", {}});
    ASSERT_TRUE(id.has_value()) << id.error().message();
    projectID = *id;
  }
  void TearDown() override {
    replaceUserSnapshot({});
    StoreTest::TearDown();
  }

  ScopedEnv env;
  testing::TempDir base;
  testing::FakeDocker docker;
  sandbox_testing::ScopedPassThroughSandbox passThrough{testing::FakeDocker::binDir() + "/docker"};
  autopull_testing::ScopedLeaseStandIn leases;
  autopull_testing::ScopedWakeCounter wakes;
  int64_t projectID = 0;
};

// Four deployments of one repository: a Compose rebuild and a custom line that are both recorded,
// then one whose row does not exist and one without a store. The last two have good steps and must
// still fail.
TEST_P(DeploySuccessTest, RecordsTheCommitAndWakesTheSupervisor) {
  docker.on({.pattern = "config --format json$", .stdoutText = kModel});
  const std::string dir = base.path() + "/shop";
  // The previous commit of the first deployment. Files that stay the same after it, such as
  // README, must not be listed as changed.
  const std::string first = repositoryWith(dir, {{"compose.yaml", ""}, {"package.json", "{}"}, {"README", "x"}});
  // This change to package.json is what the message later reports as refreshed Node.js
  // dependencies.
  ASSERT_TRUE(base::fsx::writeFile(dir + "/package.json", R"({"name":"shop"})"));
  fixtureGit(dir, {"commit", "-q", "-am", "deps"});
  // Tags stand for commits whose names the test chooses.
  fixtureGit(dir, {"tag", "3f9a0c1d2e4b"});
  // Both tags name the same commit, so the deployments from one to the other find no changed
  // files.
  fixtureGit(dir, {"tag", "v7"});

  gitAutoPullEngine engine{store.get(), 5min, 3min, 1h, 1};
  ProjectRecord p = projectAt(dir, "auto");
  // Points the record at the row created in the set-up, where the commit is to be written.
  p.ID = projectID;
  autoDeployResult r = engine.runAutoDeploy(base::Context::background(), p, first, "3f9a0c1d2e4b");
  EXPECT_EQ(r.Status, "SUCCESS");
  // The tag has twelve characters and the message shows the first ten.
  EXPECT_EQ(r.Message, "Compose + Node.js deployed at 3f9a0c1d2e; refreshed Node.js dependencies");
  EXPECT_EQ(r.ChangedFiles, std::vector<std::string>{"package.json"});
  EXPECT_EQ(stepsOf(r), std::vector<std::string>{"validated Compose rebuild SUCCESS"});
  EXPECT_EQ(wakes.wakes.load(), 1);
  auto stored = store->GetProject(ctx, projectID);
  ASSERT_TRUE(stored.has_value());
  // The store keeps the name whole, unlike the message.
  EXPECT_EQ(stored->AutoDeployLastCommit, "3f9a0c1d2e4b");

  // A short commit is shown whole, and a custom deployment of a Compose
  // project wakes the supervisor too.
  p.AutoDeployMode = "custom";
  p.AutoDeployScript = "true";
  r = engine.runAutoDeploy(base::Context::background(), p, "3f9a0c1d2e4b", "v7");
  EXPECT_EQ(r.Status, "SUCCESS");
  // No files changed between the two tags, so the part about refreshed dependencies is missing.
  EXPECT_EQ(r.Message, "Compose + Node.js deployed at v7");
  EXPECT_EQ(wakes.wakes.load(), 2);

  // A write that fails (no such row) leaves the deployment failed although
  // its step succeeded, and wakes nobody.
  p.ID = projectID + 100;
  // No project has this ID, so the line runs well and the write after it fails.
  r = engine.runAutoDeploy(base::Context::background(), p, "3f9a0c1d2e4b", "v7");
  EXPECT_EQ(r.Status, "FAILED");
  // Only the start is compared, as the rest is the store's own error text.
  EXPECT_TRUE(r.Message.starts_with("deployment succeeded but saving its commit failed: ")) << r.Message;
  ASSERT_EQ(r.Steps.size(), 1u);
  EXPECT_EQ(r.Steps[0].Status, "SUCCESS");
  EXPECT_EQ(wakes.wakes.load(), 2);
  stored = store->GetProject(ctx, projectID);
  ASSERT_TRUE(stored.has_value());
  // The failed write left the real row at the commit of the second deployment.
  EXPECT_EQ(stored->AutoDeployLastCommit, "v7");

  gitAutoPullEngine storeless{nullptr, 5min, 3min, 1h, 1};
  // Back to a valid ID, so the missing store is the one reason left for the failure.
  p.ID = projectID;
  r = storeless.runAutoDeploy(base::Context::background(), p, "3f9a0c1d2e4b", "v7");
  EXPECT_EQ(r.Status, "FAILED");
  EXPECT_EQ(r.Message, "deployment succeeded but its durable cursor could not be saved");
}

INSTANTIATE_TEST_SUITE_P(SQLite, DeploySuccessTest, ::testing::Values(base::sql::Driver::SQLite),
                         test::driverParamName);

// Runs the enabling account's git unconfined.
std::optional<PreparedGitCommand> unconfinedActorGit(const base::Context& ctx, std::string_view dir,
                                                     const std::vector<std::string>& args) {
  const operationsActor* actor = operationsActorFrom(ctx);
  // Git calls that carry no actor get no command from here.
  if (actor == nullptr) return std::nullopt;
  return autopull_testing::unconfinedGit(*actor, ctx, dir, args);
}

// From a push to the deployment, its event and its mails.
class DeployFlowTest : public test::ProcessStoreTest {
 protected:
  void SetUp() override {
    ProcessStoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Held in an optional so that the tear-down can end it at a chosen moment, before the
    // configuration is read again.
    env.emplace();
    test::isolateGitEnvironment(*env, base.path());
    test::setGitOperationSettings(*env);
    // The server has to run before its host and port can go into the environment.
    smtp = std::make_unique<testing::SMTPServer>();
    env->set("TOLVANE_APP_NAME", "Ops");
    env->set("TOLVANE_ADMIN_EMAIL", "");
    env->set("TOLVANE_SMTP_HOST", smtp->host());
    env->set("TOLVANE_SMTP_PORT", std::to_string(smtp->port()));
    env->set("TOLVANE_SMTP_USERNAME", "mailer@example.com");
    env->set("TOLVANE_SMTP_PASSWORD", "s3cret");
    // Reads the variables set above, so each of them must be in place by now.
    ASSERT_TRUE(loadEnvironmentConfig().has_value());
    replaceUserSnapshot({admin()});
    // The sandboxed git of an account is refused on this platform, as the platform test shows. The
    // whole flow needs a git that runs.
    setScopedGitCommandFunc(&unconfinedActorGit);
    // Lets notifications still under way finish before the test starts counting its own.
    pendingNotifications.wait(base::Context::background());
  }
  void TearDown() override {
    // Notifications may still need the store and the mail server, so they finish before either
    // goes away.
    pendingNotifications.wait(base::Context::background());
    installScopedOperationsGitCommand();
    replaceUserSnapshot({});
    // The environment is put back first and the configuration loaded after it; the other way round
    // the test's mail settings would stay loaded.
    env.reset();
    (void)loadEnvironmentConfig();
    ProcessStoreTest::TearDown();
  }
  // Commits deploy.sh with `script` from a second clone and pushes it.
  std::string push(const std::string& script) {
    const std::string other = base.path() + "/other";
    // Cloned on the first push and used again later, so each commit follows the one before and the
    // push is a plain fast-forward.
    if (!std::filesystem::exists(other)) fixtureGit(base.path(), {"clone", "-q", remote, other});
    fixtureGit(other, {"config", "user.name", "T"});
    fixtureGit(other, {"config", "user.email", "t@example.com"});
    EXPECT_TRUE(base::fsx::writeFile(other + "/deploy.sh", script));
    fixtureGit(other, {"add", "-A"});
    fixtureGit(other, {"commit", "-q", "-m", "deploy"});
    fixtureGit(other, {"push", "-q", "origin", "main"});
    // Callers compare this hash with the deployed and pending commits.
    return fixtureGit(other, {"rev-parse", "HEAD"});
  }
  // Gives the subjects of all mails since the test began, so a later check lists the earlier mails
  // again.
  std::vector<std::string> subjects() {
    // Mails are sent in the background, and reading the list without waiting could miss the
    // latest.
    pendingNotifications.wait(base::Context::background());
    std::vector<std::string> out;
    for (const auto& m : smtp->messages()) {
      const auto at = m.data.find("Subject: ");
      // "Subject: " is nine characters long. For "Subject: [Ops] x" at position 0 the line ends at
      // 16, and 16 - 0 - 9 = 7 characters remain: "[Ops] x".
      out.push_back(at == std::string::npos ? "" : m.data.substr(at + 9, m.data.find_first_of("\r\n", at) - at - 9));
    }
    return out;
  }

  std::optional<ScopedEnv> env;
  testing::TempDir base;
  std::string remote;
  std::unique_ptr<testing::SMTPServer> smtp;
  sandbox_testing::ScopedPassThroughSandbox passThrough;
  autopull_testing::ScopedLeaseStandIn leases;
};

// Takes one project through a good deployment, an idle cycle, a failed deployment, the back-off
// and the recovery. After the steps it compares the stored commit, the runtime view and the mails
// sent so far.
TEST_P(DeployFlowTest, PushDeployFailRecover) {
  remote = base.path() + "/remotes/shop.git";
  testing::makeBareRepository(remote, {"main"});
  const std::string dir = base.path() + "/work/shop";
  ASSERT_TRUE(base::fsx::mkdirAll(base.path() + "/work", 0755));
  fixtureGit(base.path(), {"clone", "-q", remote, dir});
  auto id = store->CreateProject(ctx, RepositoryConfig{remote, "main", dir, "shop", {}});
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // The project runs whatever deploy.sh the pushed commit holds, so each push decides whether its
  // own deployment succeeds.
  ASSERT_TRUE(store->UpdateProjectAutoPullSetup(ctx, *id, "alice", true, "custom", "sh deploy.sh").has_value());
  // Each cycle gets the record as stored now; one read earlier would still carry the old deployed
  // commit.
  const auto load = [&] {
    auto p = store->GetProject(ctx, *id);
    EXPECT_TRUE(p.has_value());
    return p.value_or(ProjectRecord{});
  };

  // Guards the test's clock, so the engine's reading and the change below cannot overlap,
  // whichever thread asks for the time.
  std::mutex clockMu;
  auto clock = std::chrono::system_clock::now();
  gitAutoPullEngine engine{store.get(), 5min, 3min, 1h, 1};
  engine.now = [&] {
    std::lock_guard lock(clockMu);
    return clock;
  };
  const auto bg = base::Context::background();

  // The script leaves the commit it deployed where the work tree ignores it.
  const std::string pushed = push("git rev-parse HEAD > .git/deployed\n");
  autoPullRun run = engine.runProject(bg, "schedule", "", load());
  EXPECT_EQ(run.Outcome, "updated") << run.Message;
  ASSERT_TRUE(run.Deployment.has_value());
  const autoDeployResult& deployed = *run.Deployment;
  EXPECT_EQ(deployed.Status, "SUCCESS") << deployed.Message;
  EXPECT_EQ(deployed.Message, "Unknown deployed at " + pushed.substr(0, 10));
  EXPECT_EQ(deployed.ChangedFiles, std::vector<std::string>{"deploy.sh"});
  // The script saw the pushed commit as HEAD, which shows that the work tree was updated before
  // the deployment ran.
  EXPECT_EQ(base::text::trimSpace(base::fsx::readFile(dir + "/.git/deployed").value_or("")), pushed);
  EXPECT_EQ(engine.Runtime(load()).auto_deploy.last_deployed_commit, pushed);
  EXPECT_EQ(load().AutoDeployLastCommit, pushed);
  // The event is recorded in the background, so the query below has to wait for it.
  pendingNotifications.wait(bg);
  auto events = ListOperationsEvents(ctx, *store, {.EventType = "git.autodeploy"});
  ASSERT_TRUE(events.has_value()) << events.error().message();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Status, "SUCCESS");
  EXPECT_EQ((*events)[0].Command, "sh deploy.sh");
  // The deployment had a single step, so the event's duration equals that step's.
  EXPECT_EQ((*events)[0].DurationMs, deployed.Steps.at(0).Duration);
  EXPECT_EQ((*events)[0].Detail, deployed.Message);

  // The next cycle finds nothing to deploy.
  run = engine.runProject(bg, "schedule", "", load());
  EXPECT_EQ(run.Outcome, "up_to_date") << run.Message;
  // The recorded commit is already the newest, so the run carries no deployment at all.
  EXPECT_FALSE(run.Deployment.has_value());

  // A failing script keeps its commit pending and mails one incident.
  const std::string broken = push("exit 3\n");
  run = engine.runProject(bg, "schedule", "", load());
  EXPECT_EQ(run.Outcome, "deploy_failed") << run.Message;
  ASSERT_TRUE(run.Deployment.has_value());
  EXPECT_EQ(run.Deployment->Message, "custom step 1 failed");
  EXPECT_EQ(engine.Runtime(load()).auto_deploy.pending_commit, broken);
  // The failure leaves the last good commit in the store while the new one is pending.
  EXPECT_EQ(load().AutoDeployLastCommit, pushed);
  // One mail in all: the successful deployment before sent none.
  EXPECT_EQ(subjects(), std::vector<std::string>{"[Ops] shop Auto-Deploy FAILED"});

  // The back-off holds the project until the clock has passed it.
  const std::string fixed = push("true\n");
  // A commit that would deploy well is already waiting, yet the back-off after the failure still
  // holds the project.
  run = engine.runProject(bg, "schedule", "", load());
  EXPECT_EQ(run.Outcome, "backoff");
  {
    std::lock_guard lock(clockMu);
    // Moving the clock by hand passes the back-off without any real waiting.
    clock += 6min;
  }
  run = engine.runProject(bg, "schedule", "", load());
  EXPECT_EQ(run.Outcome, "updated") << run.Message;
  ASSERT_TRUE(run.Deployment.has_value());
  EXPECT_EQ(run.Deployment->Status, "SUCCESS") << run.Deployment->Message;
  // The recovery deploys the newest commit directly; the broken one between is passed over.
  EXPECT_EQ(load().AutoDeployLastCommit, fixed);
  EXPECT_TRUE(engine.Runtime(load()).auto_deploy.pending_commit.empty());
  // The recovery mail follows the incident, and the list still begins with the failure because it
  // covers the whole test.
  EXPECT_EQ(subjects(), (std::vector<std::string>{"[Ops] shop Auto-Deploy FAILED", "[Ops] shop Auto-Deploy RECOVERED"}));
  EXPECT_EQ(leases.opened.load(), leases.closed.load());
}

INSTANTIATE_TEST_SUITE_P(SQLite, DeployFlowTest, ::testing::Values(base::sql::Driver::SQLite), test::driverParamName);

}  // namespace
}  // namespace tolvane
