// Attempts against real git: bare remotes reached by path, a second clone
// that pushes, an endpoint that refuses credentials. The enabling account's
// git is confined by the sandbox; here a stand-in at the git engine's seam
// runs it unconfined (hardened as the actor asks) so that the git steps can
// be seen, and one case keeps this build's own refusal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "access/user_snapshot.h"
#include "autopull/autodeploy_incident.h"
#include "autopull/autodeploy_test_support.h"
#include "autopull/git_autopull_engine.h"
#include "git/git_exec.h"
#include "git/git_operations.h"
#include "git/git_test_support.h"
#include "notify/notifications.h"
#include "sandbox/sandbox_test_support.h"
#include "sandbox/scoped_git_command.h"
#include "server/operations_registry.h"
#include "store/account_test_support.h"
#include "support/git_fixtures.h"

namespace tolvane {
namespace {

std::mutex gSeenMu;
// Not cleared between tests, so a check over it may also see actors that an earlier test in the
// same process recorded.
std::vector<operationsActor> gSeen;

// Runs the actor's git unconfined (`autopull_testing::unconfinedGit`) and
// remembers the actor.
std::optional<PreparedGitCommand> unconfinedActorGit(const base::Context& ctx, std::string_view dir,
                                                     const std::vector<std::string>& args) {
  const operationsActor* actor = operationsActorFrom(ctx);
  if (actor == nullptr) return std::nullopt;
  {
    std::lock_guard lock(gSeenMu);
    gSeen.push_back(*actor);
  }
  return autopull_testing::unconfinedGit(*actor, ctx, dir, args);
}

// Makes alice the sole known account, routes the actor's git to unconfinedActorGit and silences
// mail, then undoes this in the destructor. The tests call attempt or runProject directly and
// never start(), so no cycle runs behind them: the wake inside SetPolicy merely sets a flag.
class AttemptTest : public test::GitWorkTest {
 protected:
  AttemptTest() {
    account_testing::loadDefaultRoles();
    User alice = account_testing::account("alice", "admin");
    alice.Email = "alice@example.com";
    replaceUserSnapshot({alice});
    setScopedGitCommandFunc(&unconfinedActorGit);
    pendingNotifications.wait(base::Context::background());  // nothing of another test's still on its way
    saved = autoDeployMailSender;
    // Accepts whatever arguments it is called with and reports success, so an alert raised by a
    // failing deployment sends no mail through this hook.
    autoDeployMailSender = [](auto&&...) -> base::Result<> { return {}; };
  }
  ~AttemptTest() override {
    installScopedOperationsGitCommand();
    // Must come before the sender is put back: a notification still on its way would otherwise
    // reach the saved sender instead of the silent one.
    pendingNotifications.wait(base::Context::background());
    autoDeployMailSender = saved;
    replaceUserSnapshot({});
  }

  // Projects of one test may share this ID, because the engine's states are keyed by the cleaned
  // root path.
  ProjectRecord projectAt(const std::string& dir, const std::string& repo) {
    ProjectRecord p;
    p.ID = 1;
    p.ProjectName = "app";
    p.ProjectRootPath = dir;
    p.GitRepo = repo;
    p.AutoPull = true;
    p.AutoPullEnabledBy = "alice";
    return p;
  }
  // A second clone of the remote that commits and pushes one change.
  std::string pushFromElsewhere(const std::string& name, const std::string& file) {
    // Two pushes to one remote, such as feature.txt and second.txt to shop, get separate
    // directories this way. Each fresh clone starts at the remote's current main, which lets the
    // plain push fast-forward.
    const std::string other = base.path() + "/other-" + name + "-" + file;
    git(base.path(), {"clone", "-q", remote(name), other});
    commit(other, file, "remote change\n", "remote " + file);
    git(other, {"push", "-q", "origin", "main"});
    return git(other, {"rev-parse", "HEAD"});
  }

  // No store is given, so a cycle would return at once. Five minutes lies above the 30-second
  // floor and the one-hour backoff cap above the interval, so the constructor's clamps leave them
  // as written.
  gitAutoPullEngine engine{nullptr, std::chrono::minutes(5), std::chrono::minutes(3), std::chrono::hours(1), 2};
  AutoDeployMailSender saved;
};

// Each row gets its own remote and clone, alters them in setup and compares one attempt field by
// field. Messages are compared whole, so a new wording in the engine has to be repeated here.
TEST_F(AttemptTest, OutcomesOfTheGitSteps) {
  struct Case {
    std::string name;
    // Prepares the clone at `dir` (of remote `name`); may change the project.
    std::function<void(const std::string& dir, const std::string& name, ProjectRecord& p)> setup;
    std::string outcome, status, code, message;
    // Tells an empty list from no list: 0 where a check refuses before a step is recorded, 1 where
    // the attempt got as far as asking the remote, no value for the repository held by another
    // operation.
    std::optional<size_t> steps;  // none: null
  };
  const auto noop = [](const std::string&, const std::string&, ProjectRecord&) {};
  // The busy row's setup returns before its attempt begins, so the release is parked here to keep
  // the lock held until after the loop.
  std::vector<GitLockRelease> held;
  std::vector<Case> cases = {
      {"up to date", noop, "up_to_date", "SUCCESS", "", "main is up to date with origin/main", 1},
      {"ahead by two",
       [&](const std::string& dir, const std::string&, ProjectRecord&) {
         commit(dir, "a.txt", "a\n", "a");
         commit(dir, "b.txt", "b\n", "b");
       },
       "up_to_date", "SUCCESS", "", "main is up to date with origin/main (2 commits ahead, not pushed)", 1},
      {"diverged",
       [&](const std::string& dir, const std::string& name, ProjectRecord&) {
         // One commit on each side, touching different files, so a merge would be free of
         // conflicts and the refusal rests on the histories having split.
         commit(dir, "local.txt", "l\n", "local");
         pushFromElsewhere(name, "remote.txt");
       },
       "diverged", "SKIPPED", "",
       "main has diverged from origin/main (1 commit ahead, 1 commit behind); reconcile it with the sync assistant", 1},
      {"dirty", [&](const std::string& dir, const std::string&, ProjectRecord&) { write(dir + "/new.txt", "x"); },
       "dirty", "SKIPPED", "GIT_WORKTREE_NOT_CLEAN",
       "the working tree has 1 local change; commit or stash before Auto-Pull can update it", 0},
      {"detached", [&](const std::string& dir, const std::string&, ProjectRecord&) { git(dir, {"checkout", "-q", "--detach"}); },
       "no_upstream", "SKIPPED", "GIT_DETACHED_HEAD", "HEAD is detached; check out a branch first", 0},
      {"no upstream", [&](const std::string& dir, const std::string&, ProjectRecord&) { git(dir, {"checkout", "-q", "-b", "topic"}); },
       "no_upstream", "SKIPPED", "GIT_UPSTREAM_MISSING",
       "branch topic tracks no upstream; push it with --set-upstream first", 0},
      {"a local upstream",
       [&](const std::string& dir, const std::string&, ProjectRecord&) {
         // Tracking a local branch makes git store "." as the branch's remote, so an upstream
         // exists but there is nothing to fetch from; the code matches the row above while the
         // message differs.
         git(dir, {"checkout", "-q", "-b", "topic", "--track", "main"});
       },
       "no_upstream", "SKIPPED", "GIT_UPSTREAM_MISSING", "branch topic has no fetchable upstream remote", 0},
      {"a remote named like an option",
       [&](const std::string& dir, const std::string& name, ProjectRecord&) {
         // A name starting with a dash could be read as an option on git's command line. It is
         // written straight into the configuration, together with a refspec that maps to
         // refs/remotes/-x.
         git(dir, {"config", "remote.-x.url", remote(name)});
         git(dir, {"config", "remote.-x.fetch", "+refs/heads/*:refs/remotes/-x/*"});
         git(dir, {"config", "branch.main.remote", "-x"});
         // Gives main a resolvable upstream under the odd remote; without this ref the row could
         // end as a missing upstream before the name is judged.
         git(dir, {"update-ref", "refs/remotes/-x/main", "HEAD"});
       },
       "remote_mismatch", "SKIPPED", "GIT_REMOTE_MISMATCH",
       "the tracked remote or upstream name is unsafe; Auto-Pull refused to use it", 0},
      {"another repository",
       [&](const std::string&, const std::string&, ProjectRecord& p) { p.GitRepo = base.path() + "/elsewhere.git"; },
       "remote_mismatch", "SKIPPED", "GIT_REMOTE_MISMATCH",
       "the tracked remote does not match the project's configured repository URL; Auto-Pull refused to use it", 0},
      {"no configured repository", [&](const std::string&, const std::string&, ProjectRecord& p) { p.GitRepo = " "; },
       "remote_mismatch", "SKIPPED", "GIT_REMOTE_MISMATCH",
       "the tracked remote does not match the project's configured repository URL; Auto-Pull refused to use it", 0},
      {"scp-like remote",
       [&](const std::string& dir, const std::string&, ProjectRecord& p) {
         // Remote and project record are set to the same address, so the repository comparison has
         // nothing to object to and the refusal is about the transport.
         git(dir, {"remote", "set-url", "origin", "git@example.com:team/app.git"});
         p.GitRepo = "git@example.com:team/app.git";
       },
       "remote_mismatch", "SKIPPED", "GIT_AUTH_UNSUPPORTED",
       "Auto-Pull requires an HTTPS remote so credentials can stay inside the project proxy", 0},
      {"git:// remote",
       [&](const std::string& dir, const std::string&, ProjectRecord& p) {
         git(dir, {"remote", "set-url", "origin", "git://127.0.0.1:1/app.git"});
         p.GitRepo = "git://127.0.0.1:1/app";
       },
       "remote_mismatch", "SKIPPED", "GIT_AUTH_UNSUPPORTED",
       "Auto-Pull requires an HTTPS remote so credentials can stay inside the project proxy", 0},
      {"a stale index.lock",
       [&](const std::string& dir, const std::string&, ProjectRecord&) {
         write(dir + "/.git/index.lock", "");
         age(dir + "/.git/index.lock", std::chrono::hours(1));
       },
       "locked", "FAILED", "GIT_INDEX_LOCKED",
       "a stale Git lock file is blocking the repository (no git process holds it); clear stale locks and retry", 0},
      {"a merge in progress",
       [&](const std::string& dir, const std::string&, ProjectRecord&) {
         git(dir, {"checkout", "-q", "-b", "side"});
         commit(dir, "app.txt", "side\n", "side");
         git(dir, {"checkout", "-q", "main"});
         commit(dir, "app.txt", "main\n", "main");
         // Both branches changed app.txt from the same base, so the merge stops on a conflict and
         // leaves MERGE_HEAD behind, which marks the operation as unfinished.
         EXPECT_FALSE(gitMayFail(dir, {"merge", "-q", "side"}));
       },
       "in_progress", "SKIPPED", "GIT_OPERATION_IN_PROGRESS", "a git merge is in progress; finish or abort it first",
       0},
      {"conflicts left behind",
       [&](const std::string& dir, const std::string&, ProjectRecord&) {
         git(dir, {"checkout", "-q", "-b", "side"});
         commit(dir, "app.txt", "side\n", "side");
         git(dir, {"checkout", "-q", "main"});
         commit(dir, "app.txt", "main\n", "main");
         EXPECT_FALSE(gitMayFail(dir, {"merge", "-q", "side"}));
         // Without MERGE_HEAD git no longer sees a merge in progress, but the index keeps its
         // unmerged entry for app.txt; that separates GIT_MERGE_CONFLICT from the row above.
         std::filesystem::remove(dir + "/.git/MERGE_HEAD");
       },
       "in_progress", "SKIPPED", "GIT_MERGE_CONFLICT", "1 conflicted file unresolved; resolve them first", 0},
      {"another git operation holds the repository",
       [&](const std::string& dir, const std::string&, ProjectRecord&) {
         auto release = acquireGitRepositoryLock(dir);
         ASSERT_TRUE(release.has_value());
         held.push_back(std::move(*release));
       },
       "busy", "SKIPPED", "GIT_BUSY", "another Git operation is running for this project", std::nullopt},
  };
  int n = 0;
  for (auto& c : cases) {
    const std::string name = "app" + std::to_string(n++);
    const std::string dir = cloneOf(name);
    ProjectRecord p = projectAt(dir, remote(name));
    c.setup(dir, name, p);
    autoPullRun run = engine.attempt(base::Context::background(), p);
    EXPECT_EQ(run.Outcome, c.outcome) << c.name << ": " << run.Message;
    EXPECT_EQ(run.Status, c.status) << c.name;
    EXPECT_EQ(run.Code, c.code) << c.name;
    EXPECT_EQ(run.Message, c.message) << c.name;
    EXPECT_EQ(run.Steps.has_value(), c.steps.has_value()) << c.name;
    if (run.Steps && c.steps) {
      EXPECT_EQ(run.Steps->size(), *c.steps) << c.name;
    }
  }
  for (auto& release : held) release();
  std::lock_guard lock(gSeenMu);
  // Keeps the loop below from passing with nothing to look at. The loop shows that the actor is
  // the account in AutoPullEnabledBy, with forced sandboxing and hardened configuration asked for.
  ASSERT_FALSE(gSeen.empty());
  for (const auto& actor : gSeen) {
    EXPECT_EQ(actor.username, "alice");
    EXPECT_TRUE(actor.forceSandbox);
    EXPECT_TRUE(actor.hardenGitConfig);
  }
}

// Reaching auth_rejected is itself the proof that both spellings were taken for one repository:
// had they been judged different, the run would have ended as remote_mismatch with an empty step
// list.
TEST_F(AttemptTest, RemoteSpellingsAndRejectedCredentials) {
  testing::GitAuthRecordingEndpoint endpoint;
  const std::string dir = cloneOf("app");
  git(dir, {"remote", "set-url", "origin", endpoint.url("/team/app.git", "localhost")});
  // Host case, a trailing ".git" and slashes do not make another repository.
  ProjectRecord p = projectAt(dir, endpoint.url("/team/app", "LOCALHOST") + "/");
  autoPullRun run = engine.attempt(base::Context::background(), p);
  EXPECT_EQ(run.Outcome, "auth_rejected") << run.Message;
  EXPECT_EQ(run.Status, "FAILED");
  EXPECT_TRUE(run.Code.starts_with("GIT_AUTH_")) << run.Code;
  ASSERT_TRUE(run.Steps.has_value());
  ASSERT_EQ(run.Steps->size(), 1u);
  EXPECT_EQ((*run.Steps)[0].Command, "git fetch --prune origin");
  EXPECT_FALSE(endpoint.authorizations().empty());
}

// Takes one engine through four runs: pull and deploy, nothing to do, pull with a failing
// deployment, then a retry. Each later run relies on what the engine remembered, so their order
// matters.
TEST_F(AttemptTest, FastForwardAndDeployment) {
  const std::string dir = cloneOf("shop");
  // A hook in the work tree must never run for the enabling account.
  write(dir + "/.git/hooks/post-merge", "#!/bin/sh\ntouch \"$GIT_DIR/../hook-ran\"\n");
  // Git skips hooks without the execute bit, so the later check for hook-ran would prove nothing
  // without this.
  ASSERT_EQ(::chmod((dir + "/.git/hooks/post-merge").c_str(), 0755), 0);
  const std::string before = git(dir, {"rev-parse", "HEAD"});
  ProjectRecord p = projectAt(dir, remote("shop"));
  p.AutoDeploy = true;
  // Marks the starting HEAD as already deployed, which makes it the "previous" of the first
  // deployment.
  p.AutoDeployLastCommit = before;

  struct Deploy {
    std::string previous, commit;
  };
  std::vector<Deploy> deploys;
  std::string deployStatus = "SUCCESS";
  // Replaces the constructor's call to runAutoDeploy. deployStatus is captured by reference, so
  // the test can turn deployments into failures and back between runs.
  engine.deployRun = [&](const base::Context& ctx, const ProjectRecord&, const std::string& previous,
                         const std::string& commit) {
    const operationsActor* actor = operationsActorFrom(ctx);
    EXPECT_TRUE(actor != nullptr && actor->username == "alice");
    deploys.push_back({previous, commit});
    autoDeployResult r;
    r.Status = deployStatus;
    r.Commit = commit;
    r.Message = deployStatus == "SUCCESS" ? "deployed" : "rebuild failed";
    return r;
  };
  (void)engine.SetPolicy(p);

  const std::string pushed = pushFromElsewhere("shop", "feature.txt");
  autoPullRun run = engine.runProject(base::Context::background(), "manual", "alice", p);
  EXPECT_EQ(run.Outcome, "updated") << run.Message;
  EXPECT_EQ(run.Message, "main fast-forwarded " + before.substr(0, 10) + " \u2192 " + pushed.substr(0, 10) +
                             " (1 commit); deployed");
  EXPECT_EQ(run.Commits, 1);
  ASSERT_TRUE(run.Steps.has_value());
  ASSERT_EQ(run.Steps->size(), 2u);
  EXPECT_EQ((*run.Steps)[0].Command, "git fetch --prune origin");
  EXPECT_EQ((*run.Steps)[1].Command, "git merge --ff-only origin/main");
  EXPECT_EQ(git(dir, {"rev-parse", "HEAD"}), pushed);
  EXPECT_FALSE(std::filesystem::exists(dir + "/hook-ran"));
  ASSERT_EQ(deploys.size(), 1u);
  EXPECT_EQ(deploys[0].previous, before);
  EXPECT_EQ(deploys[0].commit, pushed);
  // The record p still carries the old AutoDeployLastCommit, so this value comes from the engine's
  // own runtime; render falls back to the record while the runtime field is empty.
  EXPECT_EQ(engine.Runtime(p).auto_deploy.last_deployed_commit, pushed);

  // The deployed HEAD is not deployed again.
  run = engine.runProject(base::Context::background(), "manual", "alice", p);
  EXPECT_EQ(run.Outcome, "up_to_date");
  EXPECT_EQ(deploys.size(), 1u);

  // A failing deployment keeps the commit pending and deploys it again.
  const std::string second = pushFromElsewhere("shop", "second.txt");
  deployStatus = "FAILED";
  run = engine.runProject(base::Context::background(), "manual", "alice", p);
  EXPECT_EQ(run.Outcome, "deploy_failed");
  EXPECT_EQ(run.Status, "FAILED");
  EXPECT_EQ(run.Code, "AUTO_DEPLOY_FAILED");
  EXPECT_TRUE(run.Message.ends_with("; deployment failed: rebuild failed")) << run.Message;
  auto view = engine.Runtime(p);
  // The merge has already moved HEAD to this commit, so the pending entry is what makes the next
  // run deploy it.
  EXPECT_EQ(view.auto_deploy.pending_commit, second);
  EXPECT_TRUE(view.auto_deploy.alert);
  EXPECT_EQ(view.consecutive_failures, 1);
  deployStatus = "SUCCESS";
  run = engine.runProject(base::Context::background(), "manual", "alice", p);
  // The outcome speaks of the pull, which finds nothing new, although a third deployment takes
  // place in the same run.
  EXPECT_EQ(run.Outcome, "up_to_date");
  ASSERT_EQ(deploys.size(), 3u);
  // The previous commit is the last one that deployed successfully, not the target of the failed
  // deployment.
  EXPECT_EQ(deploys[2].previous, pushed);
  EXPECT_EQ(deploys[2].commit, second);
  EXPECT_TRUE(engine.Runtime(p).auto_deploy.pending_commit.empty());
}

TEST_F(AttemptTest, ThisBuildRefusesTheEnablingAccountsGit) {
  installScopedOperationsGitCommand();
  sandbox_testing::ScopedDockerProxyStandIn proxy;  // so the lease is made, and the sandbox refuses
  const std::string dir = cloneOf("app");
  ProjectRecord p = projectAt(dir, remote("app"));
  User alice = account_testing::account("alice", "admin");
  alice.Email = "alice@example.com";
  alice.Repositories.push_back(p.repositoryConfig());
  replaceUserSnapshot({alice});
  // Created after the clone, so started() speaks for the attempt and not for the fixture's own
  // git.
  testing::RecordingGit recording;
  autoPullRun run = engine.attempt(base::Context::background(), p);
  EXPECT_EQ(run.Outcome, "error");
  EXPECT_EQ(run.Status, "FAILED");
  EXPECT_NE(run.Message.find("Project terminal requires an OS sandbox; this platform is unsupported"),
            std::string::npos)
      << run.Message;
  ASSERT_TRUE(run.Steps.has_value());
  // Unlike the busy row of the table, the list exists but is empty: the refusal came before a step
  // was recorded.
  EXPECT_TRUE(run.Steps->empty());
  EXPECT_FALSE(recording.started());
}

}  // namespace
}  // namespace tolvane
