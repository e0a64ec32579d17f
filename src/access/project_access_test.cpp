// Project resolution and per-project rights: where a project's folder is
// found, which path belongs to which assignment, and the refusals of the
// git, Docker and file checks.
#include "access/project_access.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "access/user_snapshot.h"
#include "server/config_env.h"
#include "server/server_test_support.h"
#include "support/executable.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;

// Stored global and file levels are fixed at "read", so a file write that succeeds in these tests
// must come from the user's own files level.
RepositoryConfig repo(std::string name, std::string root, std::string git = "none", std::string docker = "none",
                      std::string url = "") {
  RepositoryConfig r;
  r.ProjectName = std::move(name);
  r.ProjectRootPath = std::move(root);
  r.GitRepo = std::move(url);
  r.DefaultBranch = "main";
  r.Permissions = ProjectPermissions{1, "read", "read", std::move(git), std::move(docker)};
  return r;
}

// Terminal and files levels default to "write", so a test spells out just the level it lowers.
User user(std::string name, std::string role, std::vector<RepositoryConfig> repos, std::string terminal = "write",
          std::string files = "write") {
  User u;
  u.Username = std::move(name);
  u.Role = std::move(role);
  u.Enabled = true;
  u.TerminalAccess = std::move(terminal);
  u.FilesAccess = std::move(files);
  u.Repositories = std::move(repos);
  return u;
}

// Gives each test a fresh tree with a managed root and a folder named outside next to it, the
// target for attempts to leave the root.
class ProjectAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no case runs on a
    // half-prepared environment.
    ASSERT_TRUE(loadEnvironmentConfig().has_value());
    root = tmp.path() + "/root";
    // Three folders each answer one lookup source: last for the configured path, byname for the
    // project name, fromurl for the URL. app/nested provides overlapping assignments.
    for (std::string d : {"root/app", "root/app/nested", "root/byname", "root/fromurl", "root/last", "outside"}) {
      fs::create_directories(tmp.path() + "/" + d);
    }
    // The callback captures its own copy of the path, so it does not depend on the fixture object
    // staying alive.
    setManagedRootSource([r = root] { return base::Result<std::string>(r); });
  }
  void TearDown() override {
    // The snapshot and the root source outlive the fixture, so both are reset to keep one test's
    // users and folder out of the next.
    replaceUserSnapshot({});
    setManagedRootSource({});
  }

  testing::TempDir tmp;
  std::string root;
};

// The /srv paths are expected to be absent on the test machine, so the configured folder fails and
// the derived names are tried. The project name "x" matches no folder either, which leaves a
// single possible source in each successful case.
TEST_F(ProjectAccessTest, FindsTheFolderButNeverOutsideTheManagedRoot) {
  // In the three escaping cases the target does exist: "../outside" reaches the sibling folder, a
  // URL ending in ".." reaches the parent, and "byname/.." cleans to the root itself. A plain
  // existence test would accept them, so "/srv/gone" proves that the confinement works.
  struct Case {
    const char* name;
    RepositoryConfig r;
    std::string want;
  } cases[] = {
      {"configured folder exists", repo("x", " " + root + "/app "), root + "/app"},
      {"last element of a moved path", repo("x", "/srv/old/last"), root + "/last"},
      {"project name", repo("byname", "/srv/gone"), root + "/byname"},
      {"URL without .git", repo("x", "/srv/gone", "none", "none", "https://git.example.com/org/fromurl.git"),
       root + "/fromurl"},
      {".GIT in capitals stays", repo("x", "/srv/gone", "none", "none", "https://git.example.com/fromurl.GIT"),
       "/srv/gone"},
      {"a name leading beside the root", repo("../outside", "/srv/gone"), "/srv/gone"},
      {"a URL leading above the root", repo("x", "/srv/gone", "none", "none", "https://h/a/.."), "/srv/gone"},
      {"a name naming the root itself", repo("byname/..", "/srv/gone"), "/srv/gone"},
      {"nothing found", repo("none", " /srv/gone "), "/srv/gone"},
  };
  for (const auto& k : cases) EXPECT_EQ(resolveRepositoryRootPath(k.r), k.want) << k.name;
}

TEST_F(ProjectAccessTest, MatchesPathsToAssignments) {
  // The outer project is listed before the nested one and has the wider Git right, so the order of
  // the list matters for paths inside nested.
  replaceUserSnapshot({user("una", "developer",
                            {repo("app", root + "/app", "write"), repo("nested", root + "/app/nested", "read")})});
  EXPECT_TRUE(getAllowedProject("una", root + "/app").has_value());
  EXPECT_TRUE(getAllowedProject("una", root + "/app/nested").has_value());
  // The trailing slash breaks the exact comparison; projectForContainedPath accepts the same text
  // below because it cleans the path first.
  EXPECT_FALSE(getAllowedProject("una", root + "/app/").has_value());
  EXPECT_FALSE(getAllowedProject("nobody", root + "/app").has_value());

  auto contained = projectForContainedPath("una", root + "/app/");
  ASSERT_TRUE(contained.has_value());
  EXPECT_EQ(contained->root, root + "/app");
  // A path inside both goes to the assignment listed first.
  auto nested = projectForContainedPath("una", root + "/app/nested/src");
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(nested->repository.ProjectName, "app");
  // "application" begins with the letters of "app" but is another folder, so containment must
  // respect element boundaries.
  EXPECT_FALSE(projectForContainedPath("una", root + "/application").has_value());
}

TEST_F(ProjectAccessTest, GitRights) {
  // The developers differ in one level at a time. The administrator has no assignments, so success
  // can come from the role alone, and "ADMIN" shows that letter case does not matter.
  replaceUserSnapshot({
      user("adm", "ADMIN", {}),
      user("reader", "developer", {repo("app", root + "/app", "write")}, "read"),
      user("gitread", "developer", {repo("app", root + "/app", "read")}),
      user("nogit", "developer", {repo("app", root + "/app", "none")}),
      user("writer", "developer", {repo("app", root + "/app", "write")}),
  });
  // An empty error means the operation is allowed. The pairs with "/elsewhere" pin the order of
  // the tests: reader is stopped by the terminal rule, while writer passes that and is stopped by
  // the missing project.
  struct Case {
    std::string user, path, op, error;
  } cases[] = {
      {"adm", "/anywhere", "commit", ""},
      {"reader", root + "/app", "status", ""},
      {"reader", root + "/app", "commit", "Terminal Read does not permit Git changes"},
      {"reader", "/elsewhere", "branches", "Terminal Read does not permit Git changes"},
      {"gitread", root + "/app/sub", "status", ""},
      {"gitread", root + "/app", "branches", "Git read access only allows git status"},
      {"nogit", root + "/app", "status", "Git access is not enabled for this project"},
      {"writer", "/elsewhere", "status", "Git access is not enabled for this project"},
      {"writer", root + "/app", "pull", ""},
      {"ghost", root + "/app", "status", "user not found"},
  };
  for (const auto& k : cases) {
    auto r = authorizeGitProjectOperation(k.user, k.path, k.op);
    // Success is mapped to an empty string so that both outcomes fit one comparison.
    EXPECT_EQ(r ? std::string() : r.error().message(), k.error) << k.user << " " << k.op << " " << k.path;
  }
  // The stored Git level of reader is "write", but terminal read lowers it to "read", so the first
  // question succeeds and the second fails.
  EXPECT_TRUE(userHasAnyProjectFeatureAccess("reader", "git", "read"));
  EXPECT_FALSE(userHasAnyProjectFeatureAccess("reader", "git", "write"));
  // "files" is not a feature this function knows, so the answer is no although the user has files
  // write.
  EXPECT_FALSE(userHasAnyProjectFeatureAccess("writer", "files", "read"));
  EXPECT_TRUE(userHasAnyProjectFeatureAccess("adm", "docker", "write"));
}

TEST_F(ProjectAccessTest, EffectiveRightsFollowTheUsersLevels) {
  // The project grants write for Git and Docker, and global is raised next, so a "read" in those
  // results must come from the user's levels.
  RepositoryConfig r = repo("app", root + "/app", "write", "write");
  r.Permissions.GlobalAccess = "write";
  // The users have no assignments because the function receives the repository separately. The
  // leading 1 in each expected value is the project ID from repo(), which must survive in every
  // branch.
  struct Case {
    const char* name;
    User u;
    ProjectPermissions want;
  } cases[] = {
      {"administrator", user("a", "admin", {}, "read", "read"), {1, "write", "write", "write", "write"}},
      {"files write, terminal write", user("b", "developer", {}), {1, "write", "write", "write", "write"}},
      {"files write, terminal read", user("c", "developer", {}, "read"), {1, "read", "write", "read", "read"}},
      {"files read", user("d", "developer", {}, "write", "read"), {1, "read", "read", "write", "write"}},
  };
  for (const auto& k : cases) EXPECT_EQ(effectiveProjectPermissions(k.u, r), k.want) << k.name;
  RepositoryConfig bad = r;
  // "admin" is not a valid level, so the whole stored set is rejected. The user has write
  // everywhere, which shows that the low result comes from the fallback.
  bad.Permissions.GitAccess = "admin";
  EXPECT_EQ(effectiveProjectPermissions(user("e", "developer", {}), bad),
            (ProjectPermissions{1, "read", "read", "none", "none"}));
}

TEST_F(ProjectAccessTest, BuildContextsAndFileWrites) {
  // The link lies inside the project by name while its target lies outside, the one case that text
  // comparison cannot tell apart.
  fs::create_symlink(tmp.path() + "/outside", root + "/app/escape");
  replaceUserSnapshot({
      user("adm", "admin", {}),
      user("dev", "developer", {repo("app", root + "/app", "none", "write")}),
      user("viewer", "developer", {repo("app", root + "/app", "none", "read")}, "write", "read"),
  });
  // `result` holds the returned path or the refusal text. No folder named web exists, so app/web
  // is resolved through app and accepted, while escape/web is resolved through the link to
  // outside/web and refused.
  struct Case {
    std::string user, path, result;
  } cases[] = {
      {"adm", "/srv/../tmp/x", "/tmp/x"},
      {"dev", root + "/app/./web", root + "/app/web"},
      {"dev", root + "/app/escape/web", "build path is not inside a project assigned to this user"},
      {"dev", tmp.path() + "/outside", "build path is not inside a project assigned to this user"},
      {"viewer", root + "/app", "Docker write access is required for this project"},
      {"ghost", root + "/app", "user not found"},
  };
  for (const auto& k : cases) {
    auto r = authorizeImageBuildContext(k.user, k.path);
    EXPECT_EQ(r ? *r : r.error().message(), k.result) << k.user << " " << k.path;
  }
  // The file need not exist, since the check works on the path alone. The stored file level is
  // "read", so dev passes by the user's own level.
  EXPECT_TRUE(requireProjectFileWrite("dev", root + "/app/index.html").has_value());
  EXPECT_EQ(requireProjectFileWrite("viewer", root + "/app/index.html").error().message(),
            "Files write access is required for this project");
  // A path outside all assignments gets the same text as a level that is too low.
  EXPECT_EQ(requireProjectFileWrite("dev", "/etc/passwd").error().message(),
            "Files write access is required for this project");
  EXPECT_TRUE(requireProjectFileWrite("adm", "/etc/passwd").has_value());
}

}  // namespace
}  // namespace tolvane
