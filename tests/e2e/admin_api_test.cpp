// The administrators' API of the real executable: an administrator signs
// in, registers a project from a `git daemon` on loopback (the clone lands
// in the managed root on the chosen branch), and gets the refusals of
// overlapping paths and missing branches; then gives a new account rights
// in that project.
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json/json.h"
#include "e2e/admin_console_support.h"
#include "support/git_fixtures.h"
#include "support/http_test_client.h"

namespace tolvane::testing {
namespace {

namespace json = base::json;

// Drives one chain of requests in which each step needs the one before: the clone of "site"
// supplies the path that the overlap check collides with and the project id that the new account
// is given. The console runs only while the lambda does, so the requests and the looks at the
// cloned tree happen inside it.
TEST(AdminAPI, RegistersAProjectByCloneAndAssignsIt) {
  TempDir remotes;
  makeBareRepository(remotes.path() + "/app.git", {"main", "dev"});
  GitDaemon daemon(remotes.path());
  ASSERT_TRUE(daemon.running());
  // Encoded once here, so `url` already carries its quotes and goes into the request bodies below
  // without any.
  const std::string url = json::encode(daemon.url("app.git"));

  AdminConsole c;
  const std::string root = c.dir.path() + "/projects";
  auto run = runServing(c, {}, [&](ServingConsole& console) {
    HttpTestClient client(console.address());
    const std::string cookie = signIn(client, "admin", "correct horse");
    ASSERT_FALSE(cookie.empty());
    const HeaderList as{{"Cookie", cookie}};

    EXPECT_EQ(callApi(client, "GET", "/api/admin/config", as).raw,
              "{\"success\":true,\"message\":\"\",\"data\":{\"root_path\":" + json::encode(root) + "}}\n");
    // The reply lists the branches by name, "dev" before "main", though the fixture names "main"
    // first; the default is reported apart from that order.
    auto branches = callApi(client, "POST", "/api/admin/git/remote-branches", as, R"({"git_repo":)" + url + "}");
    EXPECT_EQ(branches.raw,
              "{\"success\":true,\"message\":\"\",\"data\":{\"branches\":[\"dev\",\"main\"],\"default_branch\":"
              "\"main\"}}\n");

    // `path` is relative to the managed root: "site" ends up as root + "/site". Apart from `url`,
    // the arguments are put between quotes unescaped, so pass plain text.
    auto project = [&](const std::string& name, const std::string& path, const std::string& branch) {
      return callApi(client, "POST", "/api/admin/projects", as,
                     fmt::format(R"({{"git_repo":{},"default_branch":"{}","project_root_path":"{}","project_name":"{}"}})",
                                 url, branch, path, name));
    };
    // "dev" is not the remote's default, so the branch check below fails if the choice is ignored.
    auto created = project("site", "site", "dev");
    ASSERT_EQ(created.status, 201) << created.raw;
    EXPECT_EQ(created.text("message"), "Project cloned and created");
    EXPECT_EQ(runFixtureGit(root + "/site", {"branch", "--show-current"}), "dev\n");
    const int64_t id = created.body.find("data")->find("id")->asInt64().value_or(0);

    auto overlap = project("inner", "site/inner", "main");
    EXPECT_EQ(overlap.status, 409);
    EXPECT_EQ(overlap.text("code"), "GIT_DESTINATION_NOT_EMPTY");
    EXPECT_EQ(overlap.text("error"),
              "clone destination is already used by project \"site\"; choose another project name");
    // A refused clone must leave no directory behind, hence the access() check for root +
    // "/other".
    auto missing = project("other", "other", "release");
    EXPECT_EQ(missing.status, 422);
    EXPECT_EQ(missing.text("code"), "GIT_BRANCH_NOT_FOUND");
    EXPECT_NE(::access((root + "/other").c_str(), F_OK), 0);

    auto user = callApi(client, "POST", "/api/admin/users", as,
                        fmt::format(R"({{"username":"dev","email":"dev@example.com","password":"12345678",)"
                                    R"("role":"developer","project_permissions":[{{"project_id":{},"git_access":"write"}}]}})",
                                    id));
    ASSERT_EQ(user.status, 201) << user.raw;
    const auto* projects = user.body.find("data")->find("projects");
    ASSERT_EQ(projects->size(), 1u);
    EXPECT_EQ(projects->items()[0].find("project_root_path")->asString(), root + "/site");
    // Two accounts: the bootstrap administrator and "dev".
    EXPECT_EQ(callApi(client, "GET", "/api/admin/users", as).body.find("data")->size(), 2u);
  });
  // A failed ASSERT above leaves only the lambda, not the test.
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace tolvane::testing
