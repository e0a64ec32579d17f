// Leases made for real in /tmp, their sudo shim run by the real /bin/sh, and
// their socket asked by the real curl; a stand-in answers for the Docker
// proxy, which lies above this layer.
#include "sandbox/project_terminal_lease.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "base/exec/exec.h"
#include "base/fsx/fsx.h"
#include "sandbox/project_compose_script.h"
#include "sandbox/sandbox_test_support.h"
#include "server/server_test_support.h"
#include "support/executable.h"

namespace tolvane {
namespace {

using sandbox_testing::leaseDirectories;
using sandbox_testing::newLeaseDirectories;

// Looks at the path itself and does not follow a link, so a symbolic link standing where a lease
// file belongs would fail the type check. An lstat error of whatever kind gives nullopt.
std::optional<struct stat> lstatOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// What the socket answers to curl: the body, or "" when nothing answers.
std::string askSocket(const std::string& socket) {
  // The host "docker" in the URL is never looked up: with --unix-socket curl connects to the path
  // given, and the host only fills the request's Host header.
  base::exec::Command cmd{.path = "/usr/bin/curl",
                          .args = {"--silent", "--unix-socket", socket, "http://docker/_ping"},
                          .env = std::vector<std::string>{}};
  auto r = base::exec::run(base::Context::background(), cmd);
  // A run that could not be made and a curl that ended with an error both give "", which is what
  // the check after Close compares with.
  return r && r->ok() ? r->output : std::string();
}

// The client configuration lists whichever of these directories the machine has, so its exact text
// can be foretold only when this returns true.
bool noPluginDirectories() {
  for (const char* d :
       {"/usr/libexec/docker/cli-plugins", "/usr/local/lib/docker/cli-plugins", "/usr/lib/docker/cli-plugins"}) {
    if (base::fsx::stat(d)) return false;
  }
  return true;
}

// Makes a lease with a docker program on the PATH, compares its paths, files and socket with what
// was asked for, then closes it twice and checks that its directory has gone.
TEST(ProjectTerminalLease, FilesModesAndContentThenNothingAfterClose) {
  sandbox_testing::ScopedDockerProxyStandIn proxy;
  testing::TempDir bin;
  // Only the path of this docker matters: both wrapper texts expected below are built from it, and
  // the test never runs a wrapper. It needs its execute bits to count as a program in a PATH
  // search.
  bin.write("docker", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((bin.path() + "/docker").c_str(), 0755), 0);
  ScopedEnv path{{"PATH", bin.path() + ":/usr/bin:/bin"}};
  testing::TempDir project;

  auto made = newProjectTerminalLease("dev", project.path(), 7);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto lease = *made;
  const projectTerminalRuntime& rt = lease->runtime();
  EXPECT_TRUE(rt.tools.starts_with("/tmp/tolv-tools-")) << rt.tools;
  // Resolving the path once more must change nothing, which shows that it holds no links. A failed
  // resolution gives "" and fails the comparison too.
  EXPECT_EQ(base::fsx::evalSymlinks(rt.tools).value_or(""), rt.tools);
  EXPECT_EQ(rt.state, rt.tools + "/state");
  EXPECT_EQ(rt.socket, rt.tools + "/docker.sock");
  EXPECT_EQ(lease->root(), project.path());
  // No credential configured: no git proxy.
  EXPECT_EQ(rt.tty + rt.gitProxy + rt.gitSecret + rt.gitHost, "");

  // One row for each thing the lease puts on disk. An empty name stands for the tools directory
  // itself, and content is left out for the directories and the socket, which are checked by type
  // and mode alone.
  struct Entry {
    std::string name;
    mode_t type, mode;
    std::optional<std::string> content;
  } entries[] = {
      {"", S_IFDIR, 0700, std::nullopt},
      {"sudo", S_IFREG, 0700, projectSudoShim()},
      {"state", S_IFDIR, 0700, std::nullopt},
      {"docker", S_IFREG, 0700, projectComposeScript(bin.path() + "/docker", "docker")},
      {"docker-compose", S_IFREG, 0700, projectComposeScript(bin.path() + "/docker", "docker-compose")},
      {"config.json", S_IFREG, 0600, projectDockerConfig()},
      {"docker.sock", S_IFSOCK, 0600, std::nullopt},
  };
  for (const auto& e : entries) {
    const std::string p = e.name.empty() ? rt.tools : rt.tools + "/" + e.name;
    auto st = lstatOf(p);
    ASSERT_TRUE(st.has_value()) << p;
    EXPECT_EQ(st->st_mode & S_IFMT, e.type) << p;
    // The mask 07777 keeps the setuid, setgid and sticky bits beside the permissions, so a stray
    // special bit fails the comparison as well.
    EXPECT_EQ(st->st_mode & 07777, e.mode) << p;
    if (e.content) {
      // An unreadable file is read as "?", which none of the expected texts equals.
      EXPECT_EQ(base::fsx::readFile(p).value_or("?"), *e.content) << p;
    }
  }
  // When the directory cannot be read, the fallback is a list of one entry, so a failed read is
  // not mistaken for an empty directory.
  EXPECT_TRUE(base::fsx::readDir(rt.state).value_or(std::vector<base::fsx::DirEntry>(1)).empty());
  // Six are the named rows of the table, the directory's own row not counted; a leftover temporary
  // file would make it seven.
  EXPECT_EQ(base::fsx::readDir(rt.tools)->size(), 6u);
  if (noPluginDirectories()) {
    EXPECT_EQ(projectDockerConfig(), R"({"auths":{"https://index.docker.io/v1/":{}},"cliPluginsExtraDirs":[]})");
  }
  EXPECT_EQ(askSocket(rt.socket), "dev " + project.path() + " 7");

  // A copy, because rt refers into the lease and the path is still needed after the last pointer
  // to it is dropped.
  const std::string tools = rt.tools;
  lease->Close();
  EXPECT_FALSE(lstatOf(tools).has_value());
  EXPECT_EQ(askSocket(tools + "/docker.sock"), "");
  // The second Close must do no harm. Both lease and made hold a reference, so both are reset to
  // let the destructor run on a lease that is already closed.
  lease->Close();
  lease.reset();
  made->reset();
  EXPECT_FALSE(leaseDirectories().contains(tools));
}

TEST(ProjectTerminalLease, NoDockerOnThePathNoWrappers) {
  sandbox_testing::ScopedDockerProxyStandIn proxy;
  testing::TempDir empty;
  // The PATH names one empty directory, so no docker can be found. The socket can still be asked,
  // since askSocket starts curl by its full path.
  ScopedEnv path{{"PATH", empty.path()}};
  testing::TempDir project;
  auto lease = newProjectTerminalLease("dev", project.path(), 0);
  ASSERT_TRUE(lease.has_value()) << lease.error().message();
  const std::string tools = (*lease)->runtime().tools;
  EXPECT_FALSE(lstatOf(tools + "/docker").has_value());
  EXPECT_FALSE(lstatOf(tools + "/docker-compose").has_value());
  EXPECT_TRUE(lstatOf(tools + "/config.json").has_value());
  EXPECT_EQ(askSocket((*lease)->runtime().socket), "dev " + project.path() + " 0");
  (*lease)->Close();
  EXPECT_FALSE(lstatOf(tools).has_value());
}

TEST(ProjectTerminalLease, AStepFailingHalfWayLeavesNothing) {
  // Without a Docker proxy to serve, the lease fails at its socket, after
  // its directory and files were made.
  const auto before = leaseDirectories();
  testing::TempDir project;
  auto lease = newProjectTerminalLease("dev", project.path(), 0);
  ASSERT_FALSE(lease.has_value());
  EXPECT_EQ(lease.error().message(), "start project Docker proxy: the Docker proxy is not installed");
  EXPECT_TRUE(sandbox_testing::newLeaseDirectoriesGone(before));
}

TEST(ProjectTerminalLease, GitFailuresAreKeptForOneTake) {
  sandbox_testing::ScopedDockerProxyStandIn proxy;
  testing::TempDir project;
  auto lease = newProjectTerminalLease("dev", project.path(), 0);
  ASSERT_TRUE(lease.has_value()) << lease.error().message();
  // Recording is not part of the lease's public interface; the object behind it also implements
  // the recorder, which the cast reaches as the git proxy's side would.
  auto* recorder = dynamic_cast<gitAuthFailureRecorder*>(lease->get());
  ASSERT_NE(recorder, nullptr);
  EXPECT_FALSE((*lease)->takeGitAuthFailure().has_value());
  recorder->recordGitAuthFailure(gitAuthFailure{.Host = "git.example.com", .Status = 401});
  recorder->recordGitAuthFailure(gitAuthFailure{.Host = "git.example.com", .Status = 403});
  auto taken = (*lease)->takeGitAuthFailure();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->Status, 403);  // the last one replaces the earlier
  EXPECT_FALSE((*lease)->takeGitAuthFailure().has_value());
  // Without a git proxy nothing is queued.
  EXPECT_TRUE((*lease)->takeQueuedGitAuthFailures().empty());

  (*lease)->Close();
  // A failure recorded after Close is still kept for one take, so an owner can close the lease
  // first and ask for the reason afterwards.
  recorder->recordGitAuthFailure(gitAuthFailure{.Host = "git.example.com", .Status = 401});
  taken = (*lease)->takeGitAuthFailure();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->Status, 401);
}

TEST(ProjectSudoShim, RunsAsTheProjectUserOrRefuses) {
  testing::TempDir dir;
  dir.write("sudo", projectSudoShim());
  // The shim accepts "-u root" but must not change the user: the expected id is the test process's
  // own, with the newline that id prints.
  const std::string uid = std::to_string(::getuid()) + "\n";
  const std::string identity = "Project sudo supports only the project identity.\n";
  const std::string unsupported = "Unsupported project sudo option. Host elevation requires admin.\n";
  const std::string usage =
      "Usage: sudo COMMAND [ARG...]. Runs with project permissions; host elevation requires admin.\n";
  // The arguments are those after the shim's name. Exit 2 is the shim's refusal, 0 comes from the
  // command it ran, and 127 is the shell's status for a command not found.
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string output;
  } cases[] = {
      {{"-u", "root", "--", "id", "-u"}, 0, uid},
      {{"-n", "-S", "-E", "-H", "-p", "x", "--user=root", "id", "-u"}, 0, uid},
      {{"--user", "root", "id", "-u"}, 0, uid},
      {{"id", "-u"}, 0, uid},
      {{"-E", "--", "--user=bob"}, 127, ""},  // after the marker, "--user=bob" is the command
      {{"-u", "bob", "id"}, 2, identity},
      {{"--user", "bob", "id"}, 2, identity},
      {{"-u"}, 2, identity},
      {{"-x", "id"}, 2, unsupported},
      {{"--user=bob", "id"}, 2, unsupported},
      {{}, 2, usage},
      {{"--"}, 2, usage},
      {{"-n", "-u", "root"}, 2, usage},
      {{"-p"}, 2, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {dir.path() + "/sudo"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The shim is passed to /bin/sh as a script, so the file written above needs no execute bit.
    base::exec::Command cmd{.path = "/bin/sh", .args = args, .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}};
    base::exec::RunOptions options;
    // With both streams in one output, a refusal's text can be compared whichever of them it was
    // written to.
    options.combinedOutput = true;
    auto r = base::exec::run(base::Context::background(), cmd, options);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const std::string name = c.args.empty() ? "(none)" : c.args.front() + "...";
    EXPECT_EQ(r->exitCode, c.exit) << name << " " << r->output;
    // The "not found" message is worded differently from shell to shell, so for 127 only the exit
    // status is compared.
    if (c.exit != 127) {
      EXPECT_EQ(r->output, c.output) << name;
    }
  }
}

}  // namespace
}  // namespace tolvane
