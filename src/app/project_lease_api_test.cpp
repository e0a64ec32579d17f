// A project user's commands on this build, end to end through the console's
// route table: every way into the project sandbox refuses with the
// sandbox's text, no lease directory stays in /tmp and no git proxy is left
// listening, even with a deployment credential configured; and an
// administrator's update of an account cuts its open terminals.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "app/admin_api_test_support.h"
#include "app/terminal_wiring.h"
#include "base/exec/exec.h"
#include "base/fsx/fsx.h"
#include "sandbox/sandbox_test_support.h"
#include "server/server_test_support.h"
#include "terminal/shell_ws.h"
#include "terminal/terminal_test_support.h"

namespace tolvane::test {
namespace {

constexpr std::string_view kSandbox = "Project terminal requires an OS sandbox; this platform is unsupported";

// The inodes of the TCP sockets this process has listening (state 0A in
// /proc/net/tcp and tcp6, owned by one of our descriptors).
std::set<std::string> listeningSockets() {
  std::set<std::string> ours;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      char target[256];
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string t(target, static_cast<std::size_t>(n));
      if (t.starts_with("socket:[")) ours.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && ours.contains(inode)) out.insert(inode);
    }
  }
  return out;
}


// Reads until the connection ends; true when it ended without a close
// frame (what a browser reports as 1006).
bool cutWithoutCloseFrame(testing::WsTestClient& c) {
  for (int i = 0; i < 1000; ++i) {
    if (!c.read()) return !c.closeCode().has_value();
  }
  return false;
}

class ProjectLeaseAPITest : public AdminAPITest {
 protected:
  void SetUp() override {
    AdminAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    installTerminalServices();
  }
  void TearDown() override {
    setShellTerminalStarterForTesting({});
    AdminAPITest::TearDown();
  }

  // Creates (or, with `id`, updates) an account with full terminal access
  // and write access to `project`.
  Reply saveAccount(const std::string& name, const std::string& role, int64_t project, int64_t id = 0) {
    const std::string body = R"({"username": ")" + name + R"(", "email": ")" + name +
                             R"(@example.com", "password": "correct horse", "role": ")" + role +
                             R"(", "terminal_access": "full", "enabled": true, )" +
                             R"("project_permissions": [{"project_id": )" + std::to_string(project) +
                             R"(, "global_access": "write"}]})";
    if (id == 0) return call("POST", "/api/admin/users", body);
    return call("PUT", "/api/admin/users/" + std::to_string(id), body);
  }

  std::unique_ptr<testing::WsTestClient> open(const std::string& target, const std::string& cookie) {
    auto c = testing::WsTestClient::connect(server->address(), target, {{"Cookie", cookie}});
    EXPECT_TRUE(c.has_value()) << target << ": " << (c ? "" : c.error().message());
    return c ? std::move(*c) : nullptr;
  }
};

TEST_P(ProjectLeaseAPITest, ThisBuildEndToEndForAProjectUser) {
  const std::string app = managedRoot.path() + "/app";
  ASSERT_TRUE(base::fsx::mkdirAll(app).has_value());
  auto init = base::exec::run(ctx, base::exec::Command{.path = "git", .args = {"init", "-q", app}});
  ASSERT_TRUE(init && init->ok());
  auto project = store->CreateProject(ctx, RepositoryConfig{"https://127.0.0.1/team/app.git", "main", app, "app", {}});
  ASSERT_TRUE(project.has_value()) << project.error().message();
  Reply created = saveAccount("dev", "developer", *project);
  ASSERT_EQ(created.status, 201) << created.raw;
  const int64_t devID = created.data().find("id")->asInt64().value_or(0);
  const std::string devCookie = cookieOf(createSession("dev"));

  // A deployment credential is configured, so a lease would start a git
  // proxy if one were made to run.
  ScopedEnv host{{"TOLVANE_GIT_HOST", "127.0.0.1"}};
  ScopedEnv user{{"TOLVANE_GIT_USERNAME", "deploy"}};
  ScopedEnv password{{"TOLVANE_GIT_PASSWORD", "s3cret"}};
  const auto leases = sandbox_testing::leaseDirectories();
  const auto listening = listeningSockets();

  // A terminal line: the sandbox's text as an "error" message; no lease.
  auto term = open("/ws/terminal", devCookie);
  ASSERT_TRUE(term);
  EXPECT_EQ(terminal_testing::readWsMessage(*term).type(), "connected");
  ASSERT_TRUE(term->writeText(R"({"type":"execute","command":"/bin/bash","args":["-lc","ls"],"workdir":")" + app +
                              "\"}")
                  .has_value());
  auto line = terminal_testing::readWsMessage(*term);
  EXPECT_EQ(line.type(), "error") << line.raw;
  EXPECT_EQ(line.message(), kSandbox);

  // The interactive shell (Terminal Full): its lease is made and closed,
  // then "unsupported".
  auto shell = open("/ws/shell?project_root_path=" + app, devCookie);
  ASSERT_TRUE(shell);
  auto refused = terminal_testing::readWsMessage(*shell);
  EXPECT_EQ(refused.type(), "error") << refused.raw;
  EXPECT_EQ(refused.message(), "unsupported");

  // A one-shot execution and a git request.
  Reply once = call("POST", "/api/shell/execute", R"({"command":"ls","project_root_path":")" + app + "\"}", devCookie);
  EXPECT_EQ(once.text("error"), kSandbox) << once.raw;
  Reply git = call("GET", "/api/git/state?project_root_path=" + app, {}, devCookie);
  EXPECT_EQ(git.text("error"), kSandbox) << git.raw;

  EXPECT_TRUE(sandbox_testing::newLeaseDirectoriesGone(leases)) << "a lease directory stayed for 10 s";
  EXPECT_EQ(listeningSockets(), listening);

  // An administrator's update of the account cuts its open terminal.
  Reply updated = saveAccount("dev", "developer", *project, devID);
  ASSERT_EQ(updated.status, 200) << updated.raw;
  EXPECT_TRUE(cutWithoutCloseFrame(*term));

  // A shell stays open only for an administrator on this build (over a
  // pipe here); an update of that administrator cuts it too.
  setShellTerminalStarterForTesting(
      [](const StreamCommand& command) -> base::Result<std::unique_ptr<ShellTerminal>> {
        auto p = base::exec::Process::start(command.command, {.stdinPipe = true,
                                                              .stdoutSink = base::exec::Sink::pipe,
                                                              .stderrSink = base::exec::Sink::stdoutPipe});
        if (!p) return base::fail(p.error());
        return std::make_unique<terminal_testing::PipeShell>(std::move(*p));
      });
  Reply ops = saveAccount("ops", "admin", *project);
  ASSERT_EQ(ops.status, 201) << ops.raw;
  const int64_t opsID = ops.data().find("id")->asInt64().value_or(0);
  auto opsShell = open("/ws/shell?project_root_path=" + app, cookieOf(createSession("ops")));
  ASSERT_TRUE(opsShell);
  EXPECT_EQ(terminal_testing::readWsMessage(*opsShell).type(), "connected");
  ASSERT_EQ(saveAccount("ops", "admin", *project, opsID).status, 200);
  EXPECT_TRUE(cutWithoutCloseFrame(*opsShell));
}

TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(ProjectLeaseAPITest);

}  // namespace
}  // namespace tolvane::test
