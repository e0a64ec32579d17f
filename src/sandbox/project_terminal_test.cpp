#include "sandbox/project_terminal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include "base/exec/exec.h"
#include "base/fsx/fsx.h"
#include "sandbox/sandbox_test_support.h"
#include "server/platform.h"
#include "support/executable.h"

namespace tolvane {
namespace {

// A bad path is reported as such even where no sandbox exists, so reaching the platform's refusal
// shows that a pair of paths passed the checks.
TEST(ProjectTerminalSandbox, PathChecksThenThisPlatformsRefusal) {
  testing::TempDir dir;
  const std::string root = dir.path() + "/app";
  ASSERT_TRUE(base::fsx::mkdirAll(root + "/src").has_value());
  // Paths are judged by where they lead, not by how they are spelled: "app/escape" looks inside
  // the project but leads to /tmp and is refused, while the root "alias" and the working directory
  // "app" differ in text yet name one directory and pass.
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
  // The kind of the error is checked besides its text, so callers can tell this refusal by
  // errUnsupportedPlatform without comparing messages.
  EXPECT_TRUE(unsupported.error().isOrWraps(errUnsupportedPlatform));

}

TEST(ProjectTerminalCommand, ThisBuildMakesAndClosesTheLeaseThenRefuses) {
  sandbox_testing::ScopedDockerProxyStandIn proxy;
  testing::TempDir dir;
  const std::string root = dir.path();
  const auto ctx = base::Context::background();
  // Taken just before the two calls, so that a directory one of them leaves behind shows up as new
  // in the check after them.
  auto before = sandbox_testing::leaseDirectories();
  auto pty = projectTerminalCommand(ctx, "dev", root, root, true, "'ls'", 0, true);
  ASSERT_FALSE(pty.has_value());
  EXPECT_EQ(pty.error().message(), "unsupported");
  auto pipes = projectTerminalCommand(ctx, "dev", root, root, false, "'ls'", 0, false);
  ASSERT_FALSE(pipes.has_value());
  EXPECT_EQ(pipes.error().message(), kProjectSandboxUnsupported);
  EXPECT_TRUE(sandbox_testing::newLeaseDirectoriesGone(before));

  // A command that was never given a lease answers with a null lease and an empty failure text, so
  // callers need not find out first what kind of command they hold.
  const StreamCommand any;
  EXPECT_EQ(startProjectTerminalPTY(any).message(), "unsupported");
  EXPECT_EQ(projectTerminalLeaseFor(any), nullptr);
  EXPECT_EQ(takeTerminalGitAuthFailure(any), "");
}

TEST(ProjectTerminalCommand, WithTheSandboxDoubleRunsInTheLeasesEnvironmentUntilReleased) {
  sandbox_testing::ScopedDockerProxyStandIn proxy;
  sandbox_testing::ScopedPassThroughSandbox sandbox;
  testing::TempDir dir;
  const std::string root = dir.path();
  ASSERT_TRUE(base::fsx::mkdirAll(root + "/src").has_value());
  // Both commands below run under this context, so it is cancelled only in the last step.
  auto [ctx, cancel] = base::withCancel(base::Context::background());

  // The single line covers several things at once: sudo has to accept "-u root --", and the three
  // printed fields show the Docker address, the home directory and the working directory that the
  // command really got.
  auto made = projectTerminalCommand(ctx, "dev", root, root + "/src", true,
                                     "sudo -u root -- printf '%s|%s|%s' \"$DOCKER_HOST\" \"$HOME\" \"$(pwd)\"", 4,
                                     false);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  StreamCommand& command = made->command;
  auto lease = projectTerminalLeaseFor(command);
  ASSERT_NE(lease, nullptr);
  // Copied, because the path is looked up again after the lease has been released.
  const std::string tools = lease->runtime().tools;
  EXPECT_EQ(command.command.env, projectTerminalEnv(root, &lease->runtime()));
  EXPECT_EQ(command.pipeWait, std::chrono::seconds(2));
  EXPECT_EQ(command.command.dir, root + "/src");

  auto ran = base::exec::run(command.ctx, command.command);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->output, "unix://" + tools + "/docker.sock|" + root + "|" + root + "/src");

  // The lease's git failure shows once, through its command.
  auto* recorder = dynamic_cast<gitAuthFailureRecorder*>(lease.get());
  ASSERT_NE(recorder, nullptr);
  recorder->recordGitAuthFailure(gitAuthFailure{.Host = "git.example.com", .Status = 401});
  EXPECT_TRUE(takeTerminalGitAuthFailure(command).starts_with(
      "[Tolvane] git.example.com rejected the deployment's Git credentials (HTTP 401)"));
  EXPECT_EQ(takeTerminalGitAuthFailure(command), "");

  // The test drops its own reference first, so that what is seen after release does not depend on
  // it.
  lease.reset();
  made->release();
  EXPECT_EQ(projectTerminalLeaseFor(command), nullptr);
  EXPECT_FALSE(base::fsx::stat(tools).has_value());
  made->release();  // harmless

  // The end of the context ends a running command with its process group,
  // the background child included (else its pipe would stay open).
  auto sleeper = projectTerminalCommand(ctx, "dev", root, root, true, "sleep 600 & sleep 600", 4, false);
  ASSERT_TRUE(sleeper.has_value()) << sleeper.error().message();
  base::exec::RunOptions options;
  // Cancelling from onStart ensures that the process exists when the context ends; an earlier
  // cancel could keep it from starting and would test nothing.
  options.onStart = [&](const base::exec::ProcessRef&) { cancel(); };
  options.pipeWait = sleeper->command.pipeWait;
  auto killed = base::exec::run(sleeper->command.ctx, sleeper->command.command, options);
  ASSERT_TRUE(killed.has_value()) << killed.error().message();
  EXPECT_EQ(killed->signal, SIGKILL);
  ASSERT_TRUE(killed->error.has_value());
  // errWaitDelay would mean that the output pipe was still held open when pipeWait ran out, that
  // is, that the background sleep outlived the kill.
  EXPECT_FALSE(killed->error->isOrWraps(base::exec::errWaitDelay)) << killed->error->message();
  sleeper->release();
}

}  // namespace
}  // namespace tolvane
