// Auto-pull through the real executable: the engine starts with the
// console, an administrator turns Auto-Pull on for an adopted work tree,
// and the cycle that follows ends with this build's sandbox refusal, so the
// work tree keeps its commit while the remote moves on.
#include <gtest/gtest.h>

#include <thread>

#include "base/fsx/fsx.h"
#include "base/json/json.h"
#include "e2e/e2e_support.h"
#include "support/git_fixtures.h"
#include "support/http_test_client.h"

namespace tolvane::testing {
namespace {

namespace json = base::json;

// Clones a repository from a local Git daemon before the console starts, then drives the console
// over HTTP from the callback given to runServing. The bootstrapped administrator's session cookie
// accompanies the requests that enable auto-pull, poll its status and later ask for a run by hand.
// Between the two runs a second clone pushes a commit, so the remote is ahead of the adopted work
// tree. The commit recorded before the start is compared once the console has ended.
TEST(AutoPullEndToEnd, EnablingRunsACycleThatTheSandboxRefuses) {
  TempDir remotes;
  makeBareRepository(remotes.path() + "/app.git", {"main"});
  GitDaemon daemon(remotes.path());
  ASSERT_TRUE(daemon.running());

  ConsoleRun c;
  const std::string root = c.dir.path() + "/projects";
  c.env["TOLVANE_ROOT_PATH"] = root;
  c.env["TOLVANE_BOOTSTRAP_ADMIN_USERNAME"] = "admin";
  c.env["TOLVANE_BOOTSTRAP_ADMIN_PASSWORD"] = "correct horse";
  c.env["TOLVANE_BOOTSTRAP_ADMIN_EMAIL"] = "admin@example.com";
  // The reply and the startup log are both expected to show 30 seconds for this 10s setting, so a
  // short interval is not taken as given.
  c.env["TOLVANE_AUTOPULL_INTERVAL"] = "10s";
  c.env["GIT_CONFIG_NOSYSTEM"] = "1";
  c.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  ASSERT_TRUE(base::fsx::mkdirAll(root, 0750));
  runFixtureGit(root, {"clone", "-q", daemon.url("app.git"), root + "/app"});
  const std::string head = runFixtureGit(root + "/app", {"rev-parse", "HEAD"});

  auto run = runServing(c, {}, [&](ServingConsole& console) {
    HttpTestClient client(console.address());
    auto login = client.request("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                                R"({"username":"admin","password":"correct horse"})");
    ASSERT_TRUE(login.has_value());
    const std::string cookie = sessionCookie(*login);
    ASSERT_FALSE(cookie.empty()) << login->status << " " << login->body;
    const HeaderList as{{"Cookie", cookie}, {"Content-Type", "application/json"}};
    // The encoded path brings its own quotes and escapes, which is why the request bodies below
    // splice it in without adding any.
    const std::string project = json::encode(root + "/app");

    auto enable = client.request("PUT", "/api/git/auto-pull", as,
                                 R"({"project_root_path":)" + project + R"(,"enabled":true})");
    ASSERT_TRUE(enable.has_value());
    ASSERT_EQ(enable->status, 200) << enable->body;
    EXPECT_NE(enable->body.find("\"interval_seconds\":30"), std::string::npos) << enable->body;

    // The wake of the change runs a cycle at once; wait for its outcome.
    std::string body;
    // The status has no last_outcome until a cycle has ended, so its presence is the signal. The
    // sleeps alone allow 3000 x 10 ms, about 30 seconds.
    for (int i = 0; i < 3000; ++i) {
      auto status = client.request("GET", "/api/git/auto-pull?project_root_path=" + root + "/app", as);
      ASSERT_TRUE(status.has_value());
      body = status->body;
      if (body.find("\"last_outcome\"") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto view = json::parse(body);
    ASSERT_TRUE(view) << body;
    const json::Value& data = *view->find("data");
    EXPECT_EQ(data.find("last_outcome")->asString().value_or(""), "error") << body;
    EXPECT_EQ(data.find("last_status")->asString().value_or(""), "FAILED") << body;
    EXPECT_NE(data.find("last_message")->asString().value_or("").find(
                  "Project terminal requires an OS sandbox; this platform is unsupported"),
              std::string::npos)
        << body;
    // A failed cycle must still leave a next run planned.
    EXPECT_NE(data.find("next_run_at"), nullptr) << body;

    // A commit lands on the remote; nothing pulls it here.
    const std::string other = remotes.path() + "/other";
    runFixtureGit(remotes.path(), {"clone", "-q", daemon.url("app.git"), other});
    ASSERT_TRUE(base::fsx::writeFile(other + "/new.txt", "new\n"));
    runFixtureGit(other, {"add", "-A"});
    runFixtureGit(other, {"-c", "user.name=x", "-c", "user.email=x@example.com", "commit", "-q", "-m", "new"});
    runFixtureGit(other, {"push", "-q", "origin", "main"});
    // Asked for after the push, so this run has something to pull; without it, an unchanged HEAD
    // could simply mean that no cycle had run since.
    auto again = client.request("POST", "/api/git/auto-pull/run", as, R"({"project_root_path":)" + project + "}");
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->body.find("\"outcome\":\"error\""), std::string::npos) << again->body;
  });
  EXPECT_EQ(runFixtureGit(root + "/app", {"rev-parse", "HEAD"}), head);
  EXPECT_NE(run.err.find("auto-pull: scheduler active (interval 30s, timeout 3m0s, up to 2 concurrent)"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace tolvane::testing
