#include "sandbox/scoped_git_command.h"

#include <gtest/gtest.h>

#include "access/user_snapshot.h"
#include "server/operations_registry.h"
#include "server/platform.h"
#include "store/account_test_support.h"
#include "support/git_fixtures.h"

namespace tolvane {
namespace {

TEST(ScopedOperationsGitCommand, WhoseGitIsConfined) {
  replaceUserSnapshot({account_testing::account("root", "admin"), account_testing::account("boss", "Admin"),
                       account_testing::account("dev", "developer")});
  installScopedOperationsGitCommand();
  const base::Context bg = base::Context::background();
  struct Case {
    std::string name;
    std::optional<operationsActor> actor;
    bool confined;
  } cases[] = {
      {"no acting user (start-up work)", std::nullopt, false},
      {"an enabled administrator", operationsActor{"root"}, false},
      {"an administrator with the sandbox forced", operationsActor{"root", 0, true, false}, true},
      {"a role that is admin in another letter case", operationsActor{"boss"}, true},
      {"a developer", operationsActor{"dev"}, true},
      {"a user no longer in the snapshot", operationsActor{"gone"}, true},
  };
  for (const auto& c : cases) {
    const base::Context ctx = c.actor ? withOperationsActor(bg, *c.actor) : bg;
    EXPECT_EQ(scopedOperationsGitCommand(ctx, "/srv/app", {"status"}).has_value(), c.confined) << c.name;

    // What the git engine then does with it: a confined command fails to
    // start and no git process runs.
    testing::RecordingGit recording;
    auto run = gitCommand(ctx, "/", {"--version"}).run();
    if (c.confined) {
      ASSERT_FALSE(run) << c.name;
      EXPECT_EQ(run.error().message(), kProjectSandboxUnsupportedMessage) << c.name;
      EXPECT_TRUE(run.error().isOrWraps(errUnsupportedPlatform)) << c.name;
      EXPECT_FALSE(recording.started()) << c.name;
    } else {
      ASSERT_TRUE(run) << c.name << ": " << run.error().message();
      EXPECT_TRUE(recording.started()) << c.name;
    }
  }
  replaceUserSnapshot({});
}

}  // namespace
}  // namespace tolvane
