#include "git/project_adoption.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "base/fsx/fsx.h"
#include "git/git_test_support.h"
#include "store/store_test_support.h"

namespace tolvane {
namespace {

namespace fsx = base::fsx;

// Adoption on both drivers: a managed root holding clones made with the real
// git, next to the store's projects.
class ProjectAdoptionTest : public test::StoreTest {
 protected:
  void SetUp() override {
    test::StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    snapshotGitCredentialFiles();
    testing::makeBareRepository(remotes + "/app.git", {"main", "dev"});
  }

  // A clone of the test remote at `rel` under the root, its origin then
  // set to `origin` (a remote URL the console accepts; a plain path is not
  // one).
  void cloneAt(const std::string& rel, const std::string& origin = "git://git.example.com/team/app.git") {
    const std::string dir = root() + "/" + rel;
    ASSERT_TRUE(fsx::mkdirAll(base::path::dir(dir), 0755));
    test::GitWorkTest::git(base.path(), {"clone", "-q", remotes + "/app.git", dir});
    test::GitWorkTest::git(dir, {"remote", "set-url", "origin", origin});
  }
  std::string root() const { return base.path() + "/projects"; }

  std::vector<ProjectRecord> projects() {
    auto list = store->ListProjects(ctx);
    EXPECT_TRUE(list) << list.error().message();
    return list.value_or(std::vector<ProjectRecord>{});
  }

  testing::TempDir base;
  const std::string remotes = base.path() + "/remotes";
  ScopedEnv env{{"HOME", base.path()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
};

TEST_P(ProjectAdoptionTest, AdoptsWhatItFindsOnce) {
  cloneAt("app", "https://deploy:secret@git.example.com/team/app.git");
  cloneAt("app-copy");
  cloneAt("group/deeper/tool", "git://git.example.com/team/tool.git");
  cloneAt("web/node_modules/pkg");  // a dependency folder is never entered
  cloneAt("app/vendor/nested");     // nor a work tree
  ASSERT_TRUE(fsx::mkdirAll(root() + "/no-origin/.git", 0755));
  test::GitWorkTest::git(root() + "/no-origin", {"init", "-q"});
  ASSERT_EQ(::symlink((root() + "/app").c_str(), (root() + "/link-to-app").c_str()), 0);

  LogCapture log;
  auto adopted = autoAdoptExistingGitProjects(ctx, *store, root());
  ASSERT_TRUE(adopted) << adopted.error().message();
  EXPECT_EQ(*adopted, 3);
  const auto list = projects();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ProjectName, "app");
  EXPECT_EQ(list[0].GitRepo, "https://git.example.com/team/app.git");
  EXPECT_EQ(list[0].DefaultBranch, "main");
  EXPECT_EQ(list[0].ActiveBranch, "main");
  EXPECT_EQ(list[0].ProjectRootPath, root() + "/app");
  EXPECT_EQ(list[1].ProjectName, "app-copy");
  EXPECT_EQ(list[1].GitRepo, "git://git.example.com/team/app.git");
  EXPECT_EQ(list[2].ProjectName, "tool");
  EXPECT_EQ(list[2].GitRepo, "git://git.example.com/team/tool.git");
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_projects"), 0);
  EXPECT_NE(
      std::find(log.lines.begin(), log.lines.end(),
                "Project auto-adoption skipped \"" + root() + "/no-origin\": remote.origin.url is not configured"),
      log.lines.end());

  // Nothing changed: nothing more.
  auto again = autoAdoptExistingGitProjects(ctx, *store, root());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  EXPECT_EQ(projects().size(), 3u);
}

TEST_P(ProjectAdoptionTest, NamesAndPathsAlreadyTaken) {
  cloneAt("app");
  cloneAt("real-tool");
  ASSERT_TRUE(store->CreateProject(
      ctx, RepositoryConfig{"https://git.example.com/a.git", "main", base.path() + "/elsewhere", "App", {}}));
  // A project whose root is a link to a discovered directory owns it.
  ASSERT_EQ(::symlink((root() + "/real-tool").c_str(), (base.path() + "/tool-link").c_str()), 0);
  ASSERT_TRUE(store->CreateProject(
      ctx, RepositoryConfig{"https://git.example.com/t.git", "main", base.path() + "/tool-link", "tool", {}}));
  auto adopted = autoAdoptExistingGitProjects(ctx, *store, root());
  ASSERT_TRUE(adopted);
  EXPECT_EQ(*adopted, 1);
  std::vector<std::string> names;
  for (const auto& p : projects()) names.push_back(p.ProjectName);
  EXPECT_EQ(names, (std::vector<std::string>{"App", "app (2)", "tool"}));
}

TEST_P(ProjectAdoptionTest, RootProblems) {
  auto missing = autoAdoptExistingGitProjects(ctx, *store, base.path() + "/none");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0);
  testing::TempDir files;
  files.write("root-file", "x");
  auto notDir = autoAdoptExistingGitProjects(ctx, *store, files.path() + "/root-file");
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().message(), "TOLVANE_ROOT_PATH is not a directory");

  cloneAt("app");
  auto [ended, cancel] = base::withCancel(ctx);
  cancel();
  auto cancelled = autoAdoptExistingGitProjects(ended, *store, root());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  EXPECT_TRUE(projects().empty());

  SQLUserStore closed(nullptr, "sqlite");
  auto noStore = autoAdoptExistingGitProjects(ctx, closed, root());
  ASSERT_FALSE(noStore);
  EXPECT_EQ(noStore.error().message(), "user database is not initialized");
}

TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(ProjectAdoptionTest);

TEST(ProjectAdoptionRules, URLsNamesAndBranches) {
  struct URLCase {
    std::string in, want;
  } urls[] = {
      {" https://user:secret@git.example.com/team/app.git ", "https://git.example.com/team/app.git"},
      {"HTTPS://@git.example.com:8443/a.git?x=1", "HTTPS://git.example.com:8443/a.git?x=1"},
      {"http://git.example.com/a.git", "http://git.example.com/a.git"},
      {"git@git.example.com:team/app.git", "git@git.example.com:team/app.git"},
      {"ssh://user@host/x.git", "ssh://user@host/x.git"},
      {"https:///nohost", "error: origin URL is invalid"},
      {"ext::sh -c touch% /tmp/x", "error: git URL scheme \"ext::\" is not allowed"},
      {"/srv/plain/path", "error: git URL must be http(s)://, git://, ssh://, or git@host:path"},
  };
  for (const auto& c : urls) {
    auto got = sanitizeDiscoveredGitURL(c.in);
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want) << c.in;
  }

  const std::set<std::string, std::less<>> taken{"app", "app (2)", "imported project"};
  EXPECT_EQ(nextDiscoveredProjectName(" App ", taken), "App (3)");
  EXPECT_EQ(nextDiscoveredProjectName("web", taken), "web");
  EXPECT_EQ(nextDiscoveredProjectName("  ", taken), "Imported Project (2)");
}

TEST(ProjectAdoptionRules, DefaultBranches) {
  testing::TempDir base;
  ScopedEnv env{{"HOME", base.path()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
  testing::makeBareRepository(base.path() + "/r.git", {"trunk", "dev"});
  const std::string dir = base.path() + "/clone";
  test::GitWorkTest::git(base.path(), {"clone", "-q", base.path() + "/r.git", dir});
  test::GitWorkTest::git(dir, {"remote", "set-url", "origin", "git://git.example.com/r.git"});
  const base::Context bg = base::Context::background();
  auto fromRemote = discoverGitProject(bg, dir);
  ASSERT_TRUE(fromRemote);
  EXPECT_EQ(fromRemote->DefaultBranch, "trunk");
  EXPECT_EQ(fromRemote->ProjectName, "clone");

  test::GitWorkTest::git(dir, {"remote", "set-head", "origin", "-d"});
  test::GitWorkTest::git(dir, {"checkout", "-q", "-b", "dev2"});
  EXPECT_EQ(discoverGitProject(bg, dir)->DefaultBranch, "dev2");
  test::GitWorkTest::git(dir, {"checkout", "-q", "--detach"});
  EXPECT_EQ(discoverGitProject(bg, dir)->DefaultBranch, "main");
}

TEST(ProjectAdoptionRules, CanonicalPaths) {
  testing::TempDir base;
  ASSERT_TRUE(fsx::mkdirAll(base.path() + "/real/app", 0755));
  ASSERT_EQ(::symlink((base.path() + "/real").c_str(), (base.path() + "/link").c_str()), 0);
  const std::string real = *fsx::evalSymlinks(base.path() + "/real/app");
  EXPECT_EQ(canonicalDiscoveredProjectPath(base.path() + "/link/./app/"), real);
  EXPECT_EQ(canonicalDiscoveredProjectPath(base.path() + "/real/../real/app"), real);
  EXPECT_EQ(canonicalDiscoveredProjectPath(base.path() + "/missing/../x"), base.path() + "/x");
}

}  // namespace
}  // namespace tolvane
