// Who sees which part of the managed root, and how browser paths resolve
// inside it: "..", encoded tricks, links out of a project, into another one
// and within one, nested projects and a project folder that is a link.
#include "files/files_project_root.h"

#include "files/files_test_support.h"

namespace tolvane {
namespace {

using files_testing::account;
using files_testing::FilesFixture;
namespace fs = std::filesystem;
using files_testing::project;

class FileBrowserRootTest : public FilesFixture {};

TEST_F(FileBrowserRootTest, AccessListsReadableProjectsStrictlyInsideTheRoot) {
  auto admin = getFileBrowserAccess("admin");
  ASSERT_TRUE(admin.has_value());
  EXPECT_TRUE(admin->isAdmin);
  EXPECT_EQ(admin->root, root);
  EXPECT_TRUE(admin->prefixes.empty());

  auto dev = getFileBrowserAccess("dev");
  ASSERT_TRUE(dev.has_value());
  EXPECT_FALSE(dev->isAdmin);
  EXPECT_EQ(dev->prefixes, (std::vector<std::string>{"linked", "other", "web", "web/api"}));

  // A role spelled with capitals is no administrator here.
  auto capital = getFileBrowserAccess("capital");
  ASSERT_TRUE(capital.has_value());
  EXPECT_FALSE(capital->isAdmin);

  EXPECT_EQ(getFileBrowserAccess("ghost").error().message(), "user not found");

  // The root itself, a folder outside it, a missing folder and files access
  // "none" give nothing; the same folder twice gives one prefix.
  files_testing::writeText(base + "/beside/x", "");
  replaceUserSnapshot({
      account("odd", "developer",
              {project("root", root), project("beside", base + "/beside"), project("gone", root + "/gone"),
               project("web", root + "/web"), project("web again", root + "/web/")}),
      account("blind", "developer", {project("web", root + "/web")}, "none"),
  });
  EXPECT_EQ(getFileBrowserAccess("odd")->prefixes, (std::vector<std::string>{"web"}));
  EXPECT_TRUE(getFileBrowserAccess("blind")->prefixes.empty());

  setManagedRootPath("  ");
  EXPECT_EQ(getFileBrowserAccess("admin").error().message(), "TOLVANE_ROOT_PATH is not configured");
}

TEST_F(FileBrowserRootTest, ResolvesBelowTheRootAndRefusesWhatLeadsOut) {
  auto admin = getFileBrowserAccess("admin").value();
  auto dev = getFileBrowserAccess("dev").value();
  FileBrowserAccess apps{root, {"apps"}, false};
  struct Case {
    const char* what;
    const FileBrowserAccess* access;
    std::string requested;
    std::string want;  // relative path, or "!" and the error
  } cases[] = {
      {"root by blank", &dev, " ", "."},
      {"root by slash", &admin, "/", "."},
      {"two .. first", &admin, "../../web", "web"},
      {".. in the middle", &admin, "web/../../x", "x"},
      {"folder then ..", &admin, "web/..", "."},
      {"dot slash", &dev, "./", "."},
      {"a file not there yet", &dev, "web/new/deeper/file.txt", "web/new/deeper/file.txt"},
      {"a link staying inside", &dev, "web/inner/x", "web/inner/x"},
      {"nested project", &dev, "web/api", "web/api"},
      {"a link out of the project", &dev, "web/out/secret.txt", "!access denied"},
      {"the link itself", &dev, "web/out", "!access denied"},
      {"a link out, for an administrator", &admin, "web/out/secret.txt", "!access denied"},
      {"a link into another project", &dev, "web/to-other/secret.txt", "!access denied"},
      {"a project folder that is a link", &dev, "linked/linked.txt", "linked/linked.txt"},
      {"that link for an administrator", &admin, "linked/linked.txt", "!access denied"},
      {"another user's folder", &dev, "unassigned/x", "!access denied"},
      {"encoded dots stay names", &dev, "%2e%2e/other", "!access denied"},
      {"a prefix is no name prefix", &apps, "apps2/x", "!access denied"},
      {"nor the bare longer name", &apps, "apps2", "!access denied"},
      {"the prefix itself", &apps, "apps", "apps"},
      {"below the prefix", &apps, "apps/x", "apps/x"},
      {"a NUL byte", &admin, std::string("web/hello.txt\0/x", 16), "!access denied"},
  };
  fs::create_directories(root + "/apps");
  for (const Case& c : cases) {
    auto got = resolveScopedPath(c.requested, *c.access);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value()) << c.what << " resolved to " << got->absolute;
      EXPECT_EQ(got.error().message(), c.want.substr(1)) << c.what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->relative, c.want) << c.what;
    EXPECT_EQ(got->absolute, c.want == "." ? root : root + "/" + c.want) << c.what;
  }
}

TEST_F(FileBrowserRootTest, AMissingTargetIsJudgedByItsNearestAncestor) {
  EXPECT_TRUE(verifyResolvedPathWithinRoot(root + "/web", root + "/web/a/b/c").has_value());
  EXPECT_FALSE(verifyResolvedPathWithinRoot(root + "/web", root + "/web/out/a/b").has_value());
  EXPECT_FALSE(verifyResolvedPathWithinRoot(root + "/missing", root + "/missing/a").has_value());
  EXPECT_FALSE(verifyResolvedPathWithinRoot(root + "/web", root + "/other/x").has_value());
}

// Resolving a project's folder by name goes through the one reader of the
// managed root that start-up prepared, not the environment.
TEST_F(FileBrowserRootTest, ProjectFoldersAreFoundUnderThePreparedRoot) {
  RepositoryConfig moved = project("web", "/srv/somewhere-else/web");
  EXPECT_EQ(resolveRepositoryRootPath(moved), root + "/web");
  setManagedRootPath(base + "/elsewhere");
  EXPECT_EQ(resolveRepositoryRootPath(moved), "/srv/somewhere-else/web");
}

}  // namespace
}  // namespace tolvane
