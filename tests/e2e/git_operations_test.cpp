// A structured git operation through the real executable: a work tree that
// start-up adopts, an administrator who signs in, commits a change and finds
// the operation in the operations event log.
#include <gtest/gtest.h>

#include "base/fsx/fsx.h"
#include "base/json/json.h"
#include "e2e/e2e_support.h"
#include "support/git_fixtures.h"
#include "support/http_test_client.h"

namespace tolvane::testing {
namespace {

namespace json = base::json;

TEST(GitOperationsEndToEnd, CommitThroughTheConsole) {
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
  c.env["TOLVANE_GIT_AUTHOR_NAME"] = "Console Bot";
  c.env["TOLVANE_GIT_AUTHOR_EMAIL"] = "bot@example.com";
  c.env["GIT_CONFIG_NOSYSTEM"] = "1";
  c.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
  ASSERT_TRUE(base::fsx::mkdirAll(root, 0750));
  runFixtureGit(root, {"clone", "-q", daemon.url("app.git"), root + "/app"});
  ASSERT_TRUE(base::fsx::writeFile(root + "/app/notes.txt", "from the console\n"));

  auto run = runServing(c, {}, [&](ServingConsole& console) {
    HttpTestClient client(console.address());
    auto login = client.request("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                                R"({"username":"admin","password":"correct horse"})");
    ASSERT_TRUE(login.has_value());
    const std::string cookie = sessionCookie(*login);
    ASSERT_FALSE(cookie.empty()) << login->status << " " << login->body;
    const HeaderList as{{"Cookie", cookie}, {"Content-Type", "application/json"}};

    auto commit = client.request(
        "POST", "/api/git/commit", as,
        R"({"project_root_path":)" + json::encode(root + "/app") + R"(,"message":"notes","all":true})");
    ASSERT_TRUE(commit.has_value());
    EXPECT_EQ(commit->status, 200) << commit->body;
    auto reply = json::parse(commit->body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->find("message")->asString(), "Changes committed");
    EXPECT_EQ(reply->find("data")->find("state")->find("ahead")->asInt64(), 1);

    auto events = client.request("GET", "/api/operations/events?event_type=git.operation", as);
    ASSERT_TRUE(events.has_value());
    EXPECT_EQ(events->status, 200);
    EXPECT_NE(events->body.find("\"detail\":\"notes\""), std::string::npos) << events->body;
  });
  EXPECT_EQ(runFixtureGit(root + "/app", {"log", "-1", "--format=%an %s"}), "Console Bot notes\n");
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace tolvane::testing
