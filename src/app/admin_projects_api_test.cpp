// The administrators' API for projects and the remote branch listing,
// through the console's route table, with repositories served by a real
// `git daemon` on loopback, on SQLite and MariaDB.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "app/admin_api_test_support.h"
#include "autopull/autodeploy_policy.h"
#include "autopull/git_autopull_engine.h"
#include "base/fsx/fsx.h"
#include "base/json/json.h"
#include "git/git_credentials.h"
#include "git/git_test_support.h"
#include "server/server_test_support.h"
#include "support/git_fixtures.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;

// True for files and directories alike; any failure of access, such as a missing parent directory,
// counts as absent.
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// The directory check comes first because is_empty throws on a path that does not exist; a
// directory that was removed thus fails an expectation instead of ending the test with an
// exception.
bool emptyDir(const std::string& p) { return fs::is_directory(p) && fs::is_empty(p); }

// Served repositories: app.git with the branches main and dev (HEAD main)
// and a branch "broken" whose content is missing, so it lists but cannot be
// cloned.
class AdminProjectsTest : public AdminAPITest {
 protected:
  // Runs after the members are built and before SetUp, so git is already isolated when the
  // fixtures run it for the first time.
  AdminProjectsTest() { isolateGitEnvironment(env, remotes.path()); }

  void SetUp() override {
    AdminAPITest::SetUp();
    // A skip or a fatal assertion in the base only returns from the base's SetUp, so the outcome
    // has to be asked for here before repositories are built on a half-made fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    testing::makeBareRepository(remotes.path() + "/app.git", {"main", "dev"});
    testing::addBranchWithMissingObject(remotes.path() + "/app.git", "broken");
    daemon = std::make_unique<testing::GitDaemon>(remotes.path());
    ASSERT_TRUE(daemon->running()) << "git daemon did not start";
    snapshotGitCredentialFiles();
  }
  // The policy hook is global to the process and may hold a reference to a local of the finished
  // test. It is cleared here, not in the test, so that a test that stops at a failed ASSERT drops
  // it too.
  void TearDown() override {
    autoPullSetPolicy = nullptr;
    AdminAPITest::TearDown();
  }

  // Only the URL is JSON-encoded. The other arguments go into the text as they are, so they must
  // already be valid inside a JSON string, and `extra` must begin with a comma because it lands
  // just before the closing brace. Doubled braces are fmt's way to write a single one.
  std::string body(const std::string& name, const std::string& path, const std::string& branch = "",
                   const std::string& extra = "") const {
    return fmt::format(R"({{"git_repo":{},"default_branch":"{}","project_root_path":"{}","project_name":"{}"{}}})",
                       base::json::encode(daemon->url("app.git")), branch, path, name, extra);
  }
  // Requests mostly send the relative form, while replies and stored records hold the absolute
  // one; this builds the latter for comparison.
  std::string at(const std::string& rel) const { return managedRoot.path() + "/" + rel; }
  // Callers compare the result with bare text such as "dev", so they count on output without a
  // trailing newline.
  std::string git(const std::string& dir, std::vector<std::string> args) const {
    return testing::fixtureGitOutput(dir, args);
  }

  // Members are destroyed in reverse order, so the daemon goes before the directory it serves;
  // keep this declaration ahead of the other two.
  testing::TempDir remotes;
  ScopedEnv env{{"TOLVANE_GIT_CLONE_ALL_BRANCHES", std::nullopt}};
  std::unique_ptr<testing::GitDaemon> daemon;
};

// One successful clone comes first and then serves as the obstacle for the refusals, so the order
// of the steps matters. Each refusal has to leave both the disk and the projects table as they
// were.
TEST_P(AdminProjectsTest, RegistersByCloneAndLeavesNothingBehindAFailure) {
  // The blanks around the name are there to be trimmed, and dev is asked for because HEAD is main:
  // a clone that ignored the branch would be noticed.
  auto created = call("POST", "/api/admin/projects", body(" site ", "apps/site", "dev"));
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_EQ(created.text("message"), "Project cloned and created");
  const auto& d = created.data();
  EXPECT_EQ(d.find("project_name")->asString(), "site");
  EXPECT_EQ(d.find("project_root_path")->asString(), at("apps/site"));
  EXPECT_EQ(d.find("default_branch")->asString(), "dev");
  EXPECT_EQ(d.find("active_branch")->asString(), "dev");
  EXPECT_EQ(d.find("auto_pull")->asBool(), false);
  EXPECT_EQ(git(at("apps/site"), {"branch", "--show-current"}), "dev");
  // Empty porcelain output means that the checkout has no changed, missing or untracked files.
  EXPECT_EQ(git(at("apps/site"), {"status", "--porcelain"}), "");

  // These directories differ in what becomes of them: busy gets a file and must be refused, empty
  // is cloned into at the end, and empty-taken must outlive a refusal that has nothing to do with
  // the directory.
  ASSERT_TRUE(base::fsx::mkdirAll(at("busy"), 0750));
  ASSERT_TRUE(base::fsx::mkdirAll(at("empty"), 0750));
  ASSERT_TRUE(base::fsx::mkdirAll(at("empty-taken"), 0750));
  ::close(::creat((at("busy") + "/keep.txt").c_str(), 0640));
  // The text names the project that owns the path, and it is the same whether the new path equals
  // the owned one, lies inside it or contains it.
  const std::string overlap =
      "clone destination is already used by project \"site\"; choose another project name";
  const std::string taken = "record already exists: username, email, or project name is already in use";
  // An empty `code` stands for a reply without that member, since Reply::text gives "" for an
  // absent one. `after` may be left empty; where set, it looks at the disk once the reply is in.
  struct Case {
    std::string name, request;
    int status;
    std::string code, error;  // error: the whole text, or a prefix ending in "..."
    std::function<void()> after;
  } cases[] = {
      {"same path", body("a", "apps/site"), 409, "GIT_DESTINATION_NOT_EMPTY", overlap, {}},
      {"inside it", body("b", at("apps/site/docs")), 409, "GIT_DESTINATION_NOT_EMPTY", overlap, {}},
      {"around it", body("c", "apps"), 409, "GIT_DESTINATION_NOT_EMPTY", overlap, {}},
      {"missing branch", body("d", "d", "nope"), 422, "GIT_BRANCH_NOT_FOUND",
       "branch \"nope\" does not exist in the remote repository", [&] { EXPECT_FALSE(exists(at("d"))); }},
      {"clone fails", body("e", "deep/e", "broken"), 422, "GIT_CLONE_FAILED", "git clone failed: ...",
       [&] { EXPECT_FALSE(exists(at("deep/e"))); }},
      {"occupied directory", body("f", "busy"), 409, "GIT_DESTINATION_NOT_EMPTY",
       "clone destination already exists and is not empty; choose another project name: ...",
       [&] { EXPECT_TRUE(exists(at("busy") + "/keep.txt")); }},
      {"name taken, other case", body("SITE", "g"), 409, "", taken, [&] { EXPECT_FALSE(exists(at("g"))); }},
      {"name taken, directory there before", body("Site", "empty-taken"), 409, "", taken,
       [&] { EXPECT_TRUE(emptyDir(at("empty-taken"))); }},
  };
  // The rows share one store and one managed root. In the two name conflicts the directory's past
  // decides: g did not exist and must not exist afterwards, while empty-taken was there before and
  // must remain, still empty.
  for (const auto& c : cases) {
    auto r = call("POST", "/api/admin/projects", c.request);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
    EXPECT_EQ(r.text("code"), c.code) << c.name;
    // Such errors continue with text that is not fixed here. The last three characters are cut
    // off, so "git clone failed: ..." is compared as the prefix "git clone failed: ".
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(r.text("error").starts_with(c.error.substr(0, c.error.size() - 3))) << c.name << ": " << r.raw;
    } else {
      EXPECT_EQ(r.text("error"), c.error) << c.name;
    }
    // Calling an empty std::function throws, and the three overlap rows have none.
    if (c.after) c.after();
  }

  // An empty directory that is there already is cloned into.
  auto intoEmpty = call("POST", "/api/admin/projects", body("h", "empty"));
  EXPECT_EQ(intoEmpty.status, 201) << intoEmpty.raw;
  // No branch was sent, so the clone follows the remote's HEAD, which is main.
  EXPECT_EQ(git(at("empty"), {"branch", "--show-current"}), "main");
  // The two rows are site and h; none of the eight refusals above added one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 2);
}

// Each request has one thing wrong and is otherwise acceptable, so the error text shows which rule
// refused it.
TEST_P(AdminProjectsTest, BadRequestsAreRefusedBeforeGitRuns) {
  // Set up after the fixture, whose own git commands must not count, and before the first request,
  // so that the check at the end covers them all.
  testing::RecordingGit recorder;
  const std::string url = base::json::encode(daemon->url("app.git"));
  // `repo` is a finished JSON literal, quotes included, which lets a row write its own odd URL or
  // reuse the encoded daemon URL. The name is fixed to x.
  auto with = [&](const std::string& repo, const std::string& branch, const std::string& path,
                  const std::string& extra = "") {
    return fmt::format(R"({{"git_repo":{},"default_branch":"{}","project_root_path":"{}","project_name":"x"{}}})",
                       repo, branch, path, extra);
  };
  // Builds "echo 0" to "echo 20", one line more than the limit of 20. The separator is a backslash
  // and an n, two characters, which the JSON decoder turns into a line break; a real line break
  // would make the JSON itself invalid.
  const std::string twentyOne = [] {
    std::string s;
    for (int i = 0; i < 21; ++i) s += "echo " + std::to_string(i) + "\\n";
    return s;
  }();
  auto named = [&](const std::string& name) {
    return fmt::format(R"({{"git_repo":{},"default_branch":"","project_root_path":"x","project_name":"{}"}})", url,
                       name);
  };
  // The file URL, the local path and the remote helper all contain an @ followed by a colon, so a
  // loose match for git@host:path would let them through.
  const std::string anyForm = "git URL must be http(s)://, git://, ssh://, or git@host:path";
  const std::string invisible = "project name cannot contain control or invisible characters";
  // No status column is needed, as every row expects 400. Several rows fix finer points: " Script
  // " is read as custom mode in spite of blanks and case, a script without a mode is judged as
  // custom too, and an unknown mode is refused even with auto_deploy false, because the member is
  // present. The long script has 1025 bytes, one over the limit.
  struct Case {
    std::string name, request, error;
  } cases[] = {
      {"leading dash", with(R"("-uecho")", "", "x"), "git URL must not start with '-'"},
      {"file URL holding @ and :", with(R"("file:///srv/a@b:c")", "", "x"), anyForm},
      {"local path holding @ and :", with(R"("/srv/a@b:c")", "", "x"), anyForm},
      {"remote helper", with(R"("fd::x@y:z")", "", "x"), anyForm},
      {"NUL in the name", named("app\\u0000"), invisible},
      {"zero-width space in the name", named("app\\u200b"), invisible},
      {"direction override in the name", named("\\u202eppa"), invisible},
      {"command transport", with(R"("EXT::sh -c true")", "", "x"), "git URL scheme \"ext::\" is not allowed"},
      {"credentials in URL", with(R"("https://u:p@example.com/a.git")", "", "x"),
       "git URL must not contain credentials; configure Git credentials in .env"},
      {"bare host", with(R"("example.com/app")", "", "x"),
       "git URL must be http(s)://, git://, ssh://, or git@host:path"},
      {"no URL", with(R"("  ")", "", "x"), "repository URL is required"},
      {"flag as branch", with(url, "-b", "x"), "default branch must not start with '-'"},
      {"the root itself", with(url, "", "."), "project root path must be a child of TOLVANE_ROOT_PATH"},
      {"out of the root", with(url, "", "../elsewhere"), "project root path must be a child of TOLVANE_ROOT_PATH"},
      {"no path", with(url, "", ""), "project root path is required"},
      {"custom without commands", with(url, "", "x", R"(,"auto_deploy":true,"auto_deploy_mode":" Script "})"),
       "custom mode requires at least one command"},
      {"unknown mode", with(url, "", "x", R"(,"auto_deploy":false,"auto_deploy_mode":"later"})"),
       "auto-deploy mode must be auto, compose, or custom"},
      {"too many lines", with(url, "", "x", R"(,"auto_deploy":true,"auto_deploy_script":")" + twentyOne + "\""),
       "custom mode allows at most 20 command lines"},
      {"a shell operator in the script",
       with(url, "", "x", R"(,"auto_deploy":true,"auto_deploy_mode":"custom","auto_deploy_script":"npm ci; x")"),
       "custom command 1 uses an unsupported shell operator"},
      {"script too long",
       with(url, "", "x", R"(,"auto_deploy":true,"auto_deploy_script":")" + std::string(1025, 'e') + "\""),
       "custom commands may use at most 1024 bytes"},
      {"unknown member", with(url, "", "x", R"(,"auto_pull":true)"),
       "Invalid request body: unknown field \"auto_pull\" \u2014 this Manager does not recognise it. Usually the "
       "Tolvane Center is newer than the Manager: upgrade the Manager to a build that knows this field. Otherwise "
       "check the field name."},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/admin/projects", c.request);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.raw;
    EXPECT_EQ(r.text("error"), c.error) << c.name;
    // Refusals of the request itself carry no code, unlike the git and destination failures of the
    // previous test.
    EXPECT_EQ(r.text("code"), "") << c.name;
  }
  // The same refusals on a change, which never clones anyway.
  EXPECT_EQ(call("PUT", "/api/admin/projects/1", with(R"("ext::x")", "", "x")).status, 400);
  // Covers the whole table and the PUT above, so a check moved to after the first git command
  // would fail here.
  EXPECT_FALSE(recorder.started());
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
}

// Follows one project through creation, two changes and removal, comparing the stored record with
// the disk after each kind of step.
TEST_P(AdminProjectsTest, ChangesTouchTheRecordAloneAndRemovalKeepsTheWorkingCopy) {
  // An unknown mode without auto_deploy is ignored.
  auto created = call("POST", "/api/admin/projects",
                      body("site", "site", "", R"(,"auto_deploy_mode":"later","auto_deploy_script":"x")"));
  ASSERT_EQ(created.status, 201) << created.raw;
  const int64_t id = created.data().find("id")->asInt64().value_or(0);
  const std::string path = "/api/admin/projects/" + std::to_string(id);
  // The mode "later" was sent without auto_deploy, so the default is reported instead of an error.
  EXPECT_EQ(created.data().find("auto_deploy_mode")->asString(), "auto");

  std::vector<ProjectRecord> told;
  // Installed after the creation, so only changes are recorded. The lambda refers to `told`, a
  // local, which is why TearDown clears the hook.
  autoPullSetPolicy = [&](const ProjectRecord& p) { told.push_back(p); };

  // A policy is written only when auto_deploy is there; addresses are emptied.
  auto policy = call("PUT", path,
                     body("site", "site", "",
                          R"(,"auto_deploy":true,"auto_deploy_mode":"SCRIPT","auto_deploy_script":"make deploy\n\n  )"
                          R"(docker compose up -d \r\n","auto_deploy_notify_emails":["a@example.com"])"));
  ASSERT_EQ(policy.status, 200) << policy.raw;
  auto stored = store->GetProject(ctx, id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->AutoDeploy);
  // SCRIPT is accepted as another spelling of custom, and the stored value is the normalised one.
  EXPECT_EQ(stored->AutoDeployMode, "custom");
  // The posted script holds a blank line, leading blanks, a trailing blank and a carriage return.
  // Each line is trimmed and empty ones are dropped, which leaves two commands joined by a single
  // line break.
  EXPECT_EQ(stored->AutoDeployScript, "make deploy\ndocker compose up -d");
  EXPECT_FALSE(stored->AutoDeployNotifyEmails.has_value());

  // Addresses cannot be put in place through the API, so they are written to the store directly.
  // The next PUT has no auto_deploy member and must leave script and addresses alone.
  ASSERT_TRUE(store->UpdateProjectAutoDeploy(ctx, id, true, "custom", "make deploy",
                                             std::vector<std::string>{"ops@example.com"}));
  auto moved = call("PUT", path, body("site2", "moved", "dev"));
  ASSERT_EQ(moved.status, 200) << moved.raw;
  EXPECT_EQ(moved.text("message"), "Project updated");
  stored = store->GetProject(ctx, id);
  EXPECT_EQ(stored->ProjectName, "site2");
  EXPECT_EQ(stored->ProjectRootPath, at("moved"));
  EXPECT_EQ(stored->DefaultBranch, "dev");
  // The default branch is now dev, but nothing was checked out, so the active branch is still the
  // one from the clone.
  EXPECT_EQ(stored->ActiveBranch, "main");
  EXPECT_EQ(stored->AutoDeployScript, "make deploy");
  EXPECT_EQ(stored->AutoDeployNotifyEmails, (std::vector<std::string>{"ops@example.com"}));
  // Changing the path rewrites the record only: the clone stays in its first directory and nothing
  // appears at the new one.
  EXPECT_TRUE(exists(at("site") + "/.git"));
  EXPECT_FALSE(exists(at("moved")));
  // One call for each of the two accepted PUTs; the direct store update in between does not reach
  // the hook.
  ASSERT_EQ(told.size(), 2u);
  // The hook has to receive the record as stored after the change, not the one from before or the
  // bare request.
  EXPECT_EQ(told.back(), *stored);

  createProject("other");
  // Names collide regardless of case. The path is the project's own, so the name is the only
  // possible conflict.
  EXPECT_EQ(call("PUT", path, body("OTHER", "moved")).status, 409);
  EXPECT_EQ(call("PUT", "/api/admin/projects/99999", body("x", "x")).text("error"), "Record not found");

  auto removed = call("DELETE", path);
  // The raw text is compared to fix the member order, the missing data member and the final line
  // break.
  EXPECT_EQ(removed.raw, "{\"success\":true,\"message\":\"Project deleted\"}\n");
  EXPECT_TRUE(exists(at("site") + "/.git"));
  auto again = call("DELETE", path);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.text("error"), "Record not found");
  auto list = call("GET", "/api/admin/projects");
  ASSERT_EQ(list.data().size(), 1u);
  // The deleted project is gone from the listing and the other one is untouched.
  EXPECT_EQ(list.data().items()[0].find("project_name")->asString(), "other");
  EXPECT_EQ(call("GET", path).status, 404);
}

// Listing needs no project record and no clone, so the remote is asked directly.
TEST_P(AdminProjectsTest, RemoteBranchListing) {
  const std::string url = base::json::encode(daemon->url("app.git"));
  auto listed = call("POST", "/api/admin/git/remote-branches", R"({"git_repo":)" + url + "}");
  EXPECT_EQ(listed.status, 200);
  // Branches arrive sorted by name, although the fixture made them in the order main, dev, broken.
  // The default is what HEAD points to, not the first entry.
  EXPECT_EQ(listed.raw, "{\"success\":true,\"message\":\"\",\"data\":{\"branches\":[\"broken\",\"dev\",\"main\"],"
                        "\"default_branch\":\"main\"}}\n");
  // Passed to git as an argument, this text would be taken for an option, so it has to be refused
  // by its leading dash.
  auto refused = call("POST", "/api/admin/git/remote-branches", R"({"git_repo":"--upload-pack=touch x"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.text("error"), "git URL must not start with '-'");
  // An unknown member is reported as such, before the absence of git_repo is.
  auto unknown = call("POST", "/api/admin/git/remote-branches", R"({"url":"x"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(unknown.text("error").starts_with("Invalid request body: unknown field \"url\"")) << unknown.raw;
}

// TEST_P only defines patterns; without this line none of the tests above would run on either
// database.
TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(AdminProjectsTest);

}  // namespace
}  // namespace tolvane::test
