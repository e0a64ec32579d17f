#include "sandbox/project_terminal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fsx/fsx.h"
#include "server/platform.h"
#include "support/executable.h"

namespace tolvane {
namespace {

TEST(ProjectTerminalSandbox, PathChecksThenThisPlatformsRefusal) {
  testing::TempDir dir;
  const std::string root = dir.path() + "/app";
  ASSERT_TRUE(base::fsx::mkdirAll(root + "/src").has_value());
  ASSERT_EQ(::symlink("/tmp", (root + "/escape").c_str()), 0);
  ASSERT_EQ(::symlink(root.c_str(), (dir.path() + "/alias").c_str()), 0);
  struct Case {
    std::string root, workDir, err;
  } cases[] = {
      {dir.path() + "/missing", root, "project directory is unavailable"},
      {root, dir.path(), "working directory is outside the assigned project"},
      {root, root + "/escape", "working directory is outside the assigned project"},
      {root, root + "/missing", "working directory is outside the assigned project"},
      {root, root + "/src", std::string(kProjectSandboxUnsupported)},
      {dir.path() + "/alias", root, std::string(kProjectSandboxUnsupported)},
  };
  for (const auto& c : cases) {
    auto got = projectSandboxInvocation(c.root, c.workDir, "'ls'", true);
    ASSERT_FALSE(got.has_value()) << c.workDir;
    EXPECT_EQ(got.error().message(), c.err) << c.workDir;
  }
  auto unsupported = projectSandboxInvocation(root, root, "'ls'", false);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_TRUE(unsupported.error().isOrWraps(errUnsupportedPlatform));

  const auto ctx = base::Context::background();
  auto pty = projectTerminalCommand(ctx, "dev", root, root, true, "'ls'", 0, true);
  ASSERT_FALSE(pty.has_value());
  EXPECT_EQ(pty.error().message(), "unsupported");
  auto pipes = projectTerminalCommand(ctx, "dev", root, root, false, "'ls'", 0, false);
  ASSERT_FALSE(pipes.has_value());
  EXPECT_EQ(pipes.error().message(), kProjectSandboxUnsupported);

  const StreamCommand any;
  EXPECT_EQ(startProjectTerminalPTY(any).message(), "unsupported");
  EXPECT_EQ(projectTerminalLeaseFor(any), nullptr);
  EXPECT_EQ(takeTerminalGitAuthFailure(any), "");
}

}  // namespace
}  // namespace tolvane
