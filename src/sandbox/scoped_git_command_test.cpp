#include "sandbox/scoped_git_command.h"

#include <gtest/gtest.h>

#include "access/user_snapshot.h"
#include "base/fsx/fsx.h"
#include "sandbox/sandbox_test_support.h"
#include "server/operations_registry.h"
#include "server/platform.h"
#include "store/account_test_support.h"
#include "support/executable.h"
#include "support/git_fixtures.h"

namespace tolvane {
namespace {

using account_testing::account;

TEST(ScopedOperationsGitCommand, WhoseGitIsConfinedAndWhy) {
  account_testing::loadDefaultRoles();
  testing::TempDir dir;
  const std::string root = dir.path() + "/app";
  ASSERT_TRUE(base::fsx::mkdirAll(root + "/src").has_value());
  auto assigned = [&](std::string name, std::string role, std::string terminal, bool enabled = true) {
    User u = account(std::move(name), std::move(role), enabled);
    u.TerminalAccess = std::move(terminal);
    u.Repositories.push_back(RepositoryConfig{"", "main", root, "app", ProjectPermissions{1, "write", "write", "write", "none"}});
    return u;
  };
  User noGit = assigned("nogit", "developer", "write");
  noGit.TerminalCmdAllow = std::vector<std::string>{"ls", "cat"};
  User deniesGit = assigned("denied", "developer", "write");
  deniesGit.TerminalCmdDeny = std::vector<std::string>{"git status"};
  replaceUserSnapshot({assigned("root", "admin", ""), assigned("boss", "Admin", "read"),
                       assigned("blocked", "developer", "none"), assigned("reader", "developer", "read"),
                       assigned("writer", "developer", "write"), noGit, deniesGit,
                       assigned("off", "developer", "write", false)});
  installScopedOperationsGitCommand();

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
    ASSERT_EQ(confined.has_value(), c.refusal.has_value()) << c.name;
    if (!confined) continue;
    ASSERT_TRUE(confined->startFailure.has_value()) << c.name;
    EXPECT_EQ(confined->startFailure->message(), *c.refusal) << c.name;
  }

  // The same answers with a sandbox that would run the line: this build
  // still has no lease to run it under.
  {
    sandbox_testing::ScopedPassThroughSandbox passThrough;
    auto confined = scopedOperationsGitCommand(withOperationsActor(bg, operationsActor{"writer"}), root, {"status"});
    ASSERT_TRUE(confined.has_value());
    EXPECT_EQ(confined->startFailure->message(), sandbox);
  }

  // What the git engine does with them: a confined command fails to start
  // with the refusal and no git process runs; an administrator's runs.
  for (const auto& [actor, runs] : {std::pair{operationsActor{"writer"}, false}, std::pair{operationsActor{"root"}, true}}) {
    testing::RecordingGit recording;
    auto run = gitCommand(withOperationsActor(bg, actor), root, {"--version"}).run();
    EXPECT_EQ(run.has_value(), runs) << actor.username;
    EXPECT_EQ(recording.started(), runs) << actor.username;
    if (!runs) {
      EXPECT_EQ(run.error().message(), sandbox);
      EXPECT_TRUE(run.error().isOrWraps(errUnsupportedPlatform));
    }
  }
  replaceUserSnapshot({});
}

TEST(OperationsGitShellLine, QuotesEveryWord) {
  EXPECT_EQ(operationsGitShellLine({"log", "git'x"}, false), "'git' 'log' 'git'\\''x'");
  EXPECT_TRUE(operationsGitShellLine({"fetch"}, true)
                  .starts_with("'git' '-c' 'core.hooksPath=/dev/null' '-c' 'core.fsmonitor=false' '-c' "
                               "'credential.helper=' 'fetch'"));
}

}  // namespace
}  // namespace tolvane
