// GET /api/git/state through the console's route table and guards.
#include <gtest/gtest.h>

#include "app/git_api_test_support.h"

namespace tolvane::test {
namespace {

// Adds nothing to the shared fixture; it gives these tests a suite name of their own to
// instantiate.
class GitStateAPITest : public GitAPITest {};

TEST_P(GitStateAPITest, AFreshCloneForAnAdministrator) {
  auto r = call("GET", query("/api/git/state", app));
  ASSERT_EQ(r.status, 200) << r.raw;
  // Compares the raw bytes, so the order of the members and the final newline are part of the
  // contract. A field added, renamed or moved has to be changed here too.
  EXPECT_EQ(r.raw, R"({"success":true,"message":"","data":{"branch":"main","detached":false,"upstream":"origin/main",)"
                   R"("ahead":0,"behind":0,"dirty":false,"changed_files":0,"staged_files":0,"unstaged_files":0,)"
                   R"("untracked_files":0,"operation":{"in_progress":false},"conflicts":[],"stash_count":0,"locks":[],)"
                   R"("remote":{"name":"origin","scheme":"git","host":"127.0.0.1","auth":{"configured":false,)"
                   R"("host_matches":false}}}})"
                   "\n");
}

TEST_P(GitStateAPITest, Refusals) {
  const std::string devCookie = userWithGit("dev", "read");
  const std::string noGitCookie = userWithGit("nogit", "none");
  // This directory is registered as a project but never becomes a repository. It serves two rows:
  // a project the user was not given, and one that root may see but git rejects.
  ASSERT_TRUE(base::fsx::mkdirAll(managedRoot.path() + "/plain", 0750));
  ASSERT_TRUE(store->CreateProject(
      ctx, RepositoryConfig{"https://git.example.com/p.git", "main", managedRoot.path() + "/plain", "plain", {}}));
  // Access is decided from the loaded users, so the new project has to be loaded before root can
  // get past the path check to git itself.
  ASSERT_TRUE(reloadUsersFromStore().has_value());

  // On this route a refusal answers 200 with success false, except for a user without git access,
  // who gets 403. The %20 row is a path of one blank, treated like no path at all.
  struct Case {
    std::string name, target, cookie;
    int status;
    std::string error;  // the whole text, or a prefix ending in "..."
  } cases[] = {
      {"not the user's project", query("/api/git/state", managedRoot.path() + "/plain"), devCookie, 200,
       "Project path is not allowed for this user"},
      {"blank path", "/api/git/state?project_root_path=%20", rootCookie, 200,
       "Project path is not allowed for this user"},
      {"no path", "/api/git/state", rootCookie, 200, "Project path is not allowed for this user"},
      {"git access none", query("/api/git/state", app), noGitCookie, 403, "Git access is not enabled for this project"},
      {"not a work tree", query("/api/git/state", managedRoot.path() + "/plain"), rootCookie, 200,
       "fatal: not a git repository..."},
  };
  for (const auto& c : cases) {
    auto r = call("GET", c.target, {}, c.cookie);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
    EXPECT_EQ(r.body.find("success")->asBool(), false) << c.name;
    EXPECT_EQ(r.text("message"), "") << c.name;
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(r.text("error").starts_with(c.error.substr(0, c.error.size() - 3))) << c.name << ": " << r.raw;
    } else {
      EXPECT_EQ(r.text("error"), c.error) << c.name;
    }
  }

  // A non-administrator's git belongs in the project sandbox, which this
  // platform lacks: no git process starts at all.
  testing::RecordingGit recording;
  auto confined = call("GET", query("/api/git/state", app), {}, devCookie);
  EXPECT_EQ(confined.status, 200);
  EXPECT_EQ(confined.text("error"), "Project terminal requires an OS sandbox; this platform is unsupported");
  EXPECT_FALSE(recording.started());
}

TEST_P(GitStateAPITest, ARotatedCredentialChangesTheVerdictAtTheNextRequest) {
  // An https remote needs credentials for its host, and none are configured yet, so the verdict
  // starts as GIT_AUTH_MISSING.
  git(app, {"remote", "set-url", "origin", "https://git.example.com/team/app.git"});
  auto before = call("GET", query("/api/git/state", app));
  ASSERT_EQ(before.status, 200) << before.raw;
  const auto* auth = before.data().find("remote")->find("auth");
  EXPECT_EQ(auth->find("code")->asString(), "GIT_AUTH_MISSING");

  // The credentials file is written between two requests with no reload in between, so the second
  // request can only see it if the file is read again. Its host equals that of the remote, which
  // makes host_matches true.
  write(remotes.path() + "/service.env",
        "TOLVANE_GIT_USERNAME=deploy\nTOLVANE_GIT_PASSWORD=tok\nTOLVANE_GIT_HOST=git.example.com\n");
  auto after = call("GET", query("/api/git/state", app));
  ASSERT_EQ(after.status, 200) << after.raw;
  // Encoding sorts the members by name, so auth comes first here although the raw reply starts the
  // remote with its name.
  EXPECT_EQ(base::json::encode(*after.data().find("remote")),
            R"({"auth":{"configured":true,"host_matches":true,"via":"direct"},"host":"git.example.com",)"
            R"("name":"origin","scheme":"https"})");
}

TOLVANE_INSTANTIATE_SQLITE_TEST_SUITE(GitStateAPITest);

}  // namespace
}  // namespace tolvane::test
