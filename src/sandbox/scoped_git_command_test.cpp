/*
 * Exercises the confinement of an acting user's git, first against the refusing engine and then
 * with a pass-through sandbox double under which git really runs. The command tests publish
 * accounts, install the hook, put an operationsActor on a context and inspect what comes back:
 * nothing, a start failure, or a command with its environment. Accounts and hook are shared by the
 * whole process, so those tests finish by publishing an empty snapshot. The lease is watched from
 * outside, through the tools directory named in DOCKER_CONFIG.
 */
#include "sandbox/scoped_git_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "access/user_snapshot.h"
#include "base/fsx/fsx.h"
#include "sandbox/project_terminal_lease.h"
#include "sandbox/sandbox_test_support.h"
#include "server/operations_registry.h"
#include "server/platform.h"
#include "server/server_test_support.h"
#include "store/account_test_support.h"
#include "support/executable.h"
#include "support/git_fixtures.h"
#include "support/http_test_client.h"

namespace tolvane {
namespace {

using account_testing::account;

TEST(ScopedOperationsGitCommand, WhoseGitIsConfinedAndWhy) {
  account_testing::loadDefaultRoles();
  sandbox_testing::ScopedDockerProxyStandIn proxy;
  testing::TempDir dir;
  const std::string root = dir.path() + "/app";
  ASSERT_TRUE(base::fsx::mkdirAll(root + "/src").has_value());
  // Gives each account the same project at `root`, so the rows below differ only in role, terminal
  // access, enabled state and command rules.
  auto assigned = [&](std::string name, std::string role, std::string terminal, bool enabled = true) {
    User u = account(std::move(name), std::move(role), enabled);
    u.TerminalAccess = std::move(terminal);
    u.Repositories.push_back(RepositoryConfig{"", "main", root, "app", ProjectPermissions{1, "write", "write", "write", "none"}});
    return u;
  };
  // An allow list without git is enough to refuse it: no deny entry is needed.
  User noGit = assigned("nogit", "developer", "write");
  noGit.TerminalCmdAllow = std::vector<std::string>{"ls", "cat"};
  User deniesGit = assigned("denied", "developer", "write");
  // The deny entry spells out the very command the loops ask for, git with the argument "status",
  // so this row depends on those arguments staying as they are.
  deniesGit.TerminalCmdDeny = std::vector<std::string>{"git status"};
  replaceUserSnapshot({assigned("root", "admin", ""), assigned("boss", "Admin", "read"),
                       assigned("blocked", "developer", "none"), assigned("reader", "developer", "read"),
                       assigned("writer", "developer", "write"), noGit, deniesGit,
                       assigned("off", "developer", "write", false)});
  // The direct calls below do not go through this hook; the gitCommand calls at the end of the
  // test do.
  installScopedOperationsGitCommand();

  // The sandbox is asked last, so a row expecting this text also shows that the account, terminal
  // access, path and rule checks passed and that a lease could be made.
  const std::string sandbox(kProjectSandboxUnsupportedMessage);
  const base::Context bg = base::Context::background();
  struct Case {
    std::string name;
    std::optional<operationsActor> actor;
    std::string dir;
    std::optional<std::string> refusal;  // none: not confined
  } cases[] = {
      {"no acting user", std::nullopt, root, std::nullopt},
      {"an enabled administrator", operationsActor{"root"}, root, std::nullopt},
      {"an administrator with the sandbox forced", operationsActor{"root", 0, true, true}, root, sandbox},
      {"the role Admin", operationsActor{"boss"}, root, sandbox},
      {"terminal access none", operationsActor{"blocked"}, root, "Terminal access is unavailable"},
      {"terminal access read", operationsActor{"reader"}, root + "/src", sandbox},
      {"terminal access write", operationsActor{"writer"}, root, sandbox},
      {"write without git allowed", operationsActor{"nogit"}, root,
       "Git command is not permitted by this user's terminal rules"},
      {"write with git status denied", operationsActor{"denied"}, root,
       "Git command is not permitted by this user's terminal rules"},
      {"a disabled account", operationsActor{"off"}, root, "User access is unavailable"},
      {"an unknown account", operationsActor{"gone"}, root, "User access is unavailable"},
      {"outside every project", operationsActor{"writer"}, dir.path(), "Git path is outside an assigned project"},
  };
  for (const auto& c : cases) {
    const base::Context ctx = c.actor ? withOperationsActor(bg, *c.actor) : bg;
    auto confined = scopedOperationsGitCommand(ctx, c.dir, {"status"});
    // Presence is compared with presence: a row without a refusal passes only when nothing came
    // back, and the loop then moves on before `confined` is dereferenced.
    ASSERT_EQ(confined.has_value(), c.refusal.has_value()) << c.name;
    if (!confined) continue;
    ASSERT_TRUE(confined->startFailure.has_value()) << c.name;
    EXPECT_EQ(confined->startFailure->message(), *c.refusal) << c.name;
  }

  // Every refusal, the sandbox's after a lease was made included, leaves no
  // lease behind; without a Docker proxy to serve no lease is made at all.
  {
    // Taken just before the second pass, so directories that were already there do not count
    // against it.
    const auto before = sandbox_testing::leaseDirectories();
    for (const auto& c : cases) {
      const base::Context ctx = c.actor ? withOperationsActor(bg, *c.actor) : bg;
      (void)scopedOperationsGitCommand(ctx, c.dir, {"status"});
    }
    EXPECT_TRUE(sandbox_testing::newLeaseDirectoriesGone(before));
    // With the maker cleared, the lease itself fails. The writer passes the earlier checks, so the
    // lease's error is reported and the sandbox's refusal is never reached.
    setProjectDockerProxyMaker({});
    auto noLease = scopedOperationsGitCommand(withOperationsActor(bg, operationsActor{"writer"}), root, {"status"});
    ASSERT_TRUE(noLease.has_value());
    EXPECT_EQ(noLease->startFailure->message(), "start project Docker proxy: the Docker proxy is not installed");
    EXPECT_TRUE(sandbox_testing::newLeaseDirectoriesGone(before));
  }
  sandbox_testing::ScopedDockerProxyStandIn proxyAgain;

  // What the git engine does with them: a confined command fails to start
  // with the refusal and no git process runs; an administrator's runs.
  for (const auto& [actor, runs] : {std::pair{operationsActor{"writer"}, false}, std::pair{operationsActor{"root"}, true}}) {
    // A new recorder for each actor, so a git started for one cannot be counted for the other.
    testing::RecordingGit recording;
    // Goes through the engine's own entry point, which shows that the installed hook is consulted.
    // "--version" needs no repository, and `root` is a plain directory.
    auto run = gitCommand(withOperationsActor(bg, actor), root, {"--version"}).run();
    EXPECT_EQ(run.has_value(), runs) << actor.username;
    EXPECT_EQ(recording.started(), runs) << actor.username;
    if (!runs) {
      EXPECT_EQ(run.error().message(), sandbox);
      // The kind of the error is checked besides its text, so callers can tell an unsupported
      // platform without comparing messages.
      EXPECT_TRUE(run.error().isOrWraps(errUnsupportedPlatform));
    }
  }
  replaceUserSnapshot({});
}

// Waits for the waiter of a confined command to close its lease.
bool leaseGone(const std::string& tools) {
  // The lease is closed on another thread, so its end has to be polled for: 3000 rounds of 10 ms,
  // about 30 seconds, before giving up.
  for (int i = 0; i < 3000; ++i) {
    if (!base::fsx::stat(tools)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string envValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    // The "=" is part of the match, so GIT_CONFIG_KEY_1 does not pick up GIT_CONFIG_KEY_10. The
    // first match wins, and a missing variable reads as an empty string.
    if (e.starts_with(std::string(name) + "=")) return e.substr(name.size() + 1);
  }
  return {};
}

// Publishes `name` as the only account: a developer with Terminal Write and
// Git write on the project at `root`.
void publishGitWriter(const std::string& name, const std::string& root) {
  User writer = account(name, "developer");
  writer.TerminalAccess = "write";
  writer.Repositories.push_back(
      RepositoryConfig{"", "main", root, "app", ProjectPermissions{1, "write", "write", "write", "none"}});
  replaceUserSnapshot({writer});
}

// Follows one lease through its life: made with the command, still there after git exits, closed
// when the request's context ends. A second command then shows the same for an outdated
// generation.
TEST(ScopedOperationsGitCommand, WithTheSandboxDoubleGitRunsInALeaseThatLivesUntilTheCallerEnds) {
  account_testing::loadDefaultRoles();
  sandbox_testing::ScopedDockerProxyStandIn proxy;
  sandbox_testing::ScopedPassThroughSandbox sandbox;
  testing::TempDir dir;
  const std::string root = dir.path() + "/app";
  ASSERT_TRUE(base::fsx::mkdirAll(root).has_value());
  publishGitWriter("leasewriter", root);
  installScopedOperationsGitCommand();
  const base::Context bg = base::Context::background();

  // A context of its own for the request, so that ending it stands for the caller finishing while
  // `bg` stays usable for the second half.
  auto [request, endRequest] = base::withCancel(bg);
  // The generation is captured once and reused after the account change below, where it has become
  // the outdated one.
  const operationsActor actor{"leasewriter", operationsGeneration("leasewriter")};
  auto confined = scopedOperationsGitCommand(withOperationsActor(request, actor), root, {"--version"});
  ASSERT_TRUE(confined.has_value());
  ASSERT_FALSE(confined->startFailure.has_value()) << confined->startFailure->message();
  const auto& env = *confined->command.env;
  // Copied out of the environment because the path is still needed after the request has ended.
  const std::string tools = envValue(env, "DOCKER_CONFIG");
  ASSERT_TRUE(tools.starts_with("/tmp/tolv-tools-")) << tools;
  // State and socket follow from the tools path, so the runtime can be rebuilt from one variable.
  // The git proxy fields stay empty, which fits only while no deployment credential is set; the
  // next test covers that case.
  projectTerminalRuntime rt{.tools = tools, .state = tools + "/state", .socket = tools + "/docker.sock"};
  // Compares whole lists, so an extra variable, a missing one or a changed order fails here.
  EXPECT_EQ(env, projectTerminalEnv(root, &rt));
  EXPECT_EQ(envValue(env, "DOCKER_HOST"), "unix://" + tools + "/docker.sock");
  EXPECT_EQ(confined->command.dir, root);

  auto ran = confined->run();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_TRUE(ran->ok()) << ran->output << ran->errorOutput;
  EXPECT_TRUE(ran->output.starts_with("git version")) << ran->output;
  // Git has exited; the lease stays until the request ends.
  EXPECT_TRUE(base::fsx::stat(tools + "/docker.sock").has_value());
  // Cancelling the request is what wakes the waiter thread; git's exit did not.
  endRequest();
  EXPECT_TRUE(leaseGone(tools));

  // An account change raises the generation: a command made under the old
  // one is cancelled as it registers, and its lease still goes.
  stopOperationsTerminals("leasewriter");
  // Made on `bg`, which is never cancelled, so the cancelled context below can come only from the
  // outdated generation, and so can the closing of the lease.
  auto stale = scopedOperationsGitCommand(withOperationsActor(bg, actor), root, {"--version"});
  ASSERT_TRUE(stale.has_value());
  ASSERT_FALSE(stale->startFailure.has_value());
  EXPECT_TRUE(stale->ctx.done());
  auto refused = stale->run();
  // Two outcomes count as refused: an error in place of a result, or a result that is not ok.
  EXPECT_FALSE(refused.has_value() && refused->ok());
  EXPECT_TRUE(leaseGone(envValue(*stale->command.env, "DOCKER_CONFIG")));
  replaceUserSnapshot({});
}

// The git configuration entries of a command's environment, key to value.
std::map<std::string, std::string> gitConfigEntries(const std::vector<std::string>& env) {
  std::map<std::string, std::string> out;
  // A missing count reads as an empty string, which atoi turns into 0, so the map stays empty.
  const int count = std::atoi(envValue(env, "GIT_CONFIG_COUNT").c_str());
  for (int i = 0; i < count; ++i) {
    // Numbering starts at 0, so a count of 4 reads entries 0 to 3. Entries that share a key
    // collapse to the last value, so this map suits only keys that occur once.
    out[envValue(env, "GIT_CONFIG_KEY_" + std::to_string(i))] = envValue(env, "GIT_CONFIG_VALUE_" + std::to_string(i));
  }
  return out;
}

// The lease starts a git proxy when a deployment credential is configured. The test finds the
// proxy's address in the command's environment, then checks that it answers while the lease lives
// and stops with it.
TEST(ScopedOperationsGitCommand, WithADeploymentCredentialGitReachesTheRemoteThroughTheLeasesProxy) {
  account_testing::loadDefaultRoles();
  sandbox_testing::ScopedDockerProxyStandIn proxy;
  sandbox_testing::ScopedPassThroughSandbox sandbox;
  // Set before the command is made, since the proxy settings are fixed in its environment at that
  // point.
  ScopedEnv credential{{"TOLVANE_GIT_HOST", "git.example.com"},
                       {"TOLVANE_GIT_USERNAME", "deploy"},
                       {"TOLVANE_GIT_PASSWORD", "s3cret-deploy-password"}};
  testing::TempDir dir;
  const std::string root = dir.path() + "/app";
  ASSERT_TRUE(base::fsx::mkdirAll(root).has_value());
  publishGitWriter("proxywriter", root);
  installScopedOperationsGitCommand();

  auto [request, endRequest] = base::withCancel(base::Context::background());
  const operationsActor actor{"proxywriter", operationsGeneration("proxywriter")};
  auto confined = scopedOperationsGitCommand(withOperationsActor(request, actor), root, {"--version"});
  ASSERT_TRUE(confined.has_value());
  ASSERT_FALSE(confined->startFailure.has_value()) << confined->startFailure->message();
  const auto& env = *confined->command.env;

  // Two entries: the remote's address rewritten to the proxy, and the
  // lease's secret header for the proxy alone; never the credential.
  std::string proxyAddress;
  for (const auto& [key, value] : gitConfigEntries(env)) {
    if (key.starts_with("url.http://127.0.0.1:") && key.ends_with("/git.example.com/.insteadOf")) {
      EXPECT_EQ(value, "https://git.example.com/");
      proxyAddress = key.substr(std::string_view("url.http://").size());
      proxyAddress.resize(proxyAddress.find('/'));
    }
  }
  ASSERT_FALSE(proxyAddress.empty()) << "no proxy entry in the command's git configuration";
  // A missing key yields an empty string here, which the next assertion reports.
  const auto header = gitConfigEntries(env)["http.http://" + proxyAddress + "/.extraHeader"];
  ASSERT_TRUE(header.starts_with("X-Tolvane-Git-Lease: ")) << header;
  // The secret is 64 characters long; only its length is checked, as its value is not known to the
  // test.
  EXPECT_EQ(header.size(), std::string_view("X-Tolvane-Git-Lease: ").size() + 64);
  // Searches whole entries, names and values alike, so the password cannot hide in a variable the
  // test does not know of.
  for (const auto& e : env) EXPECT_EQ(e.find("s3cret-deploy-password"), std::string::npos) << e;

  // The proxy answers while the lease lives, and goes with it.
  EXPECT_TRUE(testing::HttpTestClient(proxyAddress).get("/git.example.com/x").has_value());
  auto ran = confined->run();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  endRequest();
  EXPECT_TRUE(leaseGone(envValue(env, "DOCKER_CONFIG")));
  // Asked only once the lease directory is gone, because the closing runs on another thread and
  // the proxy might still answer right after the cancel.
  EXPECT_FALSE(testing::HttpTestClient(proxyAddress).get("/git.example.com/x").has_value());
  replaceUserSnapshot({});
}

TEST(OperationsGitShellLine, QuotesEveryWord) {
  // A quote cannot be escaped inside single quotes, so the word is closed, an escaped quote added
  // and the word reopened: git'x becomes 'git'\''x'.
  EXPECT_EQ(operationsGitShellLine({"log", "git'x"}, false), "'git' 'log' 'git'\\''x'");
  EXPECT_TRUE(operationsGitShellLine({"fetch"}, true)
                  .starts_with("'git' '-c' 'core.hooksPath=/dev/null' '-c' 'core.fsmonitor=false' '-c' "
                               "'credential.helper=' 'fetch'"));
}

}  // namespace
}  // namespace tolvane
